#include "WindowActivation.h"

#include "AppLog.h"
#include "X11Display.h"

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

// last: its macros take names that Qt's headers use
#include <X11/Xlib.h>

namespace movelyn {

namespace {

constexpr const char* kActivationToken = "XDG_ACTIVATION_TOKEN";
constexpr const char* kStartupId = "DESKTOP_STARTUP_ID";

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
