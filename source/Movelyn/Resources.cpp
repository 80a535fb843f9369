#include "Resources.h"

#include <qv_settings.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <map>

namespace movelyn {

std::string Resources::directory() {
    QByteArray dir = qgetenv("MOVELYN_RESOURCE_DIR");
    if (!dir.isEmpty()) return dir.toStdString();
    // beside the program (the staged tree), else the installed share folder
    const QString app = QCoreApplication::applicationDirPath();
    if (QFileInfo::exists(app + "/movelyn-config.plist")) return app.toStdString();
    const QString installed = QDir::cleanPath(app + "/" + QStringLiteral(QV_RESOURCEDIR_FROM_BINDIR));
    if (QFileInfo(installed).isDir()) return installed.toStdString();
    return app.toStdString();
}

std::string Resources::pathForResource(const std::string& name, const std::string& type) {
    return directory() + "/" + name + (type.empty() ? "" : "." + type);
}

Image Resources::imageNamed(const std::string& name) {
    static std::map<std::string, Image> cache;
    std::string path = directory() + "/" + name;
    auto it = cache.find(path);
    if (it != cache.end()) return it->second;
    QPixmap pixmap;
    Image image;
    if (pixmap.load(QString::fromStdString(path))) image = std::make_shared<const QPixmap>(pixmap);
    cache.emplace(path, image);
    return image;
}

}  // namespace movelyn
