#include "Startup.h"

#include "MovelynURL.h"

#include <QApplication>

#include <clocale>
#include <cstring>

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

}  // namespace

void prepareApplication(QApplication& app) {
    std::setlocale(LC_NUMERIC, "C");
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName(QStringLiteral("Movelyn"));
    app.setOrganizationName(QStringLiteral("Quendra"));
}

std::optional<int> informationOption(int argc, char** argv, std::FILE* out) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, out);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fprintf(out, "Movelyn %s\n", MOVELYN_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

std::optional<CommandLine> parseCommandLine(const QStringList& arguments, std::string* error) {
    CommandLine line;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const std::string arg = arguments.at(i).toStdString();
        if (arg.size() > 1 && arg[0] == '-') {
            if (error) *error = "unknown option '" + arg + "'";
            return std::nullopt;
        }
        std::optional<MovelynURL> url = parseMovelynURL(arg);
        if (!line.link && url && url->scheme == kMovelynURLScheme)
            line.link = arg;
        else
            ++line.ignoredArguments;
    }
    return line;
}

}  // namespace movelyn
