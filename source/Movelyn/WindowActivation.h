// Bringing the window to the member when another start hands it a link or
// asks for it. A window manager that keeps programs from taking the focus
// gives it to a window only for a request that is at least as recent as the
// member's last action elsewhere: the starter's own activation (its
// launcher's XDG_ACTIVATION_TOKEN under Wayland, DESKTOP_STARTUP_ID under
// X11) says which action asked for the window, and without one the request
// carries the display's time at the hand-over.
#ifndef MOVELYN_WINDOWACTIVATION_H
#define MOVELYN_WINDOWACTIVATION_H

#include <string>

class QWidget;

namespace movelyn {

// The starter's activation as one text, "XDG_ACTIVATION_TOKEN=..." or
// "DESKTOP_STARTUP_ID=...", or "" when its launcher gave none (or one that
// is not printable ASCII). Read before the application object exists: Qt
// takes the startup id out of the environment.
std::string starterActivation();

// Shows, raises and activates window (which is on the screen already; a
// hidden one is left alone), with activation as starterActivation() gives
// it where one came. Under X11 a startup id's launch is also marked as
// ended, as the starter itself made no window.
void raiseAndActivate(QWidget& window, const std::string& activation);

}  // namespace movelyn

#endif
