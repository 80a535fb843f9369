// Registration of the program as the default handler of its URL scheme, by
// its desktop entry (QV_MOVELYN_DESKTOP_ID): the installed entry when the
// system's data directories ($XDG_DATA_DIRS) hold one that starts this
// program (a package's), else the program's own entry in the user's
// applications directory ($XDG_DATA_HOME/applications, else
// ~/.local/share/applications), naming this executable (a program run from
// its build tree) when no other user can replace that program. That entry
// becomes the default application of
// "x-scheme-handler/x-quendra-movelyn" in the user's mimeapps.list (GIO),
// unless it is the scheme's handler already.
#ifndef MOVELYN_SCHEMEREGISTRATION_H
#define MOVELYN_SCHEMEREGISTRATION_H

#include <atomic>
#include <string>
#include <thread>

namespace movelyn {

// The desktop entry's text for the program at executable ("movelyn" for the
// installed entry, which finds it on the PATH).
std::string desktopEntryText(const std::string& executable);

// Why no entry may name the program at the absolute path program, "" when
// one may: the path holds a control character or is no UTF-8 text, or the
// program file or a folder above it is a link, belongs to another user
// than this one or root, or is writable by group or others (a sticky
// folder such as /tmp too: once the program is gone, another user may put
// a program of theirs at its path).
std::string whyNotRegistrable(const std::string& program);

// Registers this program (its canonical path) as above: with an installed
// entry that starts it no entry of the user's own is written (one that an
// earlier start wrote, which would hide the installed one, is removed);
// else the user's entry is written when it differs, for a program that no
// other user can replace. For one that others can (whyNotRegistrable),
// nothing is registered and the reason logged; an entry that an earlier
// start wrote whose program is gone or no longer registrable is removed
// (the installed entry is the handler again). The default is written only
// when the scheme has another handler. 0 when registered (or already the
// handler); -1 (and a log line with the reason) when not. Only local files
// are touched: it never waits on another process.
[[nodiscard]] int registerURLSchemeHandler();
// The same for the program at the canonical path self.
[[nodiscard]] int registerURLSchemeHandler(const std::string& self);
// Logs "ERROR - Set handler result: <result>" unless result is 0.
void logRegistrationResult(int result);

// The registration on a thread of its own, off the path to the first window;
// its result is logged there. The destructor waits for it.
class BackgroundSchemeRegistration {
public:
    BackgroundSchemeRegistration();
    ~BackgroundSchemeRegistration();
    BackgroundSchemeRegistration(const BackgroundSchemeRegistration&) = delete;
    BackgroundSchemeRegistration& operator=(const BackgroundSchemeRegistration&) = delete;
    // Waits for the registration; its result.
    int wait();

private:
    std::atomic<int> result_{-1};
    std::thread thread_;
};

}  // namespace movelyn

#endif
