/*
 * Handles the start of the program on both sides of Qt's own setup: it answers or refuses options
 * on the raw argv, blots out link tokens there, then turns Qt's argument list into a link to open
 * and sets up the application object and its icon. The option check needs no QApplication, while
 * the application setup takes one that is already built. Blotting out overwrites argv in place, so
 * whatever still needs the link has to read or copy the arguments first.
 */
#include "Startup.h"

#include "MovelynURL.h"
#include "Resources.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

#include <qv_settings.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include <strings.h>

#ifndef MOVELYN_VERSION
#define MOVELYN_VERSION "unknown"
#endif

namespace movelyn {

namespace {

const char* const kUsage =
    "Usage: movelyn [LINK]\n"
    "Synchronises the movelyn armband with your Quendra account.\n"
    "\n"
    "  LINK            an x-quendra-movelyn:// link of the Quendra web page:\n"
    "                  log in with the token it carries\n"
    "  -h, --help      show this help and end\n"
    "      --version   show the version and end\n"
    "\n"
    "With movelyn_setup_only=YES in the environment the program only registers\n"
    "itself as the handler of x-quendra-movelyn links, then ends.\n";

// The command-line options that Qt takes out of the arguments itself (its
// application classes and the X11 platform), each as "-name" or "--name":
// those followed by their value, those that may also be "-name=value", and
// those without a value.
constexpr const char* kQtValueOptions[] = {"platform",
                                           "platformpluginpath",
                                           "platformtheme",
                                           "plugin",
                                           "qwindowgeometry",
                                           "qwindowtitle",
                                           "qwindowicon",
                                           "geometry",
                                           "title",
                                           "icon",
                                           "session",
                                           "display",
                                           "name",
                                           "visual"};
constexpr const char* kQtValueOrEqualsOptions[] = {"style", "stylesheet", "qmljsdebugger"};
constexpr const char* kQtFlagOptions[] = {"reverse", "testability", "widgetcount", "dograb",
                                          "nograb",  "qdevel",      "qdebug"};

// How many arguments from argv[i] on are one of Qt's options (with its
// value); 0 when argv[i] is none.
int qtOptionLength(int argc, char** argv, int i) {
    const char* arg = argv[i];
    if (arg[0] != '-') return 0;
    const std::string name(arg[1] == '-' ? arg + 2 : arg + 1);
    auto among = [&](const auto& names) {
        return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
    };
    if (among(kQtFlagOptions)) return 1;
    // A value option in last place has no value to skip, so it counts as none of Qt's and
    // informationOption refuses it: "-title" alone gives 0, "-title x" gives 2.
    if (among(kQtValueOptions) || among(kQtValueOrEqualsOptions)) return i + 1 < argc ? 2 : 0;
    // Only the names in kQtValueOrEqualsOptions may carry their value after "=": "-style=fusion"
    // compares the 5 characters before the sign with "style" and gives 1, while "-platform=xcb"
    // falls through to 0.
    const std::size_t equals = name.find('=');
    if (equals != std::string::npos &&
        std::any_of(std::begin(kQtValueOrEqualsOptions), std::end(kQtValueOrEqualsOptions),
                    [&](const char* n) { return name.compare(0, equals, n) == 0; }))
        return 1;
    return 0;
}

}  // namespace

ArgumentCopy::ArgumentCopy(int argc, char** argv) : argc_(argc) {
    texts_.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) texts_.emplace_back(argv[i]);
    // The pointers are taken only once every text is in place: a short string keeps its characters
    // inside the object, so a vector that grew afterwards would leave them dangling.
    for (std::string& text : texts_) pointers_.push_back(text.data());
    // Ends the array as C programs expect of argv, where argv[argc] is null.
    pointers_.push_back(nullptr);
}

// Each character is replaced by one "*", so no argument changes length and nothing is written past
// its end. The scheme is matched without regard to case, and an argument that is not such a link
// stays as it was.
void hideLinkTokens(int argc, char** argv) {
    const std::size_t schemeLength = std::strlen(kMovelynURLScheme);
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (::strncasecmp(arg, kMovelynURLScheme, schemeLength) != 0 || arg[schemeLength] != ':') continue;
        char* c = arg + schemeLength + 1;
        if (c[0] == '/' && c[1] == '/') {
            // the host, as the link's parser takes it: up to a path, query or
            // fragment
            const char* host = c += 2;
            for (; *c && !std::strchr("/?#", *c); ++c) *c = '*';
            if (c != host) continue;
            // an empty one ("x-quendra-movelyn:///TOKEN") is none
        }
        // without a host the token can only stand in the path: every
        // component but the flags
        while (*c && !std::strchr("?#", *c)) {
            char* end = c + std::strcspn(c, "/?#");
            const std::string_view component(c, static_cast<std::size_t>(end - c));
            if (component != kNoWriteComponent && component != kNoClearComponent) std::fill(c, end, '*');
            // Stepping over the slash keeps the loop moving past empty components, such as the one
            // at the start of "/TOKEN"; at "?", "#" or the end of the text the loop condition
            // stops it.
            c = *end == '/' ? end + 1 : end;
        }
    }
}

void prepareApplication(QApplication& app) {
    // QApplication's constructor adopts the user's locale on Unix, so this must come after it;
    // otherwise C functions such as strtod and printf would use a decimal comma in some languages.
    std::setlocale(LC_NUMERIC, "C");
    // Closing the last window does not end the event loop, so the program has to quit explicitly.
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName(QStringLiteral("Movelyn"));
    app.setOrganizationName(QStringLiteral("Quendra"));
    QString entry = QStringLiteral(QV_MOVELYN_DESKTOP_ID);
    // Qt wants the desktop file name without its suffix. The characters are cut unchecked, so the
    // id must end in ".desktop".
    entry.chop(static_cast<int>(std::strlen(".desktop")));
    QGuiApplication::setDesktopFileName(entry);
}

QIcon applicationIcon() { return applicationIconFor(QCoreApplication::applicationDirPath().toStdString()); }

// Gives a null icon when the file cannot be had. Pixmaps need a running GUI application, so call
// it only once one exists.
QIcon applicationIconFor(const std::string& programDir) {
    const QString dir = QString::fromStdString(programDir);
    const QString path = Resources::isStagedTree(programDir)
                             ? dir + "/" + QStringLiteral(MOVELYN_ICON_NAME)
                             : QDir::cleanPath(dir + "/" + QStringLiteral(MOVELYN_ICON_FROM_BINDIR));
    const std::optional<QByteArray> svg = Resources::regularFileContents(path.toStdString());
    if (!svg) return QIcon();
    // drawn at the sizes the window system takes when the icon has none of
    // its own
    QIcon icon;
    // Each size is drawn from the SVG afresh rather than scaled from another, with a new buffer
    // and reader because reading uses them up.
    for (const int size : {16, 32, 64, 128}) {
        QBuffer buffer;
        buffer.setData(*svg);
        QImageReader reader(&buffer, "svg");
        reader.setScaledSize(QSize(size, size));
        const QImage image = reader.read();
        // A size that cannot be drawn, for instance without Qt's SVG image plugin, is left out; if
        // all fail, the icon is empty.
        if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// The result is the exit status to end with, or none when the start should go on.
std::optional<int> informationOption(int argc, char** argv, std::FILE* out, std::FILE* err) {
    const char* unknown = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, out);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fprintf(out, "Movelyn %s\n", MOVELYN_VERSION);
            return 0;
        }
        // Skipping the value keeps it from being read as an option: in "-title --help" the second
        // word is a title and no help is shown.
        if (const int n = qtOptionLength(argc, argv, i)) {
            i += n - 1;  // its value, whatever it looks like
            continue;
        }
        // Only the first unknown option is kept and the scan goes on, so "--foo --help" still
        // prints the help and gives 0. A lone "-" is not an option.
        if (!unknown && argv[i][0] == '-' && argv[i][1] != '\0') unknown = argv[i];
    }
    if (!unknown) return std::nullopt;
    // refused here, before Qt would need a display to refuse it
    std::fprintf(err, "movelyn: unknown option '%s'\n", unknown);
    std::fputs(kUsage, err);
    return 2;
}

// Expects the list after Qt has taken out its own options, since any that remained would be
// refused here as unknown.
std::optional<CommandLine> parseCommandLine(const QStringList& arguments, std::string* error) {
    CommandLine line;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const std::string arg = arguments.at(i).toStdString();
        if (arg.size() > 1 && arg[0] == '-') {
            if (error) *error = "unknown option '" + arg + "'";
            return std::nullopt;
        }
        std::optional<MovelynURL> url = parseMovelynURL(arg);
        // The first valid link wins. A second link, or text that does not parse as one, is counted
        // rather than refused: two links give the first as link and ignoredArguments 1.
        if (!line.link && url && url->isMovelynLink())
            line.link = arg;
        else
            ++line.ignoredArguments;
    }
    return line;
}

}  // namespace movelyn
