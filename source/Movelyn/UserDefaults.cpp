/*
 * Reads and writes go through one QSettings object, made at first use and kept in a static holder
 * so that a failed write can discard it and the next access builds a fresh one. Booleans are
 * judged by the type of the stored value, because the native format on Linux is text: a stored
 * true can come back as "true". Changes may stay in memory until QSettings writes them out, which
 * synchronize() forces and checks.
 */
#include "UserDefaults.h"

#include <QSettings>
#include <QVariant>

#include <cmath>
#include <memory>

namespace movelyn {

namespace {
std::unique_ptr<QSettings>& held() {
    static std::unique_ptr<QSettings> s;
    return s;
}
QSettings& settings() {
    std::unique_ptr<QSettings>& s = held();
    if (!s)
        s = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quendra"),
                                        QStringLiteral("Movelyn"));
    return *s;
}
}  // namespace

bool UserDefaults::boolFromValue(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Bool: return value.toBool();
        case QMetaType::QString:
        case QMetaType::QByteArray: {
            // a text is not true merely for being there ("NO" is false)
            const QString text = value.toString().trimmed().toUpper();
            if (text == u"YES" || text == u"Y" || text == u"TRUE" || text == u"T") return true;
            bool isNumber = false;
            // The text " 2 " is trimmed, parses as 2 and is true; "0" parses too but is false. NaN
            // needs its own test because NaN != 0 holds.
            const double number = text.toDouble(&isNumber);
            return isNumber && !std::isnan(number) && number != 0;
        }
        default: {
            bool isNumber = false;
            // An invalid value, as a missing key gives, does not convert and so is false.
            const double number = value.toDouble(&isNumber);
            return isNumber && !std::isnan(number) && number != 0;
        }
    }
}

bool UserDefaults::boolValue(const std::string& key) {
    return boolFromValue(settings().value(QString::fromStdString(key)));
}

std::optional<std::string> UserDefaults::string(const std::string& key) {
    QVariant v = settings().value(QString::fromStdString(key));
    // A missing key is told apart from a stored empty text.
    if (!v.isValid()) return std::nullopt;
    return v.toString().toStdString();
}

void UserDefaults::setString(const std::string& key, const std::string& value) {
    settings().setValue(QString::fromStdString(key), QString::fromStdString(value));
}

void UserDefaults::setBool(const std::string& key, bool value) {
    settings().setValue(QString::fromStdString(key), value);
}

void UserDefaults::remove(const std::string& key) { settings().remove(QString::fromStdString(key)); }

bool UserDefaults::synchronize() {
    settings().sync();
    if (settings().status() == QSettings::NoError) return true;
    // an object keeps its first error for good: the next one reads the file
    // as it is, without what could not be written
    held().reset();
    return false;
}

}  // namespace movelyn
