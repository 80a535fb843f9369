#include "SchemeRegistration.h"

// before Qt, whose "signals" keyword the GIO headers use as a name
#include "GioLoader.h"

#include "AppLog.h"
#include "MovelynURL.h"

#include <qv_settings.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace movelyn {

namespace {

// Exec value: quoted when the path holds anything beyond plain characters.
std::string execArgument(const std::string& path) {
    bool plain = !path.empty();
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
                  c == '_' || c == '-' || c == '+';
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
           "Exec=" +
           execArgument(executable) +
           " %u\n"
           "Icon=movelyn\n"
           "Terminal=false\n"
           "Categories=Utility;\n"
           "MimeType=x-scheme-handler/" +
           std::string(kMovelynURLScheme) + ";\n";
}

int registerURLSchemeHandler() {
    QString appsDir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    if (!appsDir.isEmpty() && QDir().mkpath(appsDir)) {
        QString entryPath = appsDir + "/" + QStringLiteral(QV_MOVELYN_DESKTOP_ID);
        QByteArray text =
            QByteArray::fromStdString(desktopEntryText(QCoreApplication::applicationFilePath().toStdString()));
        QFile current(entryPath);
        bool same = current.open(QIODevice::ReadOnly) && current.readAll() == text;
        current.close();
        if (!same) {
            QSaveFile out(entryPath);
            if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
                appLog("could not write the desktop entry " + entryPath.toStdString());
        }
    }
    // the user's mimeapps.list, as xdg-mime would write it, without a
    // shell script and its processes
    GDesktopAppInfo* app = gio::desktopAppInfoNew(QV_MOVELYN_DESKTOP_ID);
    if (!app) {
        appLog(std::string("no desktop entry ") + QV_MOVELYN_DESKTOP_ID + " to register");
        return -1;
    }
    const std::string type = std::string("x-scheme-handler/") + kMovelynURLScheme;
    GError* error = nullptr;
    const bool ok = gio::appInfoSetAsDefaultForType(app, type.c_str(), &error);
    gio::objectUnref(app);
    if (!ok) {
        appLog("could not register the default handler of " + type + ": " +
               (error && error->message ? error->message : "unknown error"));
        if (error) g_error_free(error);
        return -1;
    }
    return 0;
}

void logRegistrationResult(int result) {
    if (result != 0) appLog("ERROR - Set handler result: " + std::to_string(result));
}

BackgroundSchemeRegistration::BackgroundSchemeRegistration()
    : thread_([this] {
          int result = registerURLSchemeHandler();
          logRegistrationResult(result);
          result_ = result;
      }) {}

BackgroundSchemeRegistration::~BackgroundSchemeRegistration() { (void)wait(); }

int BackgroundSchemeRegistration::wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
}

}  // namespace movelyn
