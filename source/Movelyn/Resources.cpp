#include "Resources.h"

#include <QCoreApplication>

#include <map>

namespace movelyn {

std::string Resources::directory() {
    QByteArray dir = qgetenv("MOVELYN_RESOURCE_DIR");
    if (!dir.isEmpty()) return dir.toStdString();
    return QCoreApplication::applicationDirPath().toStdString();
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
