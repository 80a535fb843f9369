// A connection of its own to an X display, with a window of its own that
// hears its own property changes. Requests that must carry the display's
// time need it: only an event tells that time, and Qt reads every event of
// its own connection.
#ifndef MOVELYN_X11DISPLAY_H
#define MOVELYN_X11DISPLAY_H

#include <xcb/xcb.h>

#include <functional>
#include <optional>
#include <string>

namespace movelyn {

class X11Display {
public:
    // name: the display ("" for $DISPLAY's).
    explicit X11Display(const std::string& name);
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // Whether the display was reached.
    [[nodiscard]] bool usable() const { return window_ != 0; }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return root_; }

    xcb_atom_t atom(const char* name);
    // The display's time now: that of the notification of an empty change
    // to the window's own property; none when it has not come within a
    // second. The other events read meanwhile go to other, when given.
    std::optional<xcb_timestamp_t> serverTime(const std::function<void(const xcb_generic_event_t&)>& other = {});
    // _NET_ACTIVE_WINDOW for target at time, from an application (source
    // 1) or a user's action (2).
    void requestActivation(xcb_window_t target, xcb_timestamp_t time, std::uint32_t source = 1);
    // The startup notification "remove" message for id: the launch has
    // ended.
    void endStartup(const std::string& id);
    // Waits until the display has handled every request sent so far (a
    // connection that ends drops what the display has not read).
    void sync();

private:
    int screenNumber_ = 0;
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
};

}  // namespace movelyn

#endif
