#include "SchemeRegistration.h"

#include "AppLog.h"
#include "MovelynURL.h"

#include <qv_settings.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace movelyn {

namespace {

// Exec value: quoted when the path holds anything beyond plain characters.
std::string execArgument(const std::string& path) {
    bool plain = !path.empty();
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                  c == '.' || c == '_' || c == '-' || c == '+';
        if (!ok) plain = false;
    }
    if (plain) return path;
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        if (c == '%') {
            out += "%%";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string desktopEntryText(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Movelyn\n"
           "Comment=Synchronise the movelyn armband with Quendra\n"
           "Exec=" + execArgument(executable) + " %u\n"
           "Icon=movelyn\n"
           "Terminal=false\n"
           "Categories=Utility;\n"
           "MimeType=x-scheme-handler/" + std::string(kMovelynURLScheme) + ";\n";
}

int registerURLSchemeHandler(int timeoutMs) {
    QString appsDir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (!appsDir.isEmpty() && QDir().mkpath(appsDir)) {
        QString entryPath = appsDir + "/" + QStringLiteral(QV_MOVELYN_DESKTOP_ID);
        QByteArray text = QByteArray::fromStdString(desktopEntryText(QCoreApplication::applicationFilePath().toStdString()));
        QFile current(entryPath);
        bool same = current.open(QIODevice::ReadOnly) && current.readAll() == text;
        current.close();
        if (!same) {
            QSaveFile out(entryPath);
            if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
                appLog("could not write the desktop entry " + entryPath.toStdString());
        }
    }
    QProcess xdgMime;
    xdgMime.setProcessChannelMode(QProcess::ForwardedChannels);
    xdgMime.start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), QStringLiteral(QV_MOVELYN_DESKTOP_ID),
                                               QStringLiteral("x-scheme-handler/") + kMovelynURLScheme});
    if (!xdgMime.waitForStarted(timeoutMs)) return -1;
    if (!xdgMime.waitForFinished(timeoutMs)) {
        xdgMime.kill();
        xdgMime.waitForFinished(1000);
        return -1;
    }
    if (xdgMime.exitStatus() != QProcess::NormalExit) return -1;
    return xdgMime.exitCode();
}

}  // namespace movelyn
