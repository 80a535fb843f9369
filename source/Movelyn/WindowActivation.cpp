#include "WindowActivation.h"

#include "AppLog.h"

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <poll.h>

// last: its macros take names that Qt's headers use
#include <X11/Xlib.h>

namespace movelyn {

namespace {

constexpr const char* kActivationToken = "XDG_ACTIVATION_TOKEN";
constexpr const char* kStartupId = "DESKTOP_STARTUP_ID";
// how long the display may take to tell its time
constexpr int kServerTimeLimitMs = 1000;

bool printable(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The value of activation when it is of the named kind.
std::optional<std::string> valueOf(const std::string& activation, const char* name) {
    const std::string prefix = std::string(name) + "=";
    if (activation.rfind(prefix, 0) != 0) return std::nullopt;
    std::string value = activation.substr(prefix.size());
    if (!printable(value)) return std::nullopt;
    return value;
}

// The time of the launcher's action that a startup id carries ("_TIME"
// and the X server's time at its end), when it has one.
std::optional<xcb_timestamp_t> startupTime(const std::string& id) {
    const std::size_t at = id.rfind("_TIME");
    if (at == std::string::npos || at + 5 == id.size()) return std::nullopt;
    xcb_timestamp_t t = 0;
    for (std::size_t i = at + 5; i < id.size(); ++i) {
        if (id[i] < '0' || id[i] > '9') return std::nullopt;
        t = t * 10 + static_cast<xcb_timestamp_t>(id[i] - '0');
    }
    if (t == 0) return std::nullopt;  // no time (CurrentTime)
    return t;
}

// The name of the display Qt talks to (its -display option, else
// $DISPLAY); "" when Qt does not say.
std::string qtDisplayName() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 ? x11->display() : nullptr;
    const char* name = display ? DisplayString(display) : nullptr;
    return name ? name : "";
}

// A connection of its own to Qt's display, with a window that hears its own
// property changes: the requests below need the display's time, which
// only an event tells, and Qt reads every event of its own connection.
class X11Display {
public:
    explicit X11Display(const std::string& name)
        : c_(xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber_)) {
        if (xcb_connection_has_error(c_)) return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; it.rem && i < screenNumber_; ++i) xcb_screen_next(&it);
        if (!it.rem) return;
        root_ = it.data->root;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    }
    ~X11Display() {
        if (window_) xcb_destroy_window(c_, window_);
        xcb_disconnect(c_);
    }
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    [[nodiscard]] bool usable() const { return window_ != 0; }

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }

    // The display's time now: that of the notification of an empty change
    // to the window's own property.
    std::optional<xcb_timestamp_t> serverTime() {
        xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerTimeLimitMs);
        for (;;) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(e, &std::free);
                if ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
                    return reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0 || xcb_connection_has_error(c_)) return std::nullopt;
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(left));
        }
    }

    // _NET_ACTIVE_WINDOW for target, from an application (source 1), at
    // time.
    void requestActivation(xcb_window_t target, xcb_timestamp_t time) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = target;
        ev.type = atom("_NET_ACTIVE_WINDOW");
        ev.data.data32[0] = 1;
        ev.data.data32[1] = time;
        xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    }

    // The startup notification "remove" message for id, in pieces of 20
    // bytes, ended by a NUL.
    void endStartup(const std::string& id) {
        std::string message = "remove: ID=\"";
        for (char c : id) {
            if (c == '"' || c == '\\') message += '\\';
            message += c;
        }
        message += '"';
        message += '\0';
        const xcb_atom_t begin = atom("_NET_STARTUP_INFO_BEGIN");
        const xcb_atom_t more = atom("_NET_STARTUP_INFO");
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

    // Waits until the display has handled every request sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

private:
    int screenNumber_ = 0;
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
};

void activateOnX11(QWidget& window, const std::optional<std::string>& startupId) {
    X11Display display(qtDisplayName());
    if (!display.usable()) {
        appLog("could not reach the display to bring the window forward");
        window.activateWindow();
        return;
    }
    std::optional<xcb_timestamp_t> time = startupId ? startupTime(*startupId) : std::nullopt;
    if (!time) time = display.serverTime();
    if (time) {
        display.requestActivation(static_cast<xcb_window_t>(window.winId()), *time);
    } else {
        appLog("the display did not tell its time: the window asks for the focus without it");
        window.activateWindow();
    }
    if (startupId) display.endStartup(*startupId);
    display.sync();
}

}  // namespace

std::string starterActivation() {
    for (const char* name : {kActivationToken, kStartupId}) {
        const char* value = std::getenv(name);
        if (value && printable(value)) return std::string(name) + "=" + value;
    }
    return {};
}

void raiseAndActivate(QWidget& window, const std::string& activation) {
    if (!window.isVisible()) return;
    if (window.isMinimized()) window.showNormal();
    window.raise();
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
        activateOnX11(window, valueOf(activation, kStartupId));
        return;
    }
    // Qt's Wayland window takes the token from the environment at its next
    // activation; one it did not take is not left for the programs this
    // one starts
    const std::optional<std::string> token = valueOf(activation, kActivationToken);
    const bool wayland = platform.startsWith(QLatin1String("wayland"));
    if (token && wayland) qputenv(kActivationToken, QByteArray::fromStdString(*token));
    window.activateWindow();
    if (token && wayland) qunsetenv(kActivationToken);
}

}  // namespace movelyn
