#include "SchemeRegistration.h"

// before Qt, whose "signals" keyword the GIO headers use as a name
#include "GioLoader.h"

#include "AppLog.h"
#include "MovelynURL.h"

#include <qv_settings.h>
#include <qvplatform/Log.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace movelyn {

namespace {

// Exec value: quoted when the path holds anything beyond plain characters;
// inside the quotes a quotation mark, backquote, dollar sign and backslash
// take a backslash and '%' is doubled. The value is then escaped as every string of an entry is
// (a backslash doubled). The path holds no control character (checked
// before).
std::string execArgument(const std::string& path) {
    bool plain = !path.empty();
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
                  c == '_' || c == '-' || c == '+';
        if (!ok) plain = false;
    }
    if (plain) return path;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string whyNotRegistrable(const std::string& program) {
    for (unsigned char c : program)
        if (c < 0x20 || c == 0x7F) return "its path " + qvp::loggable(program) + " holds a control character";
    if (!g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr))
        return "its path " + qvp::loggable(program) + " is no UTF-8 text";
    if (program.empty() || program.front() != '/') return "its path " + program + " is not absolute";
    // the program, then every folder above it up to the root
    std::string path = program;
    for (bool file = true;; file = false) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
        if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
        if (file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
            return path + (file ? " is not a regular file" : " is not a folder");
        if (st.st_uid != ::geteuid() && st.st_uid != 0) return path + " belongs to another user";
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by other users";
        if (path == "/") return {};
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

std::string desktopEntryText(const std::string& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Movelyn\n"
           "Comment=Synchronise the movelyn armband with Quendra\n"
           "Exec=" +
           execArgument(executable) +
           " %u\n"
           "Icon=movelyn\n"
           "StartupWMClass=Movelyn\n"
           "Terminal=false\n"
           "Categories=Utility;\n"
           "Keywords=armband;activity;fitness;synchronise;Quendra;Quovera;\n"
           "MimeType=x-scheme-handler/" +
           std::string(kMovelynURLScheme) + ";\n";
}

namespace {

std::string canonical(const QString& path) { return QFileInfo(path).canonicalFilePath().toStdString(); }

// The program an entry's Exec names, unquoted as desktops read it; "" when
// the file is no entry or names none.
std::string execProgram(const std::string& file) {
    std::string program;
    GKeyFile* entry = g_key_file_new();
    if (g_key_file_load_from_file(entry, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc > 0) program = argv[0];
        g_strfreev(argv);
        g_free(exec);
    }
    g_key_file_free(entry);
    return program;
}

// The file that a program name runs, found on the PATH as desktops find it;
// "" for none.
std::string runs(const std::string& program) {
    if (program.empty()) return {};
    gchar* found = g_find_program_in_path(program.c_str());
    const std::string path = found ? canonical(QString::fromUtf8(found)) : std::string();
    g_free(found);
    return path;
}

// The first entry under the program's id in the system's data directories
// (XDG_DATA_DIRS, where a package installs it); "" for none.
std::string installedEntry() {
    for (const gchar* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir) {
        const std::string path = std::string(*dir) + "/applications/" + QV_MOVELYN_DESKTOP_ID;
        if (QFileInfo::exists(QString::fromStdString(path))) return path;
    }
    return {};
}

// The user's own entry, naming the program (rewritten when it differs).
void writeUserEntry(const QString& path, const std::string& program) {
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).path())) return;
    const QByteArray text = QByteArray::fromStdString(desktopEntryText(program));
    QFile current(path);
    const bool same = current.open(QIODevice::ReadOnly) && current.readAll() == text;
    current.close();
    if (same) return;
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
        appLog("could not write the desktop entry " + path.toStdString());
}

// An entry of the user's own under the id hides the installed one from every
// desktop. One that a start of the program wrote (exactly the text it writes
// for the program it names, e.g. a start from a build tree) goes; one the
// user made stays.
void removeWrittenUserEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray text = file.readAll();
    file.close();
    const std::string program = execProgram(path.toStdString());
    if (program.empty() || text != QByteArray::fromStdString(desktopEntryText(program))) {
        appLog("the desktop entry " + path.toStdString() + " hides the installed one");
        return;
    }
    if (!QFile::remove(path)) appLog("could not remove the desktop entry " + path.toStdString());
}

// Why the entry that a start wrote at path may no longer stand: its
// program is gone, or no longer one that only the user can change; "" when
// it may, or when the entry is none that a start wrote.
std::string whyStale(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = file.readAll();
    file.close();
    const std::string program = execProgram(path.toStdString());
    if (program.empty() || program.front() != '/' || text != QByteArray::fromStdString(desktopEntryText(program)))
        return {};
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return "its program " + program + " is gone";
    return whyNotRegistrable(program);
}

// Whether the scheme's handler already is the entry of the program's id.
bool isDefaultHandler() {
    GAppInfo* handler = gio::appInfoGetDefaultForUriScheme(kMovelynURLScheme);
    const char* id = handler ? gio::appInfoGetId(handler) : nullptr;
    const bool ours = id && std::strcmp(id, QV_MOVELYN_DESKTOP_ID) == 0;
    gio::objectUnref(handler);
    return ours;
}

}  // namespace

int registerURLSchemeHandler() { return registerURLSchemeHandler(canonical(QCoreApplication::applicationFilePath())); }

int registerURLSchemeHandler(const std::string& self) {
    const QString appsDir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    const QString userEntry = appsDir.isEmpty() ? QString() : appsDir + "/" + QStringLiteral(QV_MOVELYN_DESKTOP_ID);
    const std::string installed = installedEntry();
    if (!installed.empty() && !self.empty() && runs(execProgram(installed)) == self) {
        // the installed entry starts this program: registered by its id
        if (!userEntry.isEmpty() && QFileInfo::exists(userEntry)) removeWrittenUserEntry(userEntry);
    } else {
        // none (a program run from its build tree), or one of another
        // program: the user's own entry, for a program that no other user
        // can replace
        const std::string why = self.empty() ? "it has no path" : whyNotRegistrable(self);
        if (!why.empty()) {
            // an entry an earlier start wrote whose program is gone, or
            // now in reach of others, goes (an installed one is the
            // handler again); a sound one stays
            if (!userEntry.isEmpty()) {
                const std::string stale = whyStale(userEntry);
                if (!stale.empty()) {
                    appLog("the desktop entry " + userEntry.toStdString() + " is removed: " + stale);
                    if (!QFile::remove(userEntry))
                        appLog("could not remove the desktop entry " + userEntry.toStdString());
                }
            }
            appLog("not registered as the handler of " + std::string(kMovelynURLScheme) + ": " + why);
            return -1;
        }
        writeUserEntry(userEntry, self);
    }
    GDesktopAppInfo* app = gio::desktopAppInfoNew(QV_MOVELYN_DESKTOP_ID);
    if (!app) {
        appLog(std::string("no desktop entry ") + QV_MOVELYN_DESKTOP_ID + " to register");
        return -1;
    }
    if (isDefaultHandler()) {
        gio::objectUnref(app);
        return 0;
    }
    // the user's mimeapps.list, as xdg-mime would write it, without a
    // shell script and its processes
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
