#include "UserDefaults.h"

#include <QSettings>

namespace movelyn {

namespace {
QSettings& settings() {
    static QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quendra"), QStringLiteral("Movelyn"));
    return s;
}
}  // namespace

bool UserDefaults::boolValue(const std::string& key) {
    return settings().value(QString::fromStdString(key), false).toBool();
}

std::optional<std::string> UserDefaults::string(const std::string& key) {
    QVariant v = settings().value(QString::fromStdString(key));
    if (!v.isValid()) return std::nullopt;
    return v.toString().toStdString();
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
    settings().setValue(QString::fromStdString(key), QString::fromStdString(value));
}

void UserDefaults::setBool(const std::string& key, bool value) { settings().setValue(QString::fromStdString(key), value); }

void UserDefaults::remove(const std::string& key) { settings().remove(QString::fromStdString(key)); }

void UserDefaults::synchronize() { settings().sync(); }

}  // namespace movelyn
