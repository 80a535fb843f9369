/*
 * Opens a private connection with a tiny window that is never mapped, and uses it to learn the
 * server's time and to send messages to the root window. Whether it can be used hangs on window_,
 * which stays 0 when connecting fails, so usable() comes before the other calls. Requests may sit
 * in xcb's buffer until something flushes them or waits for a reply, so a caller ends with sync()
 * before the destructor disconnects.
 */
#include "X11Display.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <poll.h>

namespace movelyn {

namespace {
// how long the display may take to tell its time
constexpr auto kServerTimeLimit = std::chrono::seconds(1);
}  // namespace

X11Display::X11Display(const std::string& name)
    : c_(xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber_)) {
    // xcb_connect never returns null: a failed connection is still an object that has to be
    // disconnected, as the destructor does.
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; it.rem && i < screenNumber_; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    root_ = it.data->root;
    window_ = xcb_generate_id(c_);
    // The values follow the order of the mask bits: override-redirect first, then the events.
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
}

X11Display::~X11Display() {
    if (window_) xcb_destroy_window(c_, window_);
    xcb_disconnect(c_);
}

xcb_atom_t X11Display::atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
}

std::optional<xcb_timestamp_t> X11Display::serverTime(const std::function<void(const xcb_generic_event_t&)>& other) {
    // Appending zero bytes leaves the property's content as it was but still makes the server send
    // a PropertyNotify with its time.
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    const auto deadline = std::chrono::steady_clock::now() + kServerTimeLimit;
    for (;;) {
        // Events that xcb has already read are taken first, since poll() would not report them on
        // the socket.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(e, &std::free);
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(e);
            if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && notify->window == window_) return notify->time;
            if (other) other(*e);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || xcb_connection_has_error(c_)) return std::nullopt;
        pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left));
    }
}

void X11Display::requestActivation(xcb_window_t target, xcb_timestamp_t time, std::uint32_t source) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = target;
    ev.type = atom("_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = source;
    ev.data.data32[1] = time;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
}

void X11Display::endStartup(const std::string& id) {
    // in pieces of 20 bytes, ended by a NUL
    std::string message = "remove: ID=\"";
    for (char c : id) {
        if (c == '"' || c == '\\') message += '\\';
        message += c;
    }
    message += '"';
    message += '\0';
    const xcb_atom_t begin = atom("_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom("_NET_STARTUP_INFO");
    // With a ten-character id that needs no escapes the message is 12 + 10 + 2 = 24 bytes: 20 go
    // under the begin atom and 4 under the other, padded with the zeros of ev{}.
    for (std::size_t at = 0; at < message.size(); at += 20) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 8;
        ev.window = window_;
        ev.type = at == 0 ? begin : more;
        std::memcpy(ev.data.data8, message.data() + at, std::min<std::size_t>(20, message.size() - at));
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&ev));
    }
}

// The reply's content does not matter: the server handles a connection's requests in order, so its
// arrival shows that the earlier ones are done.
void X11Display::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

}  // namespace movelyn
