#include "Resources.h"

#include <qv_settings.h>
#include <qvplatform/RegularFile.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <map>
#include <optional>

#include <cstdint>

namespace movelyn {

namespace {

// $MOVELYN_RESOURCE_DIR, else the program's directory when it holds the
// property list (the staged tree)
std::optional<QString> allInOneDirectory(const QString& programDir) {
    const QByteArray dir = qgetenv("MOVELYN_RESOURCE_DIR");
    if (!dir.isEmpty()) return QString::fromLocal8Bit(dir);
    if (Resources::isStagedTree(programDir.toStdString())) return programDir;
    return std::nullopt;
}

std::optional<QString> installedDirectory(const QString& programDir, const char* fromBinDir) {
    const QString dir = QDir::cleanPath(programDir + "/" + QString::fromUtf8(fromBinDir));
    if (QFileInfo(dir).isDir()) return dir;
    return std::nullopt;
}

}  // namespace

bool Resources::isStagedTree(const std::string& programDir) {
    return QFileInfo::exists(QString::fromStdString(programDir) + "/movelyn-config.plist");
}

std::string Resources::directoryFor(const std::string& programDir) {
    const QString program = QString::fromStdString(programDir);
    if (auto dir = allInOneDirectory(program)) return dir->toStdString();
    return installedDirectory(program, QV_RESOURCEDIR_FROM_BINDIR).value_or(program).toStdString();
}

std::string Resources::settingsDirectoryFor(const std::string& programDir) {
    const QString program = QString::fromStdString(programDir);
    if (auto dir = allInOneDirectory(program)) return dir->toStdString();
    if (auto dir = installedDirectory(program, QV_SETTINGSDIR_FROM_BINDIR)) return dir->toStdString();
    // a tree without its configuration folder: the settings beside the images
    return directoryFor(programDir);
}

std::string Resources::directory() { return directoryFor(QCoreApplication::applicationDirPath().toStdString()); }

std::string Resources::settingsDirectory() {
    return settingsDirectoryFor(QCoreApplication::applicationDirPath().toStdString());
}

namespace {
// the images made so far by path, and their names by the pixmaps' keys
struct ImageCache {
    std::map<std::string, Image> byPath;
    std::map<qint64, std::string> names;
};
ImageCache& imageCache() {
    static ImageCache cache;
    return cache;
}
}  // namespace

Image Resources::imageNamed(const std::string& name) {
    ImageCache& cache = imageCache();
    std::string path = directory() + "/" + name;
    auto it = cache.byPath.find(path);
    if (it != cache.byPath.end()) return it->second;
    QPixmap pixmap;
    Image image;
    // the format its suffix names, as a load from the file would take it
    // (without one Qt would load every image plugin to ask each)
    const QByteArray format = QFileInfo(QString::fromStdString(name)).suffix().toLatin1();
    if (std::optional<QByteArray> bytes = regularFileContents(path);
        bytes && pixmap.loadFromData(*bytes, format.isEmpty() ? nullptr : format.constData())) {
        image = std::make_shared<const QPixmap>(pixmap);
        cache.names.emplace(image->cacheKey(), name);
    }
    cache.byPath.emplace(path, image);
    return image;
}

std::string Resources::nameOfImage(const QPixmap& pixmap) {
    if (pixmap.isNull()) return {};
    const ImageCache& cache = imageCache();
    auto it = cache.names.find(pixmap.cacheKey());
    return it == cache.names.end() ? std::string() : it->second;
}

std::optional<QByteArray> Resources::regularFileContents(const std::string& path) {
    std::optional<std::string> bytes = qvp::readRegularFile(path, SIZE_MAX);
    if (!bytes) return std::nullopt;
    return QByteArray::fromStdString(*bytes);
}

}  // namespace movelyn
