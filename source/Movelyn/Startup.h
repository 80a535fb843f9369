// What the program does right after its application object exists, and its
// command line.
#ifndef MOVELYN_STARTUP_H
#define MOVELYN_STARTUP_H

#include <QStringList>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

class QApplication;
class QIcon;

namespace movelyn {

// Numbers are read and written with "." whatever the member's locale (Qt
// has just set every category from the environment); the program ends only
// through its quit path, never by its last window closing; its windows
// belong to its desktop entry (QV_MOVELYN_DESKTOP_ID).
void prepareApplication(QApplication& app);

// The program's icon: the svg beside the program in a staged tree, else
// where the installed tree keeps it relative to the program; read as
// Resources reads (a regular file, opened without blocking); a null icon
// when it is not there or not one.
QIcon applicationIcon();
// The same for a program in programDir.
QIcon applicationIconFor(const std::string& programDir);

// "-h"/"--help" and "--version" anywhere on the command line: their text
// goes to out and the exit status is 0. An option that is neither the
// program's nor one of Qt's own (with "-" or "--"): its name and the usage go
// to err and the status is 2. None otherwise. Looked at before the
// application object exists, so none of them needs a display.
std::optional<int> informationOption(int argc, char** argv, std::FILE* out, std::FILE* err);

// The arguments the program was started with, copied for Qt: Qt keeps the
// vector it is given and reads its texts again later, so with this copy the
// process's own argument memory can be overwritten.
class ArgumentCopy {
public:
    ArgumentCopy(int argc, char** argv);
    ArgumentCopy(const ArgumentCopy&) = delete;
    ArgumentCopy& operator=(const ArgumentCopy&) = delete;
    // the count and vector to give Qt, which may change both
    int& argc() { return argc_; }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
    int argc_;
};

// Overwrites, in the process's own argument memory, the token of every
// argument that is a link of the scheme, in whatever letter case, with '*':
// every local user can read the arguments (ps, /proc/PID/cmdline). The token
// is the host, or in a link without one every path component but the flags.
void hideLinkTokens(int argc, char** argv);

// What the remaining arguments (Qt's own options taken out, the program
// name first) ask for: the first x-quendra-movelyn: URL (the scheme in any
// letter case) is the link;
// another option is an error (its text in *error); other arguments are not
// links and are passed over.
struct CommandLine {
    std::optional<std::string> link;
    int ignoredArguments = 0;
};
std::optional<CommandLine> parseCommandLine(const QStringList& arguments, std::string* error);

}  // namespace movelyn

#endif
