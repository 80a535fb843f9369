// The real window in process under Xvfb: each screen's texts, the visible
// elements, the icon and the bar, driven through the buttons and the sheet
// as a member would. The armband steps are answered by the test (the
// interceptor records what would have been queued); the partner calls go to
// the partner stand-in. A screenshot of each screen is saved for review.
#include "AppLog.h"
#include "LockedKeyring.h"
#include "MainLoopBridge.h"
#include "LoginSheet.h"
#include "MovelynAppDelegate.h"
#include "MovelynServices.h"
#include "QuitSignals.h"
#include "Resources.h"
#include "SavedLogin.h"
#include "Startup.h"
#include "WindowActivation.h"
#include "X11Display.h"

#include <QVDevice.h>

#include <qvplatform/Log.h>
#include <QVKeys.h>
#include <qv_settings.h>

#include <QApplication>
#include <QDesktopServices>
#include <QMenuBar>
#include <QDir>
#include <QElapsedTimer>
#include <QUrl>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

using namespace movelyn;
using movelyntest::answer;
using movelyntest::Member;

namespace {

constexpr int kWaitMs = 8000;

bool waitUntil(const std::function<bool()>& done, int ms = kWaitMs) { return QTest::qWaitFor(done, ms); }

std::string text(QLabel* l) { return l->isVisible() ? l->text().toStdString() : std::string("<hidden>"); }
std::string title(QPushButton* b) { return b->isVisible() ? b->text().toStdString() : std::string("<hidden>"); }

qvp::Dict dataResult() {
    qvp::Array series;
    const std::uint32_t calcs[] = {1, 2, 4, 8, 16};
    for (std::uint32_t c : calcs) {
        qvp::Array values;
        for (int i = 0; i < 3; ++i)
            values.push_back(c == 1 ? 1.25 + i : c == 16 ? 1.5 : c == 8 ? 10.0 * i : double(i % 2));
        series.push_back(qvp::Dict{{"QVDSCalculation", c},
                                   {"QVDSSessionNum", std::uint32_t(0)},
                                   {"QVDSStartTime", 1765000000.0},
                                   {"QVDSEndTime", 1765000180.0},
                                   {"QVDSValues", values}});
    }
    return qvp::Dict{{"QVDRStartTime", 1765000000.0}, {"QVDRSessions", std::uint32_t(1)}, {"QVDRDataSeries", series}};
}

std::string where(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// Where the display has a window now, in the widget's own units: what the
// window manager has made of the program's last request.
QRect onTheDisplay(QWidget& widget) {
    static X11Display display("");
    xcb_connection_t* c = display.connection();
    if (!display.usable()) return {};
    const auto id = static_cast<xcb_window_t>(widget.winId());
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, display.root(), 0, 0), nullptr);
    QRect r;
    if (g && t) {
        const qreal ratio = widget.devicePixelRatioF();
        r = QRect(qRound(t->dst_x / ratio), qRound(t->dst_y / ratio), qRound(g->width / ratio),
                  qRound(g->height / ratio));
    }
    std::free(g);
    std::free(t);
    return r;
}
// The size hints the display holds for the widget's window (min, max) and
// the widget's own: a resize that the display never applied shows here.
std::string sizeHints(QWidget& widget) {
    static X11Display display("");
    xcb_connection_t* c = display.connection();
    std::string text = "its limits " + std::to_string(widget.minimumWidth()) + "x" +
                       std::to_string(widget.minimumHeight()) + " to " + std::to_string(widget.maximumWidth()) + "x" +
                       std::to_string(widget.maximumHeight());
    if (!display.usable()) return text;
    const auto id = static_cast<xcb_window_t>(widget.winId());
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
    // flags, x, y, width, height, min width and height, max width and height
    if (r && xcb_get_property_value_length(r) >= 36) {
        const auto* v = static_cast<const std::int32_t*>(xcb_get_property_value(r));
        text += ", on the display " + std::to_string(v[5]) + "x" + std::to_string(v[6]) + " to " +
                std::to_string(v[7]) + "x" + std::to_string(v[8]) + " (flags " + std::to_string(v[0]) + ")";
    }
    std::free(r);
    return text;
}

// The font of the session's run (MOVELYN_TEST_FONT_POINTS: its size in
// points) for the life of the object.
class SessionFont {
public:
    SessionFont() : font_(QApplication::font()) {
        if (const char* points = std::getenv("MOVELYN_TEST_FONT_POINTS")) {
            QFont large = font_;
            large.setPointSize(std::atoi(points));
            QApplication::setFont(large);
        }
    }
    ~SessionFont() { QApplication::setFont(font_); }
    SessionFont(const SessionFont&) = delete;
    SessionFont& operator=(const SessionFont&) = delete;

private:
    QFont font_;
};

// The frame the display has around a window now, else Qt's (which Qt
// learns of from the window's own moves and sizes only, so it may be older).
QRect frameOf(QWidget& widget) {
    const std::optional<ShownOnTheDisplay> shown = shownOnTheDisplay(widget);
    return shown ? shown->frame : widget.frameGeometry();
}

// The window manager has answered the program's last request for the
// window's place and size: the display has it where the program does.
bool answered(QWidget& widget) { return onTheDisplay(widget) == widget.geometry(); }

// Another program on the display, on a connection of the test's own: a
// window the member works in (the browser), and the startup notification
// messages sent to the root window.
class OtherProgram {
public:
    OtherProgram() : display_(""), c_(display_.connection()) {
        const std::uint32_t rootEvents[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(c_, display_.root(), XCB_CW_EVENT_MASK, rootEvents);
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, display_.root(), 60, 60, 320, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char title[] = "the member's browser";
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1,
                            title);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
    }

    // The display's time now.
    xcb_timestamp_t now() {
        return display_.serverTime([this](const xcb_generic_event_t& e) { take(e); }).value_or(XCB_CURRENT_TIME);
    }
    // The member works in it: it asks for the focus as the user's action
    // and, once it has it, its last input is now.
    bool use() {
        // a request for a window the manager has not taken on yet is
        // dropped: on a busy machine it may still be framing the new one
        if (!waitUntil([&] { return managed(); })) return false;
        display_.requestActivation(window_, now(), 2);
        xcb_flush(c_);
        if (!waitUntil([&] { return activeWindow() == window_; })) return false;
        const std::uint32_t input = now();
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, display_.atom("_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL,
                            32, 1, &input);
        xcb_flush(c_);
        return true;
    }
    xcb_window_t activeWindow() {
        xcb_window_t w = 0;
        for (xcb_atom_t a : rootProperty("_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW)) w = a;
        return w;
    }
    // Whether the window manager follows the desktop standards' active
    // window (twm does not).
    bool windowManagerActivates() {
        const std::vector<std::uint32_t> supported = rootProperty("_NET_SUPPORTED", XCB_ATOM_ATOM);
        return std::find(supported.begin(), supported.end(), display_.atom("_NET_ACTIVE_WINDOW")) != supported.end();
    }
    // The startup notification messages sent so far, each whole.
    std::vector<std::string> startupMessages() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            take(*e);
            std::free(e);
        }
        return messages_;
    }

private:
    // Whether the window manager has taken the window on: its WM_STATE is
    // Normal.
    bool managed() {
        const xcb_atom_t state = display_.atom("WM_STATE");
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, window_, state, state, 0, 2), nullptr);
        const bool normal = r && r->format == 32 && xcb_get_property_value_length(r) >= 4 &&
                            *static_cast<const std::uint32_t*>(xcb_get_property_value(r)) == 1;  // NormalState
        std::free(r);
        return normal;
    }
    std::vector<std::uint32_t> rootProperty(const char* name, xcb_atom_t type) {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, display_.root(), display_.atom(name), type, 0, 4096), nullptr);
        std::vector<std::uint32_t> values;
        if (r && r->format == 32) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
            values.assign(v, v + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return values;
    }
    // Collects the pieces of startup notification messages, per sender.
    void take(const xcb_generic_event_t& e) {
        if ((e.response_type & 0x7f) != XCB_CLIENT_MESSAGE) return;
        const auto& cm = reinterpret_cast<const xcb_client_message_event_t&>(e);
        const bool begin = cm.type == display_.atom("_NET_STARTUP_INFO_BEGIN");
        if (cm.format != 8 || !(begin || cm.type == display_.atom("_NET_STARTUP_INFO"))) return;
        std::string& text = partial_[cm.window];
        if (begin) text.clear();
        const char* data = reinterpret_cast<const char*>(cm.data.data8);
        const std::size_t n = strnlen(data, 20);
        text.append(data, n);
        if (n < 20) messages_.push_back(std::exchange(text, std::string()));
    }

    X11Display display_;
    xcb_connection_t* c_;
    xcb_window_t window_ = 0;
    std::map<xcb_window_t, std::string> partial_;
    std::vector<std::string> messages_;
};

}  // namespace

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        services = std::make_unique<movelyntest::MovelynServices>(MOVELYN_STAGE_BIN);
        qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services->resourceDir()));
        SavedLogin::forget();
    }
    void TearDown() override {
        if (d) {
            d->applicationWillTerminate();
            d.reset();
        }
        qunsetenv("MOVELYN_RESOURCE_DIR");
        services.reset();
    }

    // A new application controller; the armband steps come to the test.
    void make(bool intercept = true) {
        d = std::make_unique<MovelynAppDelegate>();
        d->setTerminateHandler([this] { ++terminations; });
        if (intercept)
            d->setStepInterceptor([this](const std::string& name, const qvp::Value& arg) {
                steps.push_back(name);
                stepArguments.push_back(arg);
            });
    }
    MovelynWindow& w() { return *d->window(); }
    LoginSheet& sheet() { return *d->loginWindow(); }

    void shot(const std::string& name) {
        QTest::qWait(50);
        QRect area = w().frameGeometry();
        if (sheet().isVisible()) area = area.united(sheet().frameGeometry());
        QPixmap pixmap =
            QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        QDir().mkpath(MOVELYN_SCREENSHOT_DIR);
        EXPECT_TRUE(pixmap.save(QString(MOVELYN_SCREENSHOT_DIR) + "/" + QString::fromStdString(name) + ".png"));
    }

    // Both the window and the sheet are on the screen and, with a window
    // manager, placed and framed by it, and what it sent has been handled.
    // (A window that fills a small screen may be placed at its corner.)
    bool settledOnTheScreen(bool placedAway = true) {
        auto exposed = [](QWidget& widget) { return widget.windowHandle() && widget.windowHandle()->isExposed(); };
        if (!waitUntil([&] { return exposed(w()) && exposed(sheet()); })) return false;
        if (windowManager()) {
            auto framed = [](QWidget& widget) { return widget.frameGeometry() != widget.geometry(); };
            if (!waitUntil([&] { return framed(w()) && framed(sheet()); })) return false;
            // it placed the window itself, away from where the program put it
            if (placedAway) EXPECT_NE(w().frameGeometry().topLeft(), QPoint(0, 0));
        }
        QTest::qWait(300);
        return true;
    }
    // the window manager has answered every move and resize asked so far:
    // neither frame changed for 300 ms
    bool framesStill() {
        QRect window, sheetFrame;
        QElapsedTimer still;
        still.start();
        return waitUntil([&] {
            if (w().frameGeometry() != window || sheet().frameGeometry() != sheetFrame) {
                window = w().frameGeometry();
                sheetFrame = sheet().frameGeometry();
                still.restart();
            }
            return still.elapsed() >= 300;
        });
    }
    static bool windowManager() { return std::getenv("MOVELYN_SESSION_WM") != nullptr; }
    // from the window's centre to the sheet's, frames included
    QPoint sheetOffset() { return frameOf(sheet()).center() - frameOf(w()).center(); }

    bool stepQueued(const std::string& name) {
        return waitUntil([&] { return !steps.empty() && steps.back() == name; });
    }

    void loginBySheet(const Member& m = Member()) {
        services->partner().enqueue("Login", answer(movelyntest::loginReply(m)));
        ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
        sheet().usernameField->setText(QString::fromStdString(m.userName));
        sheet().passwordField->setText("right password");
        QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
    }

    void launchAndLogin(const Member& m = Member()) {
        make();
        d->applicationDidFinishLaunching();
        loginBySheet(m);
    }

    // Welcome, Sync Armband, found, both configurations; with askAssociated
    // the service answers the association query (naming owner when given).
    void toConfigurations(const std::string& subject, bool askAssociated, bool associated = false,
                          const std::optional<std::string>& owner = std::nullopt) {
        QTest::mouseClick(w().middleButton, Qt::LeftButton);
        ASSERT_TRUE(stepQueued("find"));
        d->syncFlow()->armbandFound();
        // one read at a time: the armband's after the subject's
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[1], "fetchSubjectConfig");
        if (askAssociated)
            services->partner().enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(associated, owner)));
        d->syncFlow()->gotSubjectConfig(qvp::Dict{{"QVSubject", subject}});
        ASSERT_EQ(steps.size(), 3u);
        EXPECT_EQ(steps[2], "fetchArmbandConfig");
        d->syncFlow()->gotArmbandConfig(
            qvp::Dict{{"QVSerialNumber", "4200117"}, {"QVBatteryChargedPct", std::uint32_t(87)}});
    }
    // ... of the member's own armband: the service names the member
    void toOwnArmband(const std::string& member = "member") { toConfigurations(member, true, true, member); }

    std::unique_ptr<movelyntest::MovelynServices> services;
    std::unique_ptr<MovelynAppDelegate> d;
    std::vector<std::string> steps;
    std::vector<qvp::Value> stepArguments;
    int terminations = 0;
};

TEST_F(WindowTest, LoginSheetOverAnEmptyWindowThenWelcome) {
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    EXPECT_EQ(sheet().windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet().parentWidget(), d->window());
    // centred over the window, wherever the window manager put the window
    // once both were on the screen
    ASSERT_TRUE(settledOnTheScreen());
    EXPECT_LE(sheetOffset().manhattanLength(), 4) << sheetOffset().x() << "," << sheetOffset().y();
    EXPECT_FALSE(sheet().messageField->isVisible());
    for (QWidget* e :
         std::initializer_list<QWidget*>{w().topField, w().middleField, w().bottomField, w().leftButton,
                                         w().middleButton, w().rightButton, w().progressIndicator, w().stateIcon})
        EXPECT_FALSE(e->isVisible()) << e->objectName().toStdString();
    EXPECT_EQ(w().windowTitle().toStdString(), "Movelyn");
    shot("01-login-sheet");

    loginBySheet();
    EXPECT_FALSE(sheet().isVisible());
    EXPECT_EQ(text(w().bottomField),
              "You are logged in as member.\n\nPlease ensure your movelyn is connected before proceeding.");
    EXPECT_EQ(text(w().middleField), "<hidden>");
    EXPECT_EQ(title(w().middleButton), "Sync Armband");
    EXPECT_EQ(title(w().leftButton), "<hidden>");
    EXPECT_EQ(title(w().rightButton), "<hidden>");
    EXPECT_TRUE(w().stateIcon->isVisible());
    EXPECT_EQ(w().stateIcon->pixmap().cacheKey(), Resources::imageNamed("plug_your_movelyn.png")->cacheKey());
    // the account the login reached is in the title
    EXPECT_EQ(w().windowTitle().toStdString(), "Movelyn \u2014 member");
    shot("02-welcome");
    auto reqs = services->partner().requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().operation, "Login");
    EXPECT_NE(reqs.back().body.find("right password"), std::string::npos);
}

TEST_F(WindowTest, AFailedLoginOpensTheSheetAgainWithWhatWasTyped) {
    make();
    qvp::LogCapture log;
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    services->partner().enqueue("Login", answer(movelyntest::faultReply("Invalid user name or password")));
    sheet().usernameField->setText("member");
    sheet().passwordField->setText("wrong");
    QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return services->partner().requests().size() == 1 && sheet().isVisible() && sheet().loginButton->isEnabled();
    }));
    EXPECT_EQ(sheet().usernameField->text().toStdString(), "member");
    EXPECT_EQ(sheet().passwordField->text().toStdString(), "wrong");
    EXPECT_FALSE(w().topField->isVisible());
    EXPECT_FALSE(log.contains("wrong"));
    shot("03-login-failed");
}

// Like a sheet, it stays over the middle of its window: when the window
// moves, and when a message makes it grow. Moved aside by the member, it
// stays where it was put. Each step waits for the window manager's answer
// (the display has the windows where the program does).
TEST_F(WindowTest, TheSheetStaysCentredOverItsWindow) {
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    ASSERT_TRUE(settledOnTheScreen());
    auto report = [&] {
        return "the sheet is at " + where(sheet().frameGeometry()) + " (on the display " +
               where(onTheDisplay(sheet())) + "; " + sizeHints(sheet()) + "), the window at " +
               where(w().frameGeometry()) + " (on the display " + where(onTheDisplay(w())) + ")";
    };
    const QPoint before = w().frameGeometry().topLeft();
    w().move(w().pos() + QPoint(160, 90));
    EXPECT_TRUE(waitUntil([&] {
        return w().frameGeometry().topLeft() != before && sheetOffset().manhattanLength() <= 4 && answered(w()) &&
               answered(sheet());
    })) << report();
    const int height = sheet().frameGeometry().height();
    sheet().setMessage("User name or password not accepted.\nQuendra says: Invalid user name or password");
    EXPECT_TRUE(waitUntil([&] {
        return sheet().frameGeometry().height() > height && sheetOffset().manhattanLength() <= 4 && answered(sheet());
    })) << report();
    const QPoint aside = sheet().pos() + QPoint(-120, 40);
    sheet().move(aside);
    ASSERT_TRUE(waitUntil([&] { return sheet().pos() == aside && answered(sheet()); })) << report();
    // and nothing brings it back
    QTest::qWait(300);
    EXPECT_EQ(sheet().pos(), aside) << report();
    shot("01-login-sheet-moved-aside");
}

// The sheet that opens again after a failed login, and one that grows with
// a long fault text, is centred over its window with its real size, as far
// as the screen's available area lets it, and never beyond that area (the
// runs at a scale of 2 on a small screen take QT_SCALE_FACTOR and the
// screen from their environment).
TEST_F(WindowTest, TheSheetStaysCentredAndOnTheScreenWhenItsTextGrows) {
    SessionFont font;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // centred over the window, then moved inside the area
    auto expected = [&] {
        QRect r(QPoint(0, 0), frameOf(sheet()).size());
        r.moveCenter(frameOf(w()).center());
        if (r.right() > area.right()) r.moveRight(area.right());
        if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
        if (r.left() < area.left()) r.moveLeft(area.left());
        if (r.top() < area.top()) r.moveTop(area.top());
        return r;
    };
    auto placed = [&] {
        const QRect e = expected();
        return (frameOf(sheet()).topLeft() - e.topLeft()).manhattanLength() <= 4;
    };
    std::string longText = "User name or password not accepted.\nQuendra says:";
    for (int i = 0; i < 12; ++i) longText += " The service is down for planned maintenance until the early morning.";
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    ASSERT_TRUE(settledOnTheScreen(false));
    const struct {
        const char* name;
        std::string fault;  // none: the text is set on the open sheet
    } cases[] = {
        {"a failed login", "Invalid user name or password"},
        {"a failed login with a long fault text", longText.substr(longText.find(':') + 2)},
        {"a long text on the open sheet", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QSize before = frameOf(sheet()).size();
        if (!c.fault.empty()) {
            services->partner().clearRequests();
            services->partner().enqueue("Login", answer(movelyntest::faultReply(c.fault)));
            sheet().usernameField->setText("member");
            sheet().passwordField->setText("wrong");
            QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
            ASSERT_TRUE(waitUntil([&] {
                return !services->partner().requests().empty() && sheet().isVisible() &&
                       sheet().loginButton->isEnabled();
            }));
        } else {
            sheet().setMessage(QString::fromStdString(longText + "\n" + longText));
        }
        // the window manager's answer to the sheet's new size and place
        EXPECT_TRUE(waitUntil([&] { return placed() && answered(sheet()) && answered(w()); }))
            << "the sheet is at " << where(frameOf(sheet())) << " (on the display " << where(onTheDisplay(sheet()))
            << "; " << sizeHints(sheet()) << "), not " << where(expected()) << ", over the window at "
            << where(frameOf(w())) << " on " << where(area) << "; it was " << before.width() << "x" << before.height();
        EXPECT_TRUE(area.contains(frameOf(sheet()))) << where(frameOf(sheet())) << " on " << where(area);
        auto* scroll = sheet().findChild<QScrollArea*>("loginMessageScroll");
        ASSERT_TRUE(scroll);
        for (QWidget* widget :
             std::initializer_list<QWidget*>{sheet().usernameField, sheet().passwordField, sheet().savePasswordCheck,
                                             sheet().loginButton, sheet().cancelButton, scroll})
            EXPECT_TRUE(sheet().rect().contains(QRect(widget->mapTo(&sheet(), QPoint(0, 0)), widget->size())))
                << widget->objectName().toStdString() << " at "
                << where(QRect(widget->mapTo(&sheet(), QPoint(0, 0)), widget->size())) << " in "
                << where(sheet().rect());
        // the whole failure line, or all of it by scrolling
        QLabel* line = sheet().messageField;
        EXPECT_TRUE(line->isVisible());
        EXPECT_GE(line->height(), line->heightForWidth(line->width()));
        EXPECT_TRUE(waitUntil([&] {
            return line->height() <= scroll->viewport()->height() || scroll->verticalScrollBar()->isVisible();
        })) << "the failure line is "
            << line->height() << " high in " << scroll->viewport()->height() << " bar max "
            << scroll->verticalScrollBar()->maximum() << " hidden " << scroll->verticalScrollBar()->isHidden()
            << " scroll " << where(scroll->geometry()) << " line " << where(line->geometry());
        shot(std::string("03-login-grown-") + std::to_string(&c - cases));
    }
}

// The sheet says why a login failed, keeps what was typed and opens again
// centred over the window.
TEST_F(WindowTest, AFailedLoginIsToldOnTheSheet) {
    qvtest::PartnerBehaviour refused = answer(movelyntest::faultReply("Invalid user name or password"));
    qvtest::PartnerBehaviour dropped;
    dropped.mode = qvtest::PartnerBehaviour::Mode::DropBeforeHead;
    qvtest::PartnerBehaviour unavailable;
    unavailable.status = 503;
    unavailable.contentType = "text/html";
    unavailable.body = "<html><body>Service Unavailable</body></html>";
    // a service that cannot serve the login says why; a long reason is cut
    // to three lines and a few words
    std::string longReason;
    for (int i = 0; i < 40; ++i) longReason += "maintenance ";
    std::string cutReason;
    for (int i = 0; i < 13; ++i) cutReason += (i ? " " : "") + std::string("maintenance");
    const struct {
        const char* name;
        qvtest::PartnerBehaviour reply;
        std::string message;
    } cases[] = {
        {"refused", refused, "User name or password not accepted.\nQuendra says: Invalid user name or password"},
        {"dropped", dropped, "Quendra could not be reached. Please check your internet connection and try again."},
        {"unavailable", unavailable, "Quendra is not available right now. Please try again later."},
        {"maintenance", answer(movelyntest::faultReply("The service is down for planned maintenance.", "s:Server")),
         "Quendra could not log you in: The service is down for planned maintenance."},
        {"a reason of many lines",
         answer(movelyntest::faultReply("Down for maintenance.\nWe move to new servers.\n\nBack at 18:00 UTC.\n"
                                        "Reference 0x5F3A.\nMore follows.",
                                        "s:Server")),
         "Quendra could not log you in: Down for maintenance.\nWe move to new servers.\nBack at 18:00 "
         "UTC.\u2026"},
        {"a long reason", answer(movelyntest::faultReply(longReason, "s:Server")),
         "Quendra could not log you in: " + cutReason + "\u2026"},
    };
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    w().move(200, 150);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services->partner().clearRequests();
        services->partner().enqueue("Login", c.reply);
        sheet().usernameField->setText("member");
        sheet().passwordField->setText(QString("typed-") + c.name);
        QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] {
            return !services->partner().requests().empty() && sheet().isVisible() && sheet().loginButton->isEnabled();
        }));
        EXPECT_EQ(sheet().messageField->text().toStdString(), c.message);
        EXPECT_TRUE(sheet().messageField->isVisible());
        // whole on the screen, with its buttons, and centred, once the
        // window manager has answered
        const QRect area = sheet().screen()->availableGeometry();
        EXPECT_TRUE(waitUntil([&] {
            return area.contains(frameOf(sheet())) && sheetOffset().manhattanLength() <= 4 && answered(sheet());
        })) << where(frameOf(sheet()))
            << " on " << where(area) << ", " << sheetOffset().x() << "," << sheetOffset().y()
            << " from the window's centre";
        EXPECT_EQ(sheet().usernameField->text().toStdString(), "member");
        EXPECT_EQ(sheet().passwordField->text().toStdString(), std::string("typed-") + c.name);
        EXPECT_FALSE(w().topField->isVisible());
        shot(std::string("03-login-") + c.name);
    }
    // a login that then works closes the sheet as always
    loginBySheet();
}

// The sheet's failure line keeps its contrast with the sheet's background
// on a light and on a dark palette, also when the palette changes while the
// sheet is open.
TEST_F(WindowTest, TheSheetsFailureLineIsReadableOnLightAndDarkPalettes) {
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    auto contrast = [&](const QColor& a, const QColor& b) {
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    const QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(0x20, 0x22, 0x26));
    dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2c, 0x30));
    dark.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Button, QColor(0x30, 0x32, 0x36));
    dark.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
    QPalette light = original;
    light.setColor(QPalette::Window, QColor(0xf6, 0xf6, 0xf6));
    light.setColor(QPalette::WindowText, Qt::black);
    struct RestorePalette {
        QPalette palette;
        ~RestorePalette() { QApplication::setPalette(palette); }
    } restore{original};

    services->partner().enqueue("Login", answer(movelyntest::faultReply("Invalid user name or password")));
    QApplication::setPalette(dark);
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    sheet().usernameField->setText("member");
    sheet().passwordField->setText("wrong");
    QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet().messageField->isVisible() && sheet().loginButton->isEnabled(); }));
    for (const auto& [name, palette] : {std::pair{"dark", dark}, std::pair{"light", light}, std::pair{"dark", dark}}) {
        SCOPED_TRACE(name);
        QApplication::setPalette(palette);
        QApplication::processEvents();
        const QColor text = sheet().messageField->palette().color(QPalette::WindowText);
        const QColor background = sheet().palette().color(QPalette::Window);
        EXPECT_GE(contrast(text, background), 4.5)
            << text.name().toStdString() << " on " << background.name().toStdString();
        // still a red
        EXPECT_GT(text.red(), text.green() + 60) << text.name().toStdString();
        shot(std::string("03-login-failed-") + name);
    }
}

// A saved login that cannot be tried because the service is down: the sheet
// offers it again, box on, and says why.
TEST_F(WindowTest, WithASavedLoginAndTheServiceDownTheSheetKeepsIt) {
    if (!std::getenv("MOVELYN_EXPECT_KEYRING")) GTEST_SKIP() << "no Secret Service in this session";
    ASSERT_EQ(SavedLogin::save("saved-member", "saved password"), SavedLogin::SaveResult::saved);
    qvtest::PartnerBehaviour dropped;
    dropped.mode = qvtest::PartnerBehaviour::Mode::DropBeforeHead;
    services->partner().enqueue("Login", dropped);
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible() && sheet().loginButton->isEnabled(); }));
    EXPECT_EQ(sheet().usernameField->text().toStdString(), "saved-member");
    EXPECT_TRUE(sheet().savePasswordCheck->isChecked());
    EXPECT_EQ(sheet().messageField->text().toStdString(),
              "Quendra could not be reached. Please check your internet connection and try again.");
    EXPECT_FALSE(sheet().saveNoteField->isVisible());
    shot("03-login-saved-service-down");
    // the saved login is still there for the next start
    std::optional<Login> saved = SavedLogin::load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->username, "saved-member");
}

// Ticking "Remember my login" where no Secret Service answers says so on
// the sheet, once; with one it says nothing.
TEST_F(WindowTest, RememberingTheLoginWithoutASecretServiceSaysSo) {
    const bool keyring = std::getenv("MOVELYN_EXPECT_KEYRING") != nullptr;
    make();
    qvp::LogCapture log;
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    EXPECT_FALSE(sheet().saveNoteField->isVisible());
    sheet().savePasswordCheck->click();
    ASSERT_TRUE(sheet().savePasswordCheck->isChecked());
    EXPECT_EQ(sheet().saveNoteField->isVisible(), !keyring);
    if (!keyring) {
        EXPECT_NE(sheet().saveNoteField->text().toStdString().find("cannot be saved on this computer"),
                  std::string::npos);
        shot("03-login-no-keyring");
    }
    // off and on again: the same one note, the service asked only once
    sheet().savePasswordCheck->click();
    EXPECT_FALSE(sheet().saveNoteField->isVisible());
    sheet().savePasswordCheck->click();
    EXPECT_EQ(sheet().saveNoteField->isVisible(), !keyring);
    std::size_t asked = 0;
    for (const auto& r : log.records())
        asked += r.text.find("no Secret Service to save the login in") != std::string::npos;
    EXPECT_EQ(asked, keyring ? 0u : 1u);
}

TEST_F(WindowTest, CancellingTheSheetLeavesTheWindowEmpty) {
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    QTest::mouseClick(sheet().cancelButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !sheet().isVisible(); }));
    QTest::qWait(100);
    EXPECT_FALSE(w().topField->isVisible());
    EXPECT_FALSE(w().middleButton->isVisible());
    EXPECT_TRUE(services->partner().requests().empty());
    EXPECT_EQ(terminations, 0);
}

TEST_F(WindowTest, TheSavedLoginLogsInAtTheNextStart) {
    if (!std::getenv("MOVELYN_EXPECT_KEYRING")) GTEST_SKIP() << "no Secret Service in this session";
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    sheet().savePasswordCheck->setChecked(true);
    loginBySheet();
    auto saved = SavedLogin::load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->username, "member");
    EXPECT_EQ(saved->password, "right password");
    d->applicationWillTerminate();
    d.reset();

    services->partner().enqueue("Login", answer(movelyntest::loginReply(Member())));
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
    EXPECT_FALSE(sheet().isVisible());
    // turning the box off forgets the login at once
    sheet().savePasswordCheck->setChecked(false);
    d->loginWindowSavePassPressed();
    EXPECT_FALSE(SavedLogin::load());
}

TEST_F(WindowTest, ATokenURLLogsInWithTheTokenExactlyAndNeverLogsIt) {
    qvp::LogCapture log;
    services->partner().enqueue("GetUserInfo",
                                answer(movelyntest::getUserInfoReply(Member()), std::chrono::milliseconds(300)));
    make();
    d->handleGetURLEvent("x-quendra-movelyn://AbC0123xYz/noWrite/noClear");
    EXPECT_EQ(d->tokenFromWeb(), std::optional<std::string>("AbC0123xYz"));
    EXPECT_TRUE(d->noWrite());
    EXPECT_TRUE(d->noClear());
    QTimer::singleShot(150, [&] {
        EXPECT_EQ(text(w().middleField), "Connecting to Quendra...");
        EXPECT_TRUE(w().stateIcon->isVisible());
        shot("04-connecting");
    });
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
    EXPECT_FALSE(sheet().isVisible());
    EXPECT_EQ(w().windowTitle().toStdString(), "Movelyn \u2014 member");
    auto reqs = services->partner().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].operation, "GetUserInfo");
    EXPECT_NE(reqs[0].body.find(">AbC0123xYz<"), std::string::npos);
    EXPECT_TRUE(log.contains("DEBUG MODE: set the noWrite flag"));
    EXPECT_TRUE(log.contains("DEBUG MODE: set the noClear flag"));
    EXPECT_FALSE(log.contains("AbC0123xYz"));
    EXPECT_FALSE(log.contains("Sess-Tok3n"));
}

// The sheet says why the link logged no one in, and the log says what the
// service said of it.
TEST_F(WindowTest, AFailedTokenLoginFallsBackToTheSheet) {
    qvtest::PartnerBehaviour unavailable;
    unavailable.status = 503;
    unavailable.contentType = "text/html";
    unavailable.body = "<html><body>Service Unavailable</body></html>";
    const struct {
        const char* name;
        qvtest::PartnerBehaviour reply;
        const char* message;
        const char* logged;  // in the connection error's line
    } cases[] = {
        {"expired", answer(movelyntest::faultReply("Token expired")), kLinkExpiredText,
         "faultstring = \"Token expired\";"},
        {"unavailable", unavailable, kLoginNotAvailableText, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvp::LogCapture log;
        services->partner().enqueue("GetUserInfo", c.reply);
        make();
        d->handleGetURLEvent("x-quendra-movelyn://Exp1red-T0k");
        d->applicationDidFinishLaunching();
        ASSERT_TRUE(waitUntil([&] { return sheet().isVisible() && sheet().loginButton->isEnabled(); }));
        EXPECT_EQ(sheet().messageField->text().toStdString(), c.message);
        EXPECT_TRUE(sheet().messageField->isVisible());
        std::string line;
        for (const qvp::LogRecord& r : log.records())
            if (r.text.rfind("Quendra connection error: ", 0) == 0) line = r.text;
        EXPECT_NE(line.find(c.logged), std::string::npos) << line;
        EXPECT_FALSE(log.contains("Exp1red-T0k"));
        shot(std::string("04-link-") + c.name);
        d->applicationWillTerminate();
        d.reset();
    }
}

// Other schemes change nothing, nor flags in another letter case; the
// scheme itself has no letter case.
TEST_F(WindowTest, URLsOfOtherSchemesOrFlagsInOtherCaseChangeNothing) {
    make();
    for (const char* u :
         {"https://AbC/noWrite", "x-quendra-movelynx://AbC/noWrite", "x-quendra-movelyn://T/NOWRITE/noclear"})
        d->handleGetURLEvent(u);
    EXPECT_FALSE(d->noWrite());
    EXPECT_FALSE(d->noClear());
    EXPECT_EQ(d->tokenFromWeb(), std::optional<std::string>("T"));
    d->handleGetURLEvent("X-QUENDRA-MOVELYN://Upp3r/noWrite");
    EXPECT_TRUE(d->noWrite());
    EXPECT_EQ(d->tokenFromWeb(), std::optional<std::string>("Upp3r"));
}

// A link without "//" carries its token in the path: the log line shows
// only the flags.
TEST_F(WindowTest, ALinkWithoutAHostKeepsItsTokenOutOfTheLog) {
    make();
    qvp::LogCapture log;
    d->handleGetURLEvent("x-quendra-movelyn:WebTok3n");
    d->handleGetURLEvent("X-Quendra-Movelyn:WebTok3n/noClear");
    EXPECT_TRUE(log.contains("Opening URL: x-quendra-movelyn ***"));
    EXPECT_TRUE(log.contains("Opening URL: X-Quendra-Movelyn ***/noClear"));
    EXPECT_TRUE(d->noClear());
    EXPECT_FALSE(log.contains("WebTok3n"));
}

TEST_F(WindowTest, ALinkCannotForgeALogLine) {
    make();
    qvp::LogCapture log;
    d->handleGetURLEvent("x-quendra-movelyn://T/%0d%0aMovelyn: FAKE-LINE/x%1b[31mRED");
    std::vector<std::string> opened;
    for (const qvp::LogRecord& r : log.records()) {
        if (r.text.rfind("Opening URL: ", 0) == 0) opened.push_back(r.text);
        if (r.text.find("FAKE-LINE") != std::string::npos) {
            EXPECT_EQ(r.text.find_first_of("\r\n\x1b"), std::string::npos) << r.text;
        }
    }
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "Opening URL: x-quendra-movelyn /\\r\\nMovelyn: FAKE-LINE/x\\x1b[31mRED");

    // a token with a NUL is no link: logged as such, nothing taken
    log.clear();
    d->handleGetURLEvent("x-quendra-movelyn://T%00x/noWrite");
    EXPECT_TRUE(log.contains("Opening URL: (not a URL)"));
    EXPECT_EQ(d->tokenFromWeb(), std::optional<std::string>("T"));
    EXPECT_FALSE(d->noWrite());
}

// A link that comes while the sheet is open logs in with its token, as at
// a start; once a member is logged in, a link logs no one in.
TEST_F(WindowTest, ALinkWhileTheSheetIsOpenLogsInWithItsToken) {
    qvp::LogCapture log;
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    services->partner().enqueue("GetUserInfo", answer(movelyntest::getUserInfoReply(Member())));
    d->handleGetURLEvent("x-quendra-movelyn://L4te-T0k/noClear");
    ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
    EXPECT_FALSE(sheet().isVisible());
    EXPECT_TRUE(d->noClear());
    auto reqs = services->partner().requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].operation, "GetUserInfo");
    EXPECT_NE(reqs[0].body.find(">L4te-T0k<"), std::string::npos);
    EXPECT_TRUE(log.contains("a link while no one is logged in: logging in with its token"));

    d->handleGetURLEvent("x-quendra-movelyn://An0ther-T0k/noWrite");
    QTest::qWait(300);
    EXPECT_EQ(services->partner().requests().size(), 1u);
    EXPECT_EQ(text(w().topField), "Welcome!");
    EXPECT_TRUE(d->noWrite());
    EXPECT_EQ(d->tokenFromWeb(), std::optional<std::string>("An0ther-T0k"));
    EXPECT_TRUE(
        log.contains("a link while a member is logged in: its token logs no one in now; the saved login is kept"));
    EXPECT_FALSE(log.contains("L4te-T0k"));
    EXPECT_FALSE(log.contains("An0ther-T0k"));
}

// A link that comes while a login from the sheet is under way: the link's
// login follows once that one has failed.
TEST_F(WindowTest, ALinkDuringALoginAttemptLogsInOnceTheAttemptFailed) {
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    services->partner().enqueue("Login",
                                answer(movelyntest::faultReply("wrong password"), std::chrono::milliseconds(500)));
    services->partner().enqueue("GetUserInfo", answer(movelyntest::getUserInfoReply(Member())));
    sheet().usernameField->setText("member");
    sheet().passwordField->setText("wrong password");
    QTimer::singleShot(100, [&] { d->handleGetURLEvent("x-quendra-movelyn://Dur1ng-T0k"); });
    QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
    EXPECT_FALSE(sheet().isVisible());
    auto reqs = services->partner().requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].operation, "Login");
    EXPECT_EQ(reqs[1].operation, "GetUserInfo");
    EXPECT_NE(reqs[1].body.find(">Dur1ng-T0k<"), std::string::npos);
}

// A link keeps the saved login unless its token logs in another account;
// one whose token logs no one in leaves it saved, but it is not tried in
// the link's place. At a start, and handed over to the open sheet.
TEST_F(WindowTest, ALinkKeepsTheSavedLoginUnlessItLogsInAnotherAccount) {
    if (!std::getenv("MOVELYN_EXPECT_KEYRING")) GTEST_SKIP() << "no Secret Service in this session";
    const struct Case {
        const char* what;
        const char* saved;
        std::optional<std::string> account;  // none: the token logs no one in
        bool handedOver;                     // the link comes to the open sheet
        bool kept;
        const char* line;
    } cases[] = {
        {"the saved login's own account", "member", "member", false, true,
         "the link logged in the account of the saved login: the saved login is kept"},
        {"another account", "saved-member", "member", false, false,
         "the link logged in another account than the saved login's: the saved login is forgotten"},
        {"another account, handed over", "saved-member", "member", true, false,
         "the link logged in another account than the saved login's: the saved login is forgotten"},
        {"a token that logs no one in", "saved-member", std::nullopt, false, true,
         "the link's token logged no one in: the saved login is kept, but not used in the link's place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SavedLogin::save(c.saved, "saved password"), SavedLogin::SaveResult::saved);
        qvp::LogCapture log;
        const std::size_t before = services->partnerOperations().size();
        std::vector<std::string> expected;
        if (c.handedOver) {
            // the saved login is tried at the start and refused
            services->partner().enqueue("Login", answer(movelyntest::faultReply("wrong password")));
            expected.push_back("Login");
        }
        services->partner().enqueue("GetUserInfo",
                                    answer(c.account ? movelyntest::getUserInfoReply(Member{.userName = *c.account})
                                                     : movelyntest::faultReply("token expired")));
        expected.push_back("GetUserInfo");
        make();
        if (!c.handedOver) d->handleGetURLEvent("x-quendra-movelyn://S4ved-T0k");
        d->applicationDidFinishLaunching();
        if (c.handedOver) {
            ASSERT_TRUE(waitUntil([&] { return sheet().isVisible() && sheet().loginButton->isEnabled(); }));
            d->handleGetURLEvent("x-quendra-movelyn://S4ved-T0k");
        }
        if (c.account)
            ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
        else
            ASSERT_TRUE(waitUntil([&] { return sheet().isVisible() && sheet().loginButton->isEnabled(); }));
        std::vector<std::string> operations = services->partnerOperations();
        operations.erase(operations.begin(), operations.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(operations, expected) << "the saved login is tried only where no link came";
        std::optional<Login> saved = SavedLogin::load();
        EXPECT_EQ(saved.has_value(), c.kept);
        if (saved) {
            EXPECT_EQ(saved->username, c.saved);
        }
        EXPECT_TRUE(log.contains(c.line));
        d->applicationWillTerminate();
        d.reset();
        SavedLogin::forget();
    }
}

// The login saved at the sheet keeps the account's user id: a link of the
// same account keeps it, though what the member typed ("Member") is not the
// record's user name ("member"). A login saved before the id was kept
// gets it at its next login.
TEST_F(WindowTest, TheMembersOwnLinkKeepsTheLoginSavedUnderAnotherName) {
    if (!std::getenv("MOVELYN_EXPECT_KEYRING")) GTEST_SKIP() << "no Secret Service in this session";
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    sheet().savePasswordCheck->click();
    services->partner().enqueue("Login", answer(movelyntest::loginReply(Member{.userName = "member"})));
    sheet().usernameField->setText("Member");
    sheet().passwordField->setText("right password");
    QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
    EXPECT_EQ(text(w().bottomField),
              "You are logged in as member.\n\nPlease ensure your movelyn is connected before proceeding.");
    ASSERT_TRUE(SavedLogin::load());
    EXPECT_EQ(SavedLogin::load()->username, "Member");
    EXPECT_EQ(SavedLogin::userId(), std::optional<std::string>("member"));
    d->applicationWillTerminate();
    d.reset();

    for (const bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "handed over to the open sheet" : "at the start");
        qvp::LogCapture log;
        if (handedOver) {
            // the saved login is refused at the start, and the sheet opens
            services->partner().enqueue("Login", answer(movelyntest::faultReply("wrong password")));
        }
        services->partner().enqueue("GetUserInfo", answer(movelyntest::getUserInfoReply(Member{.userName = "member"})));
        make();
        if (!handedOver) d->handleGetURLEvent("x-quendra-movelyn://0wn-T0k");
        d->applicationDidFinishLaunching();
        if (handedOver) {
            ASSERT_TRUE(waitUntil([&] { return sheet().isVisible() && sheet().loginButton->isEnabled(); }));
            d->handleGetURLEvent("x-quendra-movelyn://0wn-T0k");
        }
        ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
        EXPECT_TRUE(log.contains("the link logged in the account of the saved login: the saved login is kept"));
        std::optional<Login> saved = SavedLogin::load();
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->username, "Member");
        d->applicationWillTerminate();
        d.reset();
    }

    // saved without the id: its next login keeps it
    ASSERT_EQ(SavedLogin::save("Member", "right password"), SavedLogin::SaveResult::saved);
    EXPECT_FALSE(SavedLogin::userId());
    services->partner().enqueue("Login", answer(movelyntest::loginReply(Member{.userName = "member"})));
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
    EXPECT_EQ(SavedLogin::userId(), std::optional<std::string>("member"));
}

// With the keyring locked, the saved password is not read (nor the keyring
// asked to unlock): the sheet offers the saved name and says why; ticking
// the box says the login cannot be saved now, and a login with it ticked
// is told on the welcome screen that it was not saved.
TEST_F(WindowTest, WithTheKeyringLockedTheSheetKeepsTheSavedNameAndSaysWhy) {
    if (!std::getenv("MOVELYN_EXPECT_KEYRING")) GTEST_SKIP() << "no Secret Service in this session";
    ASSERT_EQ(SavedLogin::save("saved-member", "saved password", "member"), SavedLogin::SaveResult::saved);
    movelyntest::LockedKeyring locked;
    ASSERT_EQ(locked.failure(), "");
    qvp::LogCapture log;
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible() && sheet().loginButton->isEnabled(); }));
    EXPECT_EQ(sheet().usernameField->text().toStdString(), "saved-member");
    EXPECT_TRUE(sheet().savePasswordCheck->isChecked());
    EXPECT_TRUE(sheet().saveNoteField->isVisible());
    EXPECT_EQ(sheet().saveNoteField->text().toStdString(), kKeyringLockedReadText);
    EXPECT_FALSE(sheet().messageField->isVisible());
    EXPECT_TRUE(services->partner().requests().empty()) << "a login without the saved password";
    EXPECT_TRUE(log.contains("the keyring is locked: the saved password could not be read"));
    shot("03-login-keyring-locked");

    // off (the saved login goes, its password once the keyring opens) and on
    // again
    sheet().savePasswordCheck->click();
    EXPECT_TRUE(sheet().saveNoteField->isVisible());
    EXPECT_EQ(sheet().saveNoteField->text().toStdString(), kForgottenLockedText);
    sheet().savePasswordCheck->click();
    EXPECT_TRUE(sheet().saveNoteField->isVisible());
    EXPECT_EQ(sheet().saveNoteField->text().toStdString(), kKeyringLockedSaveText);
    shot("03-login-keyring-locked-remember");

    services->partner().enqueue("Login", answer(movelyntest::loginReply(Member())));
    sheet().passwordField->setText("right password");
    QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!"; }));
    EXPECT_EQ(
        text(w().bottomField),
        std::string("You are logged in as member.\n\nPlease ensure your movelyn is connected before proceeding.\n\n") +
            kLoginNotSavedLockedText);
    EXPECT_TRUE(log.contains("the keyring is locked: the password is not stored; the login is not saved"));
    EXPECT_TRUE(movelyntest::LockedKeyring::isLocked()) << "something unlocked the keyring";
    shot("02-welcome-login-not-saved");
    ASSERT_EQ(locked.unlock(), "");
    EXPECT_FALSE(SavedLogin::load());
}

// Under a window manager of the desktop standards that keeps programs from
// taking the focus: another program's window has it, with the member's last
// input; a hand-over brings the window (with its sheet) forward, with the
// launcher's startup id (whose launch it marks as ended) or without one.
TEST_F(WindowTest, AHandOverBringsTheWindowForwardOverTheOneTheMemberUsed) {
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    {
        OtherProgram display;
        if (!windowManager() || !display.windowManagerActivates())
            GTEST_SKIP() << "no window manager that follows the desktop standards' active window";
    }
    ASSERT_TRUE(settledOnTheScreen());
    for (const bool startupId : {true, false}) {
        SCOPED_TRACE(startupId ? "with the launcher's startup id" : "without one");
        OtherProgram browser;
        ASSERT_TRUE(browser.use()) << "the other window did not get the focus";
        // past the window manager's grace for the member's last input
        QTest::qWait(600);
        std::string id;
        if (startupId) id = "movelyn-test-launch_TIME" + std::to_string(browser.now());
        raiseAndActivate(w(), startupId ? "DESKTOP_STARTUP_ID=" + id : std::string());
        EXPECT_TRUE(waitUntil([&] {
            const xcb_window_t active = browser.activeWindow();
            return active == w().winId() || active == sheet().winId();
        })) << "the active window is "
            << browser.activeWindow();
        if (startupId) {
            EXPECT_TRUE(waitUntil([&] {
                std::vector<std::string> sent = browser.startupMessages();
                return std::find(sent.begin(), sent.end(), "remove: ID=\"" + id + "\"") != sent.end();
            }));
        }
    }
}

// A hand-over whose link logs in at the open sheet: the sheet closes, and
// the window stays in front of the one the member used (the window manager
// gave the focus to the sheet, and takes it elsewhere when the sheet goes).
// Also when the link's token logs no one in and the sheet opens again.
TEST_F(WindowTest, AHandedOverLinkThatLogsInAtTheSheetLeavesTheWindowInFront) {
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    {
        OtherProgram display;
        if (!windowManager() || !display.windowManagerActivates())
            GTEST_SKIP() << "no window manager that follows the desktop standards' active window";
    }
    ASSERT_TRUE(settledOnTheScreen());
    for (const bool logsIn : {false, true}) {
        SCOPED_TRACE(logsIn ? "the link logs in" : "the link's token logs no one in");
        OtherProgram browser;
        ASSERT_TRUE(browser.use()) << "the other window did not get the focus";
        // past the window manager's grace for the member's last input
        QTest::qWait(600);
        services->partner().enqueue("GetUserInfo", answer(logsIn ? movelyntest::getUserInfoReply(Member())
                                                                 : movelyntest::faultReply("Token expired")));
        const std::string id = "movelyn-test-launch_TIME" + std::to_string(browser.now());
        // as the instance channel hands it over: the activation, then the link
        d->activateWindow("DESKTOP_STARTUP_ID=" + id);
        d->handleGetURLEvent("x-quendra-movelyn://H4nd-T0k");
        if (logsIn)
            ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Welcome!" && !sheet().isVisible(); }));
        else
            ASSERT_TRUE(waitUntil([&] {
                const std::vector<std::string> operations = services->partnerOperations();
                return !operations.empty() && operations.back() == "GetUserInfo" && sheet().isVisible() &&
                       sheet().loginButton->isEnabled();
            }));
        const xcb_window_t front = logsIn ? w().winId() : sheet().winId();
        EXPECT_TRUE(waitUntil([&] { return browser.activeWindow() == front; }))
            << "the active window is " << browser.activeWindow() << ", not " << front << " (window " << w().winId()
            << ", sheet " << sheet().winId() << ")";
    }
}

TEST_F(WindowTest, EveryScreenOfAWholeSynchronisationWithAFirmwareUpgrade) {
    launchAndLogin();
    QTest::mouseClick(w().middleButton, Qt::LeftButton);
    ASSERT_TRUE(stepQueued("find"));
    EXPECT_EQ(text(w().topField), "Scanning...");
    EXPECT_EQ(w().stateIcon->pixmap().cacheKey(), Resources::imageNamed("radar1.png")->cacheKey());
    ASSERT_TRUE(d->radarAnimationTimer());
    shot("05-scanning");

    d->syncFlow()->armbandNotFound();
    EXPECT_EQ(text(w().topField), "Armband not found");
    EXPECT_EQ(text(w().bottomField), "Please check that the movelyn is connected to your Mac and try again.");
    EXPECT_EQ(title(w().leftButton), "Quit");
    EXPECT_EQ(title(w().rightButton), "Try Again");
    EXPECT_EQ(title(w().middleButton), "<hidden>");
    EXPECT_EQ(w().stateIcon->pixmap().cacheKey(), Resources::imageNamed("Warning.png")->cacheKey());
    EXPECT_FALSE(d->radarAnimationTimer());
    shot("06-not-found");
    QTest::mouseClick(w().rightButton, Qt::LeftButton);
    ASSERT_TRUE(stepQueued("find"));
    EXPECT_EQ(steps.size(), 2u);

    d->syncFlow()->armbandFound();
    EXPECT_EQ(text(w().topField), "Armband found");
    EXPECT_EQ(text(w().bottomField), "Connecting...");
    shot("07-found");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[2], "fetchSubjectConfig");
    services->partner().enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(false)));
    d->syncFlow()->gotSubjectConfig(qvp::Dict{{"QVSubject", "someone else"}});
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[3], "fetchArmbandConfig");
    EXPECT_TRUE(services->partner().requests().size() == 1);  // only the login so far
    d->syncFlow()->gotArmbandConfig(
        qvp::Dict{{"QVSerialNumber", "4200117"}, {"QVBatteryChargedPct", std::uint32_t(87)}});
    EXPECT_EQ(text(w().topField), "Would you like to associate this armband with the account member?");
    EXPECT_EQ(text(w().bottomField), "<hidden>");
    EXPECT_EQ(title(w().leftButton), "Yes");
    EXPECT_EQ(title(w().rightButton), "No");
    EXPECT_EQ(w().stateIcon->pixmap().cacheKey(), Resources::imageNamed("Info.png")->cacheKey());
    EXPECT_NE(services->partner().requests().back().body.find("4200117"), std::string::npos);
    shot("08-associate-question");

    services->partner().enqueue("Associate", answer(movelyntest::associateReply(true)));
    QTest::mouseClick(w().leftButton, Qt::LeftButton);
    ASSERT_TRUE(stepQueued("updateUserInfo"));
    EXPECT_EQ(services->partner().requests().back().operation, "Associate");
    EXPECT_EQ(text(w().middleField), "Updating user information...");
    EXPECT_EQ(text(w().topField), "<hidden>");
    EXPECT_EQ(stepArguments.back().asDict().get("QVSubject").asString(), "member");
    shot("09-updating-user");

    d->syncFlow()->userInfoDidUpdate();
    ASSERT_TRUE(stepQueued("updateDisplay"));
    EXPECT_EQ(text(w().middleField), "Updating display information...");
    d->syncFlow()->displayDidUpdate();
    ASSERT_TRUE(stepQueued("updateReminders"));
    EXPECT_EQ(text(w().middleField), "Updating reminders...");
    EXPECT_EQ(stepArguments.back().asArray().size(), 4u);
    d->syncFlow()->remindersDidUpdate();
    ASSERT_TRUE(stepQueued("fetchArmbandData"));
    EXPECT_EQ(text(w().middleField), "Retrieving sensor data...");
    EXPECT_FALSE(w().progressIndicator->isVisible());
    d->updatePercentDone(40.0);
    EXPECT_TRUE(w().progressIndicator->isVisible());
    EXPECT_EQ(w().progressIndicator->value() * 100 / w().progressIndicator->maximum(), 40);
    shot("10-retrieving");
    // the read is done, the step is not (the data goes to the processing
    // service): the bar shows it as busy rather than full
    d->updatePercentDone(100.0);
    EXPECT_TRUE(w().progressIndicator->isVisible());
    EXPECT_EQ(w().progressIndicator->minimum(), 0);
    EXPECT_EQ(w().progressIndicator->maximum(), 0);
    shot("10-retrieving-processed");

    // the upload waits for its reply: the screen says so, the radar turns,
    // nothing can be pressed
    services->partner().enqueue("UploadData", answer(movelyntest::uploadDataReply(), std::chrono::milliseconds(1300)));
    // counted in ticks: the frame index comes round again after four
    ASSERT_TRUE(d->radarAnimationTimer());
    int radarTicks = 0;
    const QMetaObject::Connection ticking =
        QObject::connect(d->radarAnimationTimer(), &QTimer::timeout, [&] { ++radarTicks; });
    bool sawUpload = false;
    // looked at once the stand-in has the request, while its answer waits
    QTimer during;
    during.setInterval(10);
    QObject::connect(&during, &QTimer::timeout, [&] {
        const std::vector<std::string> operations = services->partnerOperations();
        if (operations.empty() || operations.back() != "UploadData") return;
        during.stop();
        sawUpload = text(w().middleField) == "Uploading sensor data..." && !w().progressIndicator->isVisible() &&
                    !w().resetArmbandMenuAction->isEnabled() && d->callRunning();
        shot("11-uploading");
    });
    during.start();
    d->syncFlow()->gotArmbandData(dataResult());
    QObject::disconnect(ticking);
    EXPECT_TRUE(sawUpload);
    EXPECT_GT(radarTicks, 0);
    ASSERT_TRUE(stepQueued("clearData"));
    EXPECT_EQ(services->partner().requests().back().operation, "UploadData");
    EXPECT_EQ(text(w().middleField), "Removing old data...");
    shot("12-removing");

    d->syncFlow()->dataDidClear();
    ASSERT_TRUE(stepQueued("upgradeFirmware"));
    EXPECT_EQ(text(w().middleField), "Checking for firmware upgrade...");
    shot("13-checking-firmware");
    d->syncFlow()->firmwareWillUpgrade();
    EXPECT_EQ(text(w().middleField), "Upgrading firmware ...");
    EXPECT_EQ(text(w().bottomField), "Do NOT disconnect your movelyn or turn off your Mac!");
    d->updatePercentDone(55.5);
    EXPECT_TRUE(w().progressIndicator->isVisible());
    shot("14-upgrading");
    d->syncFlow()->firmwareUpgraded();
    // after an upgrade the clock is not set
    EXPECT_EQ(steps.back(), "upgradeFirmware");
    EXPECT_EQ(text(w().topField),
              "Upload was successful!\n\nTo view the data you have uploaded, please remember to refresh your browser "
              "when you return to it.");
    EXPECT_EQ(text(w().bottomField), "Battery charge 87%\nThank you for using Quendra movelyn.");
    EXPECT_EQ(title(w().middleButton), "Quit");
    EXPECT_FALSE(w().progressIndicator->isVisible());
    EXPECT_EQ(w().stateIcon->pixmap().cacheKey(), Resources::imageNamed("refresh_icon.png")->cacheKey());
    shot("15-success");
    QTest::mouseClick(w().middleButton, Qt::LeftButton);
    EXPECT_EQ(terminations, 1);
}

TEST_F(WindowTest, UpToDateFirmwareSetsTheClock) {
    launchAndLogin();
    toOwnArmband();
    ASSERT_TRUE(stepQueued("updateUserInfo"));
    d->syncFlow()->userInfoDidUpdate();
    d->syncFlow()->displayDidUpdate();
    d->syncFlow()->remindersDidUpdate();
    services->partner().enqueue("UploadData", answer(movelyntest::uploadDataReply()));
    d->syncFlow()->gotArmbandData(dataResult());
    d->syncFlow()->dataDidClear();
    d->syncFlow()->firmwareUpgradeNotNeeded();
    ASSERT_TRUE(stepQueued("setClock"));
    EXPECT_EQ(text(w().middleField), "Setting armband clock...");
    shot("16-setting-clock");
    d->syncFlow()->didSetClock();
    EXPECT_EQ(text(w().bottomField), "Battery charge 87%\nThank you for using Quendra movelyn.");
}

// The service decides whose armband it is at every sync, whatever the armband
// keeps: the member's own id there is no proof (another account may map to the
// same text, or a take-over cut off after Associate left the old owner's id
// on the armband), and an answer without its boolean is no answer.
TEST_F(WindowTest, TheServiceDecidesWhoseArmbandItIsEveryTime) {
    const std::string notAssociated = "Would you like to associate this armband with the account member?";
    const std::string elsewhere = "This armband is already associated with another account.";
    const std::string kDc = QV_PARTNER_DATACONTRACT_NAMESPACE;
    const std::string kNs = QV_PARTNER_SERVICE_NAMESPACE;
    auto reply = [&](const std::string& inner) {
        return movelyntest::envelope("<IsAssociatedResponse xmlns=\"" + kNs + "\"><IsAssociatedResult xmlns:a=\"" +
                                     kDc + "\">" + inner + "</IsAssociatedResult></IsAssociatedResponse>");
    };
    const struct {
        const char* name;
        std::string reply;
        std::string top;  // empty: straight on to the settings
    } cases[] = {
        {"the service names the member", movelyntest::isAssociatedReply(true, std::string("member")), ""},
        // the take-over by "newowner" was cut off after Associate: the armband still says "member"
        {"the service names another account", movelyntest::isAssociatedReply(true, std::string("newowner")), elsewhere},
        {"associated, naming no one", movelyntest::isAssociatedReply(true), elsewhere},
        {"not associated", movelyntest::isAssociatedReply(false), notAssociated},
        {"no boolean", reply(""), "Quendra webservice error!"},
        {"a name and no boolean", reply("<a:UserName>member</a:UserName>"), "Quendra webservice error!"},
        {"no result", movelyntest::envelope("<IsAssociatedResponse xmlns=\"" + kNs + "\"></IsAssociatedResponse>"),
         "Quendra webservice error!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launchAndLogin();
        services->partner().clearRequests();
        services->partner().enqueue("IsAssociated", answer(c.reply));
        toConfigurations("member", false);
        EXPECT_EQ(services->partnerOperations(), std::vector<std::string>{"IsAssociated"});
        if (c.top.empty()) {
            EXPECT_TRUE(stepQueued("updateUserInfo"));
        } else {
            EXPECT_EQ(text(w().topField), c.top);
            // nothing of the armband was written, read or cleared past its configurations
            EXPECT_EQ(steps.size(), 3u);
        }
        d->applicationWillTerminate();
        d.reset();
        steps.clear();
        stepArguments.clear();
    }
}

// An armband whose subject is only the member's id in the armband's own form
// (cut to 24 characters) may be another member's: the service is asked, and
// only its naming the member's account goes on without a question.
TEST_F(WindowTest, AnArmbandThatOnlyLooksLikeTheMembersIsAskedAbout) {
    const std::string member = "alexandra.konstantinopoulos@example.org";
    const struct {
        const char* name;
        std::string reply;
        const char* top;  // the question, none: straight on to the settings
    } cases[] = {
        {"the member's own", movelyntest::isAssociatedReply(true, member), nullptr},
        {"another account of the same form",
         movelyntest::isAssociatedReply(true, std::string("alexandra.konstantinopoulou@example.org")),
         "This armband is already associated with another account."},
        {"associated, with no name", movelyntest::isAssociatedReply(true),
         "This armband is already associated with another account."},
        {"not associated", movelyntest::isAssociatedReply(false),
         "Would you like to associate this armband with the account alexandra.konstantinopoulos@example.org?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Member m;
        m.userName = member;
        launchAndLogin(m);
        services->partner().clearRequests();
        services->partner().enqueue("IsAssociated", answer(c.reply));
        toConfigurations("alexandra.konstantinopou", false);
        auto ops = services->partnerOperations();
        EXPECT_EQ(ops, std::vector<std::string>{"IsAssociated"});
        if (c.top) {
            EXPECT_EQ(text(w().topField), c.top);
            EXPECT_EQ(title(w().leftButton), "Yes");
            EXPECT_EQ(title(w().rightButton), "No");
            // nothing of the armband was written, read or cleared past its configurations
            EXPECT_EQ(steps.size(), 3u);
        } else {
            EXPECT_TRUE(stepQueued("updateUserInfo"));
            EXPECT_EQ(stepArguments.back().asDict().get("QVSubject").asString(), member);
        }
        d->applicationWillTerminate();
        d.reset();
        steps.clear();
        stepArguments.clear();
    }
}

TEST_F(WindowTest, AnArmbandOfAnotherAccountWarnsAndNoQuits) {
    launchAndLogin();
    toConfigurations("another", true, true);
    ASSERT_TRUE(
        waitUntil([&] { return text(w().topField) == "This armband is already associated with another account."; }));
    // the account is named: on a shared computer it may not be the one who answers
    EXPECT_EQ(text(w().bottomField), "Would you like to associate it with the account member now?");
    EXPECT_EQ(w().stateIcon->pixmap().cacheKey(), Resources::imageNamed("Warning.png")->cacheKey());
    shot("17-associated-elsewhere");
    QTest::mouseClick(w().rightButton, Qt::LeftButton);
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(steps.size(), 3u);
}

TEST_F(WindowTest, NoAnswerToTheAssociationQueryIsAWebServiceError) {
    launchAndLogin();
    services->partner().enqueue("IsAssociated", answer(movelyntest::faultReply("database down")));
    toConfigurations("another", false);
    EXPECT_EQ(text(w().topField), "Quendra webservice error!");
    EXPECT_EQ(text(w().bottomField), supportText());
    EXPECT_EQ(title(w().middleButton), "Quit");
    EXPECT_EQ(w().stateIcon->pixmap().cacheKey(), Resources::imageNamed("No.png")->cacheKey());
    shot("18-webservice-error");
}

TEST_F(WindowTest, ARefusedAssociationIsAWebServiceError) {
    launchAndLogin();
    toConfigurations("another", true, false);
    services->partner().enqueue("Associate", answer(movelyntest::associateReply(false)));
    QTest::mouseClick(w().leftButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return text(w().topField) == "Quendra webservice error!"; }));
    EXPECT_EQ(steps.size(), 3u);
}

TEST_F(WindowTest, AFailedUploadStopsBeforeTheClear) {
    launchAndLogin();
    toOwnArmband();
    d->syncFlow()->userInfoDidUpdate();
    d->syncFlow()->displayDidUpdate();
    d->syncFlow()->remindersDidUpdate();
    services->partner().enqueue("UploadData", answer(movelyntest::faultReply("upload refused")));
    qvp::LogCapture log;
    d->syncFlow()->gotArmbandData(dataResult());
    EXPECT_EQ(text(w().topField), "Quendra webservice error!");
    // the member knows the data is not lost
    EXPECT_EQ(text(w().bottomField), std::string(kUploadFailedText) + "\n\n" + supportText());
    EXPECT_TRUE(log.contains(kUploadFailedText));
    EXPECT_EQ(steps.back(), "fetchArmbandData");
    shot("18-upload-failed");
    // the other web service errors keep the support text alone
    d->webserviceError(qvp::Error(kQuendraFailedAssociation, 0));
    EXPECT_EQ(text(w().bottomField), supportText());
}

TEST_F(WindowTest, AnArmbandErrorWithoutAnErrorObjectStillShowsTheScreen) {
    launchAndLogin();
    qvp::LogCapture log;
    QTest::mouseClick(w().middleButton, Qt::LeftButton);
    ASSERT_TRUE(stepQueued("find"));
    d->armbandError(std::nullopt);
    EXPECT_TRUE(log.contains("Armband error: (null)"));
    EXPECT_EQ(text(w().topField), "Armband Error!");
    EXPECT_EQ(text(w().bottomField), supportText());
    EXPECT_EQ(title(w().middleButton), "Quit");
    shot("19-armband-error");
    d->armbandError(qvp::Error("QVErrorDomain", 21, qvp::Dict{{"reason", "busy"}}));
    EXPECT_TRUE(log.contains("Armband error: { reason = busy; }"));
    d->webserviceError(std::nullopt);
    EXPECT_TRUE(log.contains("Quendra error: (null)"));
    EXPECT_EQ(text(w().topField), "Quendra webservice error!");
}

// The armband's device is there but may not be opened, or its data file is
// larger than one read takes: the error screen says what to do; other errors
// keep the plain screen.
TEST_F(WindowTest, APermissionDeniedOrTooLargeArmbandErrorSaysWhatToDo) {
    const std::string permission = std::string(kNoArmbandAccessText) + "\n\n" + supportText();
    const std::string tooLarge =
        "Error while querying armband: the armband holds 3145729 bytes of data, more than the 3145728 bytes one "
        "read can take.";
    const struct {
        const char* name;
        qvp::Error error;
        std::string bottom;
    } cases[] = {
        {"in the description",
         qvp::Error("QVErrorDomain", 15,
                    qvp::Dict{{qvp::kLocalizedDescriptionKey, "cannot open /dev/ttyUSB0: Permission denied"}}),
         permission},
        {"in the user information",
         qvp::Error("QVErrorDomain", 15, qvp::Dict{{"QVDevicePath", "/dev/ttyUSB0"}, {"reason", "PERMISSION DENIED"}}),
         permission},
        {"too much data",
         qvp::Error("QVErrorDomain", 15, qvp::Dict{{qvp::kLocalizedDescriptionKey, tooLarge}, {kQVDataTooLarge, true}}),
         tooMuchDataText()},
        // the text alone is no fact: it is the key that says it
        {"a text that reads like too much data",
         qvp::Error("QVErrorDomain", 15, qvp::Dict{{qvp::kLocalizedDescriptionKey, tooLarge}}), supportText()},
        {"another error", qvp::Error("QVErrorDomain", 15, qvp::Dict{{qvp::kLocalizedDescriptionKey, "no reply"}}),
         supportText()},
        // the registry found the device node held by another program
        {"held by another program",
         qvp::Error(
             qvp::kGeneralErrorDomain, 15,
             qvp::Dict{{qvp::kLocalizedDescriptionKey,
                        "Error while querying armband: -2, Could not communicate with the Armband, error code -2."},
                       {qvp::kLocalizedFailureReasonKey, "/dev/ttyUSB0: another program holds it"},
                       {"BSDPath", "/dev/ttyUSB0"},
                       {kQVArmbandHeldElsewhere, true}}),
         std::string(kArmbandInUseText) + "\n\n" + supportText()},
        // the data read went well, its processing did not
        {"server unreachable",
         qvp::Error("QVErrorDomain", 23,
                    qvp::Dict{{qvp::kLocalizedDescriptionKey, "sendDataRequest failed, server error: 16"}}),
         std::string(kServerUnreachableText) + "\n\n" + supportText()},
        // it answered with a fault or an HTTP error
        {"server answered",
         qvp::Error("QVErrorDomain", 23,
                    qvp::Dict{{qvp::kLocalizedDescriptionKey, "sendDataRequest failed, server error: 16"},
                              {"QVHTTPStatus", 503}}),
         std::string(kServerRefusedText) + "\n\n" + supportText()},
        // it answered with a result that is no success
        {"server could not process",
         qvp::Error("QVErrorDomain", 24,
                    qvp::Dict{{qvp::kLocalizedDescriptionKey, "sendDataRequest failed, server processing error: 1"}}),
         std::string(kServerRefusedText) + "\n\n" + supportText()},
    };
    launchAndLogin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d->armbandError(c.error);
        // the processing service's own failures are headed as its
        const bool processing = c.error.code() == 23 || c.error.code() == 24;
        EXPECT_EQ(text(w().topField), processing ? "Data-processing service error!" : "Armband Error!");
        EXPECT_EQ(text(w().bottomField), c.bottom);
        EXPECT_EQ(title(w().middleButton), "Quit");
    }
    EXPECT_NE(tooMuchDataText().find(QV_PARTNER_SUPPORT_PHONE), std::string::npos);
    d->armbandError(cases[0].error);
    shot("19-armband-permission-denied");
    d->armbandError(cases[2].error);
    shot("19-armband-too-much-data");
    d->armbandError(cases[5].error);
    shot("19-armband-held-by-another-program");
    d->armbandError(cases[6].error);
    shot("19-armband-server-unreachable");
    d->armbandError(cases[7].error);
    shot("19-armband-server-refused");
}

// Once the partner has the data, a failed clear leaves it on the armband:
// the screen says that it goes again with the next sync, whatever stopped
// the clear, and the log says it too.
TEST_F(WindowTest, AClearThatFailsAfterTheUploadSaysTheDataGoesAgain) {
    const qvp::Error failures[] = {
        qvp::Error(qvp::kGeneralErrorDomain, 23,
                   qvp::Dict{{qvp::kLocalizedDescriptionKey, "Error while clearing armband: Server Error 16"}}),
        qvp::Error(qvp::kGeneralErrorDomain, 15,
                   qvp::Dict{{qvp::kLocalizedDescriptionKey, "Error while clearing armband: -1, no reply"}}),
    };
    for (const qvp::Error& failure : failures) {
        SCOPED_TRACE(failure.localizedDescription());
        launchAndLogin();
        toOwnArmband();
        d->syncFlow()->userInfoDidUpdate();
        d->syncFlow()->displayDidUpdate();
        d->syncFlow()->remindersDidUpdate();
        services->partner().enqueue("UploadData", answer(movelyntest::uploadDataReply()));
        d->syncFlow()->gotArmbandData(dataResult());
        ASSERT_TRUE(stepQueued("clearData"));
        qvp::LogCapture log;
        d->armbandError(failure);
        EXPECT_EQ(text(w().topField), "Armband Error!");
        EXPECT_EQ(text(w().bottomField), std::string(kNotClearedText) + "\n\n" + supportText());
        EXPECT_EQ(title(w().middleButton), "Quit");
        EXPECT_TRUE(log.contains(kNotClearedText));
        shot("19-armband-not-cleared");
        d->applicationWillTerminate();
        d.reset();
        steps.clear();
        stepArguments.clear();
    }
}

// The data went up and the armband was cleared, then the firmware step or
// the clock failed: the screen says that nothing is lost. Not so when a
// debug flag skipped the clear.
TEST_F(WindowTest, AFailureAfterTheClearSaysTheDataIsSafe) {
    const qvp::Error unplugged(
        qvp::kGeneralErrorDomain, 15,
        qvp::Dict{{qvp::kLocalizedDescriptionKey, "Error while querying armband: -1, no reply"}});
    const struct {
        const char* name;
        const char* link;        // the link the program started with
        const char* failedStep;  // the step that fails
        std::string bottom;
    } cases[] = {
        {"the firmware step", nullptr, "upgradeFirmware",
         std::string(kClearedButNoFirmwareText) + "\n\n" + supportText()},
        {"the clock", nullptr, "setClock", std::string(kClearedButNoClockText) + "\n\n" + supportText()},
        {"the clock after a skipped clear", "x-quendra-movelyn:///noClear", "setClock", supportText()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        if (c.link) d->handleGetURLEvent(c.link);
        d->applicationDidFinishLaunching();
        loginBySheet();
        toOwnArmband();
        d->syncFlow()->userInfoDidUpdate();
        d->syncFlow()->displayDidUpdate();
        d->syncFlow()->remindersDidUpdate();
        services->partner().enqueue("UploadData", answer(movelyntest::uploadDataReply()));
        d->syncFlow()->gotArmbandData(dataResult());
        if (!c.link) {
            ASSERT_TRUE(stepQueued("clearData"));
            d->syncFlow()->dataDidClear();
        }
        ASSERT_TRUE(stepQueued("upgradeFirmware"));
        if (std::string(c.failedStep) == "setClock") {
            d->syncFlow()->firmwareUpgradeNotNeeded();
            ASSERT_TRUE(stepQueued("setClock"));
        }
        qvp::LogCapture log;
        d->armbandError(unplugged);
        EXPECT_EQ(text(w().topField), "Armband Error!");
        EXPECT_EQ(text(w().bottomField), c.bottom);
        if (!c.link) shot(std::string("19-armband-after-clear-") + c.failedStep);
        // the debug reset's failure later is no failure of the sync
        d->armbandError(unplugged);
        EXPECT_EQ(text(w().bottomField), supportText());
        d->applicationWillTerminate();
        d.reset();
        steps.clear();
        stepArguments.clear();
    }
}

// A link's flags that come while a sync runs leave that sync alone: they
// take effect from the next one ("Try Again" after the armband was not found
// starts one), and the log says so. Before a sync they take effect at once.
TEST_F(WindowTest, ALinkDuringASyncLeavesThatSyncAlone) {
    launchAndLogin();
    QTest::mouseClick(w().middleButton, Qt::LeftButton);
    ASSERT_TRUE(stepQueued("find"));
    EXPECT_TRUE(d->syncRunning());
    qvp::LogCapture log;
    d->handleGetURLEvent("x-quendra-movelyn://Other/noClear");
    EXPECT_FALSE(d->noClear());
    EXPECT_TRUE(log.contains("DEBUG MODE: a sync is running: the noClear flag takes effect from the next sync"));
    EXPECT_FALSE(log.contains("DEBUG MODE: set the noClear flag"));
    services->partner().enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(true, std::string("member"))));
    d->syncFlow()->armbandFound();
    d->syncFlow()->gotSubjectConfig(qvp::Dict{{"QVSubject", "member"}});
    d->syncFlow()->gotArmbandConfig(
        qvp::Dict{{"QVSerialNumber", "4200117"}, {"QVBatteryChargedPct", std::uint32_t(87)}});
    d->handleGetURLEvent("x-quendra-movelyn://Other/noWrite");
    EXPECT_FALSE(d->noWrite());
    ASSERT_TRUE(stepQueued("updateUserInfo"));
    d->syncFlow()->userInfoDidUpdate();
    ASSERT_TRUE(stepQueued("updateDisplay"));
    d->syncFlow()->displayDidUpdate();
    ASSERT_TRUE(stepQueued("updateReminders"));
    d->syncFlow()->remindersDidUpdate();
    services->partner().enqueue("UploadData", answer(movelyntest::uploadDataReply()));
    d->syncFlow()->gotArmbandData(dataResult());
    // the running sync clears after its upload
    ASSERT_TRUE(stepQueued("clearData"));
    d->syncFlow()->dataDidClear();
    ASSERT_TRUE(stepQueued("upgradeFirmware"));
    d->syncFlow()->firmwareUpgradeNotNeeded();
    ASSERT_TRUE(stepQueued("setClock"));
    d->syncFlow()->didSetClock();
    EXPECT_EQ(title(w().middleButton), "Quit");
    EXPECT_FALSE(d->syncRunning());
    EXPECT_FALSE(d->noClear());
    EXPECT_FALSE(d->noWrite());

    // the armband not found ends the sync: "Try Again" starts the next one,
    // with the flags that came meanwhile
    launchAndLogin();
    steps.clear();
    QTest::mouseClick(w().middleButton, Qt::LeftButton);
    ASSERT_TRUE(stepQueued("find"));
    log.clear();
    d->handleGetURLEvent("x-quendra-movelyn://Other/noClear");
    EXPECT_FALSE(d->noClear());
    d->syncFlow()->armbandNotFound();
    EXPECT_FALSE(d->syncRunning());
    EXPECT_FALSE(d->noClear());
    QTest::mouseClick(w().rightButton, Qt::LeftButton);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_TRUE(d->noClear());
    EXPECT_TRUE(log.contains("DEBUG MODE: set the noClear flag"));
    // between syncs a link's flags take effect at once
    d->syncFlow()->armbandNotFound();
    d->handleGetURLEvent("x-quendra-movelyn://Other/noWrite");
    EXPECT_TRUE(d->noWrite());
}

// Enter and Space press the button of every one-button screen (and "Try
// Again"); a status screen has no default.
TEST_F(WindowTest, TheOneButtonScreensTakeEnterAndSpace) {
    launchAndLogin();
    QApplication::setActiveWindow(&w());
    ASSERT_TRUE(waitUntil([&] { return w().middleButton->isEnabled(); }));
    EXPECT_EQ(w().defaultButton(), w().middleButton);
    EXPECT_EQ(w().focusWidget(), w().middleButton);
    // Space on the focused "Sync Armband"
    QTest::keyClick(w().focusWidget(), Qt::Key_Space);
    ASSERT_TRUE(stepQueued("find"));
    ASSERT_EQ(steps.size(), 1u);
    d->syncFlow()->armbandNotFound();
    EXPECT_EQ(w().defaultButton(), w().rightButton);
    EXPECT_EQ(w().focusWidget(), w().rightButton);
    // Enter on the window: "Try Again"
    QTest::keyClick(&w(), Qt::Key_Return);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps.back(), "find");
    // Escape presses nothing there
    QTest::keyClick(&w(), Qt::Key_Escape);
    EXPECT_EQ(steps.size(), 2u);
    EXPECT_EQ(terminations, 0);
    // a status screen has none
    d->setStatusMessage("working");
    EXPECT_EQ(w().defaultButton(), nullptr);
    QTest::keyClick(&w(), Qt::Key_Return);
    EXPECT_EQ(terminations, 0);
    // the error screens and the success screen: their "Quit"
    d->webserviceError(std::nullopt);
    EXPECT_EQ(w().defaultButton(), w().middleButton);
    EXPECT_EQ(w().focusWidget(), w().middleButton);
    d->armbandError(std::nullopt);
    EXPECT_EQ(w().defaultButton(), w().middleButton);
    EXPECT_EQ(w().focusWidget(), w().middleButton);
    d->doneAction();
    EXPECT_EQ(w().defaultButton(), w().middleButton);
    QTest::keyClick(&w(), Qt::Key_Enter);
    EXPECT_EQ(terminations, 1);
}

// Both association questions default to the safe answer: Enter, Escape and
// Space on the focus are "No"; "Yes" takes its own click.
TEST_F(WindowTest, TheAssociationQuestionsDefaultToNo) {
    const struct {
        const char* key;
        std::function<void(MovelynWindow&)> press;
    } keys[] = {
        {"Return", [](MovelynWindow& w) { QTest::keyClick(&w, Qt::Key_Return); }},
        {"Enter", [](MovelynWindow& w) { QTest::keyClick(&w, Qt::Key_Enter); }},
        {"Escape", [](MovelynWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
        {"Space on the focus", [](MovelynWindow& w) { QTest::keyClick(w.focusWidget(), Qt::Key_Space); }},
        {"Escape on the focus", [](MovelynWindow& w) { QTest::keyClick(w.focusWidget(), Qt::Key_Escape); }},
    };
    for (const bool associated : {true, false}) {
        for (const auto& k : keys) {
            SCOPED_TRACE(std::string(associated ? "associated elsewhere, " : "not associated, ") + k.key);
            launchAndLogin();
            QApplication::setActiveWindow(&w());
            toConfigurations("another", true, associated);
            ASSERT_TRUE(waitUntil([&] { return title(w().rightButton) == "No" && w().rightButton->isEnabled(); }));
            EXPECT_EQ(text(w().topField), associated
                                              ? "This armband is already associated with another account."
                                              : "Would you like to associate this armband with the account member?");
            EXPECT_EQ(w().defaultButton(), w().rightButton);
            EXPECT_EQ(w().escapeButton(), w().rightButton);
            EXPECT_EQ(w().focusWidget(), w().rightButton);
            EXPECT_TRUE(w().rightButton->isDefault());
            EXPECT_FALSE(w().leftButton->isDefault());
            k.press(w());
            EXPECT_EQ(terminations, 1);
            EXPECT_EQ(steps.size(), 3u);
            for (const auto& r : services->partner().requests()) EXPECT_NE(r.operation, "Associate");
            d->applicationWillTerminate();
            d.reset();
            steps.clear();
            stepArguments.clear();
            terminations = 0;
        }
    }
    // "Yes" by its own click
    launchAndLogin();
    toConfigurations("another", true, true);
    ASSERT_TRUE(waitUntil([&] { return title(w().leftButton) == "Yes" && w().leftButton->isEnabled(); }));
    services->partner().enqueue("Associate", answer(movelyntest::associateReply(true)));
    QTest::mouseClick(w().leftButton, Qt::LeftButton);
    ASSERT_TRUE(stepQueued("updateUserInfo"));
    EXPECT_EQ(terminations, 0);
    // the next screen has no Escape of the question's
    EXPECT_EQ(w().escapeButton(), nullptr);
}

TEST_F(WindowTest, NoWriteReadsAndUploadsOnly) {
    make();
    d->handleGetURLEvent("x-quendra-movelyn:///noWrite");
    d->applicationDidFinishLaunching();
    loginBySheet();
    toOwnArmband();
    ASSERT_TRUE(waitUntil([&] { return text(w().middleField) == "Retrieving sensor data..."; }));
    EXPECT_EQ(steps.back(), "fetchArmbandData");
    services->partner().enqueue("UploadData", answer(movelyntest::uploadDataReply()));
    d->syncFlow()->gotArmbandData(dataResult());
    ASSERT_TRUE(waitUntil([&] { return title(w().middleButton) == "Quit"; }));
    EXPECT_EQ(text(w().bottomField), "Battery charge 87%\nThank you for using Quendra movelyn.");
    EXPECT_EQ(steps,
              (std::vector<std::string>{"find", "fetchSubjectConfig", "fetchArmbandConfig", "fetchArmbandData"}));
}

TEST_F(WindowTest, NoClearSkipsOnlyTheClear) {
    make();
    d->handleGetURLEvent("x-quendra-movelyn:///noClear");
    d->applicationDidFinishLaunching();
    loginBySheet();
    toOwnArmband();
    d->syncFlow()->userInfoDidUpdate();
    d->syncFlow()->displayDidUpdate();
    d->syncFlow()->remindersDidUpdate();
    services->partner().enqueue("UploadData", answer(movelyntest::uploadDataReply()));
    d->syncFlow()->gotArmbandData(dataResult());
    ASSERT_TRUE(stepQueued("upgradeFirmware"));
    for (const auto& s : steps) EXPECT_NE(s, "clearData");
}

TEST_F(WindowTest, NoRemindersGoStraightToTheData) {
    Member m;
    m.reminders = 0;
    m.unsetReminders = 2;
    launchAndLogin(m);
    toOwnArmband();
    d->syncFlow()->userInfoDidUpdate();
    d->syncFlow()->displayDidUpdate();
    ASSERT_TRUE(stepQueued("fetchArmbandData"));
    for (const auto& s : steps) EXPECT_NE(s, "updateReminders");
}

TEST_F(WindowTest, RadarTimerAndDebugScreens) {
    make();
    w().show();
    d->showTestMessage();
    EXPECT_EQ(text(w().topField), "The top message string. This text is longer than typically shown.");
    EXPECT_EQ(text(w().middleField), "The middle message string. It is often used for the single message case.");
    EXPECT_EQ(text(w().bottomField), "The bottom message string. It is used to display more details.");
    const QTimer* timer = d->radarAnimationTimer();
    ASSERT_TRUE(timer);
    ASSERT_TRUE(waitUntil([&] { return d->radarAnimationIndex() == 2; }, 3000));
    d->setStatusMessage("again");
    EXPECT_FALSE(d->radarAnimationTimer());
    EXPECT_FALSE(w().stateIcon->isVisible());
    d->showTestMessage();
    // a later radar resumes where the last one stopped; two in a row keep one timer
    EXPECT_EQ(d->radarAnimationIndex(), 2u);
    const QTimer* first = d->radarAnimationTimer();
    d->setStatusWithOptions(
        {{kTopMessageKey, "x"}, {kIconKey, QVariant::fromValue(Resources::imageNamed("radar1.png"))}});
    EXPECT_EQ(d->radarAnimationTimer(), first);
    shot("20-test-message");
    d->showTestTwoChocie();
    EXPECT_EQ(title(w().leftButton), "Left Button");
    EXPECT_EQ(title(w().rightButton), "Right Button");
    shot("21-test-two-choice");
    // a test screen's button leads back to the member's screen: no one is
    // logged in, so the login
    QTest::mouseClick(w().leftButton, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    QTest::mouseClick(sheet().cancelButton, Qt::LeftButton);
    d->showTestOneChoice();
    EXPECT_EQ(title(w().middleButton), "A Button");
    EXPECT_EQ(w().stateIcon->pixmap().cacheKey(), Resources::imageNamed("Info.png")->cacheKey());
    shot("22-test-one-choice");
    QTest::mouseClick(w().middleButton, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    QTest::mouseClick(sheet().cancelButton, Qt::LeftButton);
    EXPECT_EQ(terminations, 0);
}

TEST_F(WindowTest, QuittingWaitsForTheRunningStepAndStopsTheChain) {
    make(false);
    std::atomic<bool> release{false};
    d->stepQueue()->add("clearData", [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    d->stepQueue()->add("upgradeFirmware", [] { ADD_FAILURE() << "a step queued before the quit ran"; });
    ASSERT_TRUE(waitUntil([&] { return d->stepQueue()->runningStep() == "clearData"; }));
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, d.get(), [this](int) { d->quitAction(); });
    d->quitAction();
    // said at once, on the screen of the running step
    EXPECT_FALSE(w().bottomField->isHidden());
    EXPECT_EQ(w().bottomField->text().toStdString(), kQuitPendingText);
    w().close();
    std::raise(SIGTERM);
    QTest::qWait(200);
    EXPECT_EQ(terminations, 0);
    EXPECT_TRUE(d->quitRequested());
    // once, however often the member asks
    EXPECT_EQ(w().bottomField->text().toStdString(), kQuitPendingText);
    // the result of the step does not move the chain on
    d->syncFlow()->dataDidClear();
    EXPECT_FALSE(w().middleField->isVisible());
    release = true;
    ASSERT_TRUE(waitUntil([&] { return terminations == 1; }));
    QTest::qWait(50);
    EXPECT_EQ(terminations, 1);
}

TEST_F(WindowTest, ButtonsAndDebugActionsAreOffWhileACallRuns) {
    launchAndLogin();
    services->partner().enqueue("IsAssociated",
                                answer(movelyntest::isAssociatedReply(true), std::chrono::milliseconds(700)));
    bool offDuring = false;
    QTimer::singleShot(250, [&] {
        offDuring = !w().resetArmbandMenuAction->isEnabled() && !w().testTwoChoiceAction->isEnabled() &&
                    !w().leftButton->isEnabled() && !w().middleButton->isEnabled();
        // a quit asked for now waits for the reply, and nothing goes on
        // after it; the screen says so at once, under the running step's text
        d->quitAction();
        EXPECT_EQ(terminations, 0);
        EXPECT_EQ(text(w().topField), "Armband found");
        EXPECT_EQ(text(w().bottomField), std::string("Connecting...\n\n") + kQuitPendingText);
        EXPECT_FALSE(w().leftButton->isEnabled() || w().middleButton->isEnabled() || w().rightButton->isEnabled());
    });
    toConfigurations("another", false);
    EXPECT_TRUE(offDuring);
    ASSERT_TRUE(waitUntil([&] { return terminations == 1; }));
    EXPECT_NE(text(w().topField), "This armband is already associated with another account.");
}

namespace {
// Counts the paints of a widget while a condition holds.
class PaintCounter : public QObject {
public:
    PaintCounter(QWidget* widget, std::function<bool()> when) : when_(std::move(when)) {
        widget->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && when_()) ++paints;
        return false;
    }

private:
    std::function<bool()> when_;
};
}  // namespace

// While a partner call waits for its reply, the window goes on: the radar
// turns and its icon is painted, and the wait sleeps between those events
// (a wait that pumped Qt every 15 ms woke some 100 times in 1.5 s).
TEST_F(WindowTest, TheRadarTurnsWhileACallWaitsAsleep) {
    launchAndLogin();
    services->partner().enqueue("IsAssociated",
                                answer(movelyntest::isAssociatedReply(true), std::chrono::milliseconds(1500)));
    PaintCounter icon(w().stateIcon, [this] { return d->callRunning(); });
    const std::uint64_t wakeUps = MainLoopBridge::instance()->nestedWakeUps();
    toConfigurations("another", false);  // returns with the reply
    ASSERT_TRUE(
        waitUntil([&] { return text(w().topField) == "This armband is already associated with another account."; }));
    // three frames of 0.5 s, each painted
    EXPECT_GE(icon.paints, 2);
    EXPECT_LE(MainLoopBridge::instance()->nestedWakeUps() - wakeUps, 40u);
}

// A Login answer that would hold the parser for minutes (150,000
// attributes in one start tag, 1.7 MB, sent without a length, as in a
// frozen window of 94 s) is refused as it arrives: the sheet tells the
// failure, the window is drawn meanwhile, a quit asked for during the call
// is seen, and the window's memory does not grow with the answer.
TEST_F(WindowTest, AHostileLoginAnswerNeitherFreezesTheWindowNorHoldsAQuit) {
    std::string tag = "<LoginResult";
    for (int i = 0; i < 150000; ++i) tag += " a" + std::to_string(i) + "=\"1\"";
    qvtest::PartnerBehaviour hostile;
    hostile.mode = qvtest::PartnerBehaviour::Mode::Raw;
    hostile.body =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><LoginResponse>" +
        tag + "/></LoginResponse></s:Body></s:Envelope>";
    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    sheet().usernameField->setText("member");
    sheet().passwordField->setText("pw");
    // the sheet tells it as an answer that could not be read
    services->partner().enqueue("Login", hostile);
    PaintCounter painted(&sheet(), [] { return true; });
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    QTimer::singleShot(0, [&] { sheet().update(); });
    QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return !services->partner().requests().empty() && sheet().isVisible() && sheet().loginButton->isEnabled();
    }));
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(sheet().messageField->text().toStdString(), kLoginUnreadableText);
    EXPECT_GE(painted.paints, 1);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);  // KiB
    // a quit asked for during the call is seen once it has ended
    services->partner().enqueue("Login", hostile);
    bool quitAsked = false;
    QTimer::singleShot(0, [&] {
        d->quitAction();
        quitAsked = true;
    });
    QTest::mouseClick(sheet().loginButton, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return quitAsked && terminations == 1; }));
    EXPECT_EQ(services->partner().requests().size(), 2u);
}

// Every text and button of every kind of screen shows whole, inside the
// window, and the window inside the screen's available area, at the font
// and scale of the session (the runs with a 15 pt font, and with a scale of
// 2 on a 1024 x 600 screen, take MOVELYN_TEST_FONT_POINTS and
// QT_SCALE_FACTOR from their environment).
TEST_F(WindowTest, EveryScreenShowsAllItsTextAndButtonsOnTheScreen) {
    SessionFont font;
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const std::string variant = std::to_string(area.width()) + "x" + std::to_string(area.height()) + "-" +
                                std::to_string(QApplication::font().pointSize()) + "pt";
    auto where = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height());
    };
    auto expectAllShown = [&](const std::string& screen) {
        SCOPED_TRACE(screen);
        QTest::qWait(100);
        EXPECT_TRUE(area.contains(w().frameGeometry())) << where(w().frameGeometry()) << " on " << where(area);
        EXPECT_GE(w().width(), std::min(MovelynWindow::kSmallestSize.width(), area.width()));
        EXPECT_GE(w().frameGeometry().height(), std::min(MovelynWindow::kSmallestSize.height(), area.height()));
        // the icon, the texts and the bar: wholly in view, or (only when
        // the window has the whole screen's height) the rest by scrolling
        QScrollArea* texts = w().textsArea;
        QWidget* content = texts->widget();
        const QRect textsShown(texts->viewport()->mapTo(&w(), QPoint(0, 0)), texts->viewport()->size());
        EXPECT_TRUE(w().rect().contains(QRect(texts->mapTo(&w(), QPoint(0, 0)), texts->size())));
        EXPECT_TRUE(waitUntil([&] {
            return content->height() <= texts->viewport()->height() || texts->verticalScrollBar()->isVisible();
        })) << "the texts are "
            << content->height() << " high in " << texts->viewport()->height();
        if (texts->verticalScrollBar()->isVisible()) {
            EXPECT_EQ(w().frameGeometry().height(), area.height()) << "the texts scroll in a window with room";
        }
        std::vector<std::pair<std::string, QRect>> taken;
        for (QWidget* widget : std::initializer_list<QWidget*>{w().menuBar(), w().stateIcon, w().topField,
                                                               w().middleField, w().progressIndicator, w().bottomField,
                                                               w().leftButton, w().middleButton, w().rightButton}) {
            // an icon of no size is left out
            if (!widget->isVisible() || widget->size().isEmpty()) continue;
            const std::string name = widget->objectName().isEmpty() ? "menu bar" : widget->objectName().toStdString();
            QRect r(widget->mapTo(&w(), QPoint(0, 0)), widget->size());
            if (content->isAncestorOf(widget)) {
                const QRect inTexts(widget->mapTo(content, QPoint(0, 0)), widget->size());
                EXPECT_TRUE(content->rect().contains(inTexts))
                    << name << " at " << where(inTexts) << " in the texts' " << where(content->rect());
                // what of it is in view
                r = r.intersected(textsShown);
            } else {
                EXPECT_TRUE(w().rect().contains(r)) << name << " at " << where(r) << " in " << where(w().rect());
            }
            if (auto* label = qobject_cast<QLabel*>(widget); label && label != w().stateIcon) {
                // the whole wrapped text
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
                EXPECT_GE(label->width(), label->minimumSizeHint().width()) << name;
            }
            if (auto* button = qobject_cast<QPushButton*>(widget)) {
                EXPECT_GE(button->width(), button->sizeHint().width()) << name;
                EXPECT_GE(button->height(), button->minimumSizeHint().height()) << name;
            }
            for (const auto& [other, o] : taken) EXPECT_FALSE(r.intersects(o)) << name << " over " << other;
            taken.emplace_back(name, r);
        }
        shot("fit-" + variant + "-" + screen);
    };

    make();
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return sheet().isVisible(); }));
    QTest::qWait(100);
    EXPECT_TRUE(area.contains(frameOf(sheet()))) << where(frameOf(sheet()));
    for (QWidget* widget :
         std::initializer_list<QWidget*>{sheet().usernameField, sheet().passwordField, sheet().savePasswordCheck,
                                         sheet().loginButton, sheet().cancelButton})
        EXPECT_TRUE(sheet().rect().contains(QRect(widget->mapTo(&sheet(), QPoint(0, 0)), widget->size())))
            << widget->objectName().toStdString();
    loginBySheet();
    expectAllShown("welcome");
    QTest::mouseClick(w().middleButton, Qt::LeftButton);
    ASSERT_TRUE(stepQueued("find"));
    d->syncFlow()->armbandNotFound();
    expectAllShown("not-found");
    services->partner().enqueue("IsAssociated", answer(movelyntest::isAssociatedReply(true)));
    QTest::mouseClick(w().rightButton, Qt::LeftButton);
    ASSERT_TRUE(stepQueued("find"));
    d->syncFlow()->armbandFound();
    d->syncFlow()->gotSubjectConfig(qvp::Dict{{"QVSubject", "another"}});
    d->syncFlow()->gotArmbandConfig(
        qvp::Dict{{"QVSerialNumber", "4200117"}, {"QVBatteryChargedPct", std::uint32_t(87)}});
    ASSERT_TRUE(
        waitUntil([&] { return text(w().topField) == "This armband is already associated with another account."; }));
    expectAllShown("associated-elsewhere");
    d->showFirmwareWrite();
    d->updatePercentDone(40.0);
    expectAllShown("upgrading");
    d->doneAction();
    expectAllShown("success");
    d->showTestMessage();
    expectAllShown("test-message");
    d->showTestTwoChocie();
    expectAllShown("test-two-choice");
    d->webserviceError(std::nullopt);
    expectAllShown("webservice-error");
    d->webserviceError(qvp::Error(kQuendraUploadFailed, 0));
    expectAllShown("upload-failed");
    // the longest: every note the armband error screen has
    d->armbandError(
        qvp::Error(qvp::kGeneralErrorDomain, 15,
                   qvp::Dict{{qvp::kLocalizedDescriptionKey, "cannot open /dev/ttyUSB0: Permission denied"},
                             {qvp::kLocalizedFailureReasonKey, std::string("/dev/ttyUSB0: ") + kDeviceHeldReason},
                             {kQVArmbandHeldElsewhere, true}}));
    EXPECT_NE(text(w().bottomField).find(kNoArmbandAccessText), std::string::npos);
    EXPECT_NE(text(w().bottomField).find(kArmbandInUseText), std::string::npos);
    expectAllShown("armband-error");
    // the longest status screen: the firmware write with its warning, its
    // bar, and a quit that waits for it
    d->showFirmwareWrite();
    d->updatePercentDone(40.0);
    std::atomic<bool> release{false};
    d->stepQueue()->add("upgradeFirmware", [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_TRUE(waitUntil([&] { return d->stepQueue()->runningStep() == "upgradeFirmware"; }));
    d->quitAction();
    EXPECT_NE(text(w().bottomField).find(kQuitPendingText), std::string::npos);
    expectAllShown("upgrading-quitting");
    release = true;
    ASSERT_TRUE(waitUntil([&] { return terminations == 1; }));
}

namespace {
class UrlCatcher : public QObject {
    Q_OBJECT
public slots:
    void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }

public:
    std::vector<std::string> opened;
};
}  // namespace

TEST_F(WindowTest, HelpOpensThePartnersPageInTheBrowser) {
    make();
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("https", &catcher, "open");
    w().helpAction->trigger();
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(catcher.opened, (std::vector<std::string>{QV_PARTNER_HELP_URL}));
}

// The program's windows belong to its desktop entry.
TEST(DesktopEntry, TheApplicationIsNamedAfterItsEntry) {
    EXPECT_EQ(QGuiApplication::desktopFileName().toStdString() + ".desktop", QV_MOVELYN_DESKTOP_ID);
}

TEST(NumberFormat, TheNumericLocaleIsCWhateverTheEnvironment) {
    // main() made the application with LC_ALL from the environment
    EXPECT_STREQ(std::localeconv()->decimal_point, ".");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.3f", 1.5);
    EXPECT_STREQ(buf, "1.500");
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    prepareApplication(app);
    MainLoopBridge bridge;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "window_test.moc"
