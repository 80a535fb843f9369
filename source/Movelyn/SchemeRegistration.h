// Registration of the program as the default handler of its URL scheme: the
// program's desktop entry in the user's applications directory
// ($XDG_DATA_HOME/applications, else ~/.local/share/applications), naming
// this executable, then "xdg-mime default <desktop id>
// x-scheme-handler/x-quendra-movelyn".
#ifndef MOVELYN_SCHEMEREGISTRATION_H
#define MOVELYN_SCHEMEREGISTRATION_H

#include <string>

namespace movelyn {

// The desktop entry's text for the program at executable ("movelyn" for the
// installed entry, which finds it on the PATH).
std::string desktopEntryText(const std::string& executable);

// Writes the user's desktop entry (when it differs) and runs xdg-mime. The
// exit status of xdg-mime; -1 when it cannot be run or does not end within
// timeoutMs (it is then killed).
[[nodiscard]] int registerURLSchemeHandler(int timeoutMs = 10000);

}  // namespace movelyn

#endif
