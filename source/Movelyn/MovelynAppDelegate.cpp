/*
 * Runs the application from start to quit: it builds the window and the controllers, logs the
 * member in by link token, saved login or sheet, and turns the states that SyncFlow reports
 * through syncChanged into screens. Armband steps go through runStep onto the step queue, while
 * calls to the service run on the main thread inside a PartnerCall, which keeps Qt's events
 * flowing until the reply is there. Both count as a running call: callRunning turns the buttons
 * off and holds back a quit until the call has ended. Because events are handled during such a
 * call, code that follows one has to ask again whether the application is stopping. A screen is
 * drawn by hiding everything first and then showing only what it uses.
 */
#include "MovelynAppDelegate.h"

#include "AppLog.h"
#include "ControllerLog.h"
#include "MainLoopBridge.h"
#include "MovelynService.h"
#include "MovelynURL.h"
#include "SavedLogin.h"
#include "SchemeRegistration.h"
#include "SetupMode.h"
#include "Startup.h"
#include "UserDefaults.h"
#include "WindowActivation.h"

#include <quovera/QVErrors.h>
#include <QVKeys.h>
#include <QVSystem.h>

#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>

#include <qv_settings.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QLocale>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

namespace movelyn {

namespace {

constexpr std::uint32_t kResetEverything = 31;
// Doubles as the request for the animation: setStateIconImage compares the image it is given with
// the one of this name and turns the radar when they are equal. A screen that passes any other
// image stops it.
constexpr const char* kRadarImage = "radar1.png";

QString q(const std::string& s) { return QString::fromStdString(s); }

// Wraps the loaded image so that it fits in a screen's option map; the setters take it out again
// with value<Image>(). A map without the icon key gives an empty Image there, which hides the
// icon.
QVariant icon(const char* name) { return QVariant::fromValue(Resources::imageNamed(name)); }

std::string describeUserInfo(const qvp::Error* error) { return error ? describe(error->userInfo()) : "(null)"; }

// An error's localized description for the log (escaped); a generic text
// naming domain and code when it has none; "(null)" without an error.
std::string describeLocalized(const qvp::Error* error) {
    if (!error) return "(null)";
    if (!error->localizedDescription().empty()) return qvp::loggable(error->localizedDescription());
    return "The operation couldn't be completed. (" + error->domain() + " error " + std::to_string(error->code()) +
           ".)";
}

// What a fault says: its short text, else its whole text.
std::string faultText(const qvp::Error& fault) {
    // An empty result means that the fault gives no reason at all. loginFailureText relies on that
    // to choose its text without a reason instead of ending a sentence with nothing.
    if (!fault.localizedDescription().empty()) return fault.localizedDescription();
    const qvp::Value& text = fault.userInfo().get("faultstring");
    return text.isString() ? text.asString() : std::string();
}

// A service's text for the sheet: at most three lines of at most 160
// characters in all (cut at a blank, with an ellipsis), so that the sheet
// keeps its buttons on a small screen.
QString shortServiceText(const std::string& text) {
    constexpr int kMaxLines = 3;
    constexpr int kMaxCharacters = 160;
    QStringList lines;
    for (const QString& line : QString::fromStdString(text).split('\n')) {
        // simplified() also turns tabs, carriage returns and runs of blanks inside the line into
        // single blanks. Lines that are empty after that are dropped here, so they do not use up
        // one of the three.
        const QString trimmed = line.simplified();
        if (!trimmed.isEmpty()) lines << trimmed;
    }
    // Noted before the extra lines go, since the count no longer tells of them afterwards; the
    // ellipsis at the end depends on it.
    bool cut = lines.size() > kMaxLines;
    while (lines.size() > kMaxLines) lines.removeLast();
    QString out = lines.join('\n');
    if (out.size() > kMaxCharacters) {
        cut = true;
        // A character outside the basic plane takes two QChars. Where the 160th is the first half
        // of such a pair, the text is cut to 159, so that no lone half is left at the end.
        out.truncate(out.at(kMaxCharacters - 1).isHighSurrogate() ? kMaxCharacters - 1 : kMaxCharacters);
        // Goes back to the last blank, a line break included, but only when more than half the
        // text stays. With the last blank at 150 the text ends there; with it at 80 or before, or
        // with none (-1), the cut stays at 160 and falls inside a word.
        const qsizetype blank = out.lastIndexOf(QRegularExpression(QStringLiteral("\\s")));
        if (blank > kMaxCharacters / 2) out.truncate(blank);
    }
    if (cut) out += QChar(0x2026);
    return out;
}

}  // namespace

std::string supportText() {
    return std::string("Please try again or call Tech Support at ") + QV_PARTNER_SUPPORT_PHONE +
           " between 7 am and 6 pm Pacific, M-F.";
}

std::string tooMuchDataText() {
    return std::string(
               "The armband holds more data than Movelyn can read at once, so trying again will not help. "
               "Please call Tech Support at ") +
           QV_PARTNER_SUPPORT_PHONE + " between 7 am and 6 pm Pacific, M-F.";
}

// --- partner calls

class MovelynAppDelegate::PartnerCall {
public:
    // Calls may nest, so they are counted rather than flagged. The nested_ member is built before
    // this body runs and destroyed after the destructor's body, so the platform loop already
    // sleeps in Qt when the buttons go off and still does when they come back on.
    explicit PartnerCall(MovelynAppDelegate& d) : d_(d) {
        ++d_.partnerCalls_;
        d_.updateEnabledState();
    }
    ~PartnerCall() {
        --d_.partnerCalls_;
        d_.updateEnabledState();
        // Only the outermost call finishes a quit that was asked for meanwhile, and it posts that
        // instead of calling it, because the code that made the call is still on the stack. The
        // lambda takes the delegate's address, not this object, which is gone by the time the
        // timer fires; the timer is dropped if the delegate goes first.
        if (d_.partnerCalls_ == 0 && d_.quitRequested_) QTimer::singleShot(0, &d_, [d = &d_] { d->maybeFinishQuit(); });
    }
    PartnerCall(const PartnerCall&) = delete;
    PartnerCall& operator=(const PartnerCall&) = delete;

private:
    MovelynAppDelegate& d_;
    MainLoopBridge::NestedCall nested_;
};

// --- creation and launch

MovelynAppDelegate::MovelynAppDelegate() {
    // exit, not quit: quit first asks the windows to close, and the window
    // answers a close by asking for the quit path again
    terminateHandler_ = [] {
        // Queued, because QCoreApplication::exit does nothing while no event loop runs, and the
        // constructor already calls terminate in setup mode. The posted call waits for the loop
        // and ends it then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    };
    window_ = std::make_unique<MovelynWindow>();
    MovelynWindow& w = *window_;
    connect(w.leftButton, &QPushButton::clicked, this, [this] {
        if (leftAction_) {
            // The action is copied before it runs: it usually leads to a new screen, and setButton
            // then assigns to leftAction_. Calling the member directly would destroy the function
            // object, with its captures, while it is still executing. The other two buttons do the
            // same.
            Action a = leftAction_;
            a();
        }
    });
    connect(w.middleButton, &QPushButton::clicked, this, [this] {
        if (middleAction_) {
            Action a = middleAction_;
            a();
        }
    });
    connect(w.rightButton, &QPushButton::clicked, this, [this] {
        if (rightAction_) {
            Action a = rightAction_;
            a();
        }
    });
    connect(w.helpAction, &QAction::triggered, this, [this] { showHelpURL(); });
    connect(w.logoutMenuAction, &QAction::triggered, this, [this] { logoutAction(); });
    connect(w.quitMenuAction, &QAction::triggered, this, [this] { quitAction(); });
    connect(w.testTwoChoiceAction, &QAction::triggered, this, [this] { showTestTwoChocie(); });
    connect(w.testOneChoiceAction, &QAction::triggered, this, [this] { showTestOneChoice(); });
    connect(w.testMessageAction, &QAction::triggered, this, [this] { showTestMessage(); });
    connect(w.resetArmbandMenuAction, &QAction::triggered, this, [this] { resetArmbandAction(); });
    connect(w.testSessionAction, &QAction::triggered, this, [this] { testQVSessionAction(); });
    connect(w.testDeviceMenuAction, &QAction::triggered, this, [this] { testDeviceAction(); });
    w.onClose = [this] { quitAction(); };
    hideEverything();

    // Setup mode returns before the controllers, the queue and the flow exist, and they stay null
    // for the rest of that run. This is why the quit path, callRunning and drainQueue test these
    // pointers. shouldQuit_ makes both applicationDidFinishLaunching and requestQuit end the
    // application at once.
    if (setupModeRequested(setupMarkerFile())) {
        runSetupMode();
        shouldQuit_ = true;
        terminate();
        return;
    }

    // the partner client reads its endpoint from the same settings
    const std::string settings = Resources::settingsDirectory();
    MovelynService::setResourceDirectory(settings);
    armbandController_ = std::make_unique<ArmbandController>();
    armbandController_->setConfigFilePath(settings + "/qvserver.conf");
    quendra_ = std::make_unique<QuendraBackendController>();
    quendra_->setDelegate(this);
    // The queue may report that it is idle from its worker thread. The queued call moves
    // stepQueueIdle to this object's thread, where it can touch widgets and finish a quit.
    opQue_ = std::make_unique<StepQueue>([this] {
        QMetaObject::invokeMethod(
            this, [this] { stepQueueIdle(); }, Qt::QueuedConnection);
    });
    // Comes after both controllers, which it is given by reference. The armband controller then
    // reports to the flow, while the service controller reports to this object.
    flow_ = std::make_unique<SyncFlow>(*this, *quendra_, *armbandController_);
    armbandController_->setDelegate(flow_.get());
    radarAnimationIndex_ = 0;
    shouldQuit_ = false;
}

void MovelynAppDelegate::runSetupMode() {
    // setup mode exists to register: it ends only once that is done
    logRegistrationResult(registerURLSchemeHandler());
    appLog("installed url handler for x-quendra-movelyn://");
    qvp::Error error;
    if (!removeSetupMarker(setupMarkerFile(), &error))
        appLog("error removing state file '" + setupMarkerFile() + "': " + describeUserInfo(&error));
}

MovelynAppDelegate::~MovelynAppDelegate() {
    // the worker ends before the controllers its steps use, and its results
    // still reach the main thread meanwhile
    quitRequested_ = true;
    // The order matters: the flow stops what it can, drainQueue waits for the running step while
    // still serving the main thread, and only then do the queue and the controllers go. flow_
    // itself is left to the destruction of the members, so the armband controller's delegate still
    // exists while that controller is destroyed.
    if (flow_) flow_->requestQuit();
    drainQueue();
    opQue_.reset();
    if (radarAnimationTimer_) radarAnimationTimer_->stop();
    armbandController_.reset();
    quendra_.reset();
    schemeRegistration_.reset();
}

void MovelynAppDelegate::applicationDidFinishLaunching() {
    if (shouldQuit_) {
        terminate();
        return;
    }
    window_->show();
    // the icon (drawn from its svg) once the window is on the screen
    QApplication::setWindowIcon(applicationIcon());
    // registered at every start, but only once the window is on the screen:
    // its libraries would compete with the window's for the loader
    schemeRegistration_ = std::make_unique<BackgroundSchemeRegistration>();
    // the sheet's widgets are built once the window is on the screen
    (void)loginWindow();
    qvp::Error error;
    bool installed = false;
    try {
        // There are two ways to fail: an error that is filled in, or an exception, which is turned
        // into an error of the same form. An error whose domain stays empty means that the check
        // worked and found no driver; the screen is the same, but nothing is logged.
        installed = QVSystem::isDriverInstalled(QVSystem::allArmbandFamilies(), &error);
    } catch (const std::exception& e) {
        // the device libraries could not be loaded
        error = qvp::Error("QVMissingLibraryException", 0, qvp::Dict{{qvp::kLocalizedDescriptionKey, e.what()}});
    }
    if (!installed) {
        if (!error.domain().empty())
            appLog("Error determining driver installation: " + describeLocalized(&error) + "\n" +
                   describeUserInfo(&error));
        setOneChoiceWithOptions({{kTopMessageKey, "Armband drivers not installed"},
                                 {kBottomMessageKey, "Please please run the driver installer and try again."},
                                 {kButtonTitleKey, "Quit"},
                                 {kIconKey, icon("Warning.png")}},
                                [this] { quitAction(); });
        return;
    }
    // from here on a link logs in whenever no one is logged in
    loggingIn_ = true;
    // A token that came before launch goes ahead of the saved login. Without one, loginAction
    // tries the saved login and then opens the sheet.
    if (tokenFromWeb_) {
        connectWithToken();
        return;
    }
    hideEverything();
    loginAction();
}

void MovelynAppDelegate::handleGetURLEvent(const std::string& urlText) {
    std::optional<MovelynURL> url = parseMovelynURL(urlText);
    appLog("Opening URL: " + (url ? url->loggableText() : std::string("(not a URL)")));
    if (!url || !url->isMovelynLink()) return;
    // The link's host is the token and its path components are flags: host abc with the path
    // noWrite/noClear gives the token abc and both flags. Token and flags are kept even when the
    // code below starts no login, so a link that comes before launch takes effect at launch.
    // Unknown components are passed over.
    tokenFromWeb_ = url->host;
    for (const std::string& component : url->pathComponents()) {
        if (component == "noWrite")
            flow_->takeLinkFlag(SyncFlow::Flag::NoWrite);
        else if (component == "noClear")
            flow_->takeLinkFlag(SyncFlow::Flag::NoClear);
    }
    // the saved login stays unless the account the token logs in turns out
    // to be another (settleSavedLogin); before launch the launch logs in
    // with the token
    if (!tokenFromWeb_ || !loggingIn_ || stopping()) return;
    if (quendra_->isLoggedIn()) {
        appLog("a link while a member is logged in: its token logs no one in now; the saved login is kept");
        return;
    }
    appLog("a link while no one is logged in: logging in with its token");
    // once the channel's call has returned, as the login runs the event loop
    QTimer::singleShot(0, this, [this] { loginWithLink(); });
}

void MovelynAppDelegate::activateWindow(const std::string& activation) {
    // Kept for connectWithToken, which uses it once more to bring the window forward after the
    // link's login.
    handOverActivation_ = activation;
    raiseAndActivate(*window_, activation);
}

void MovelynAppDelegate::loginWithLink() {
    // Everything is asked again because this runs from a timer: since the link arrived, a quit,
    // another login or another call may have started.
    if (stopping() || !tokenFromWeb_ || quendra_->isLoggedIn()) return;
    if (callRunning()) {
        // a login attempt runs: the link's follows when that one fails
        linkLoginPending_ = true;
        return;
    }
    closeSheet();
    connectWithToken();
}

// True means that the link's login was tried, not that it worked: connectWithToken has already
// shown the welcome screen or the sheet, so the caller must return without drawing anything. A
// failed try comes back through loginAfterFailure to this method. That ends there, as the pending
// mark was cleared before the try, unless another link arrived during it.
bool MovelynAppDelegate::takePendingLinkLogin() {
    if (!linkLoginPending_ || !tokenFromWeb_) return false;
    connectWithToken();
    return true;
}

void MovelynAppDelegate::connectWithToken() {
    linkLoginPending_ = false;
    setStatusWithOptions({{kMiddleMessageKey, "Connecting to Quendra..."}, {kIconKey, icon(kRadarImage)}});
    {
        // The braces end the PartnerCall before the outcome is shown. Otherwise callRunning would
        // still be true, the buttons of the new screen would stay off, and a waiting quit could
        // not finish.
        PartnerCall call(*this);
        (void)quendra_->connectWithAuthToken(*tokenFromWeb_);
    }
    if (stopping()) return;
    // The start that handed the link over brought the window forward, and
    // the window manager gave the focus to the sheet over it; with the
    // sheet closed for the link's login, it took the focus back to the
    // window the member used: forward again, with the same activation.
    struct ForwardAgain {
        // The destructor does the work so that it happens on both ways out, after the welcome
        // screen is up or the sheet is open. The exchange empties the stored activation, so one
        // handover brings the window forward here only once.
        MovelynAppDelegate& d;
        ~ForwardAgain() {
            if (std::optional<std::string> activation = std::exchange(d.handOverActivation_, std::nullopt))
                raiseAndActivate(*d.window_, *activation);
        }
    } forwardAgain{*this};
    if (quendra_->isLoggedIn()) {
        settleSavedLogin();
        quendraDidConnect();
        return;
    }
    // the link named a member whom no one knows now: the saved login may be
    // another's, so it is not tried in the link's place
    if (UserDefaults::string(kQuendraUsernameDefault))
        appLog("the link's token logged no one in: the saved login is kept, but not used in the link's place");
    // Makes loginAfterFailure pass over the saved login, without reading it, and go to the sheet.
    savedLoginSetAside_ = true;
    // the log line tells what the service said of the token
    const std::optional<ServiceFailure>& failure = quendra_->lastFailure();
    qvp::Dict info;
    // Only a fault carries something the service said; for the other kinds the logged information
    // stays empty. The member's text does not come from here: loginFailureText reads the last
    // failure itself.
    if (failure && failure->kind == ServiceFailure::Kind::Fault && failure->error) info = failure->error->userInfo();
    quendraConnectFailed(qvp::Error(kQuendraconnectWithAuthTokenError, 0, std::move(info)));
}

// Called only once the token has logged someone in, because the comparison needs the ids of that
// account. With no saved name, or an empty one, there is nothing to compare and nothing is
// forgotten.
void MovelynAppDelegate::settleSavedLogin() {
    const std::optional<std::string> saved = UserDefaults::string(kQuendraUsernameDefault);
    if (!saved || saved->empty()) return;
    // the account the saved login reached: by its id, else by its user id,
    // else by the saved name
    if (SavedLogin::isSavedAccount(quendra_->accountId(), quendra_->userId())) {
        appLog("the link logged in the account of the saved login: the saved login is kept");
        return;
    }
    appLog("the link logged in another account than the saved login's: the saved login is forgotten");
    (void)forgetSavedLogin();
}

// --- quitting

void MovelynAppDelegate::quitAction() { requestQuit(); }

// May be called again and again. The first request stops the flow and, if a call runs, puts the
// notice on the screen; later ones only try to finish. While a call runs maybeFinishQuit does
// nothing, and the end of the outermost PartnerCall or stepQueueIdle tries again. Once
// terminating_ is set, another request repeats the terminate call.
void MovelynAppDelegate::requestQuit() {
    if (shouldQuit_ || terminating_) {
        terminate();
        return;
    }
    if (!quitRequested_) {
        quitRequested_ = true;
        // what has not started is dropped, the running step stopped
        if (flow_) flow_->requestQuit();
        updateEnabledState();
        if (callRunning()) showQuitPending();
    }
    maybeFinishQuit();
}

void MovelynAppDelegate::addQuitNotice() {
    QLabel* bottom = window_->bottomField;
    const QString notice = q(kQuitPendingText);
    // A hidden field still holds the text of an earlier screen, so it counts as empty; otherwise
    // that old text would come back with the notice. isHidden is asked rather than isVisible, as
    // the latter is also false when only the window is hidden. The test for the notice keeps it
    // from being added twice.
    const QString shown = bottom->isHidden() ? QString() : bottom->text();
    if (shown.contains(notice)) return;
    bottom->setText(shown.isEmpty() ? notice : shown + "\n\n" + notice);
    bottom->show();
}

void MovelynAppDelegate::showQuitPending() {
    addQuitNotice();
    window_->fitContent();
    emit screenChanged();
}

void MovelynAppDelegate::maybeFinishQuit() {
    // terminating_ lets this path end the application only once, although several callers may
    // reach it. quitDeferralLogged_ keeps the log to one line, however often the quit is put off;
    // the queue names no running step when it is a service call that holds things up.
    if (!quitRequested_ || terminating_) return;
    if (callRunning()) {
        if (!quitDeferralLogged_) {
            std::string step = opQue_ ? opQue_->runningStep() : std::string();
            appLog("quitting once the running " + (step.empty() ? std::string("call") : step + " step") + " has ended");
            quitDeferralLogged_ = true;
        }
        return;
    }
    terminating_ = true;
    terminate();
}

void MovelynAppDelegate::terminate() {
    if (terminateHandler_) terminateHandler_();
}

void MovelynAppDelegate::applicationWillTerminate() {
    quitRequested_ = true;
    if (flow_) flow_->requestQuit();
    // a step that still runs ends before the armband is closed
    drainQueue();
    // only an armband that is open: none is looked for now
    if (armbandController_) armbandController_->closeArmband();
}

void MovelynAppDelegate::drainQueue() {
    if (!opQue_) return;
    // Drops the steps that have not started, then returns only when the running one has ended.
    // Each round waits up to 5 ms for the queue and then serves the platform loop and Qt for about
    // as long each. A plain blocking wait would hang for good if the step were itself waiting for
    // the main thread. With no queue, or an idle one, nothing is waited for, so the destructor can
    // repeat it after applicationWillTerminate.
    opQue_->cancelAllOperations();
    while (!opQue_->waitUntilIdle(std::chrono::milliseconds(5))) {
        // the step may be waiting for the main thread
        qvp::RunLoop::main().runOnce(qvp::RunLoop::now() + std::chrono::milliseconds(5));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

bool MovelynAppDelegate::callRunning() const { return partnerCalls_ > 0 || (opQue_ && opQue_->isBusy()); }

void MovelynAppDelegate::stepQueueIdle() {
    updateEnabledState();
    maybeFinishQuit();
}

void MovelynAppDelegate::updateEnabledState() {
    // Worked out afresh from the counters each time, so whatever changes the running calls, the
    // queue or quitRequested_ has to call this afterwards. Quit and help are not in the lists and
    // stay usable during a call.
    const bool enabled = !callRunning() && !quitRequested_;
    MovelynWindow& w = *window_;
    for (QPushButton* b : {w.leftButton, w.middleButton, w.rightButton}) b->setEnabled(enabled);
    for (QAction* a : {w.logoutMenuAction, w.testTwoChoiceAction, w.testOneChoiceAction, w.testMessageAction,
                       w.resetArmbandMenuAction, w.testSessionAction, w.testDeviceMenuAction})
        a->setEnabled(enabled);
    // Tests the pointer instead of calling loginWindow(), which would build the sheet too early.
    // With the cancel button off, LoginSheet::reject does nothing, so Escape cannot close the
    // sheet during a login.
    if (loginWindow_)
        for (QWidget* widget : std::initializer_list<QWidget*>{
                 loginWindow_->loginButton, loginWindow_->cancelButton, loginWindow_->savePasswordCheck,
                 loginWindow_->usernameField, loginWindow_->passwordField})
            widget->setEnabled(enabled);
    // turning a button off took its focus
    QWidget* focus = w.focusWidget();
    // Focus is moved only when nothing usable holds it, so a control that the member has chosen
    // keeps it.
    if (enabled && (!focus || !focus->isVisible() || !focus->isEnabled())) w.focusDefaultButton();
}

// --- screens

void MovelynAppDelegate::hideEverything() {
    MovelynWindow& w = *window_;
    for (QWidget* widget :
         std::initializer_list<QWidget*>{w.leftButton, w.middleButton, w.rightButton, w.topField, w.middleField,
                                         w.bottomField, w.progressIndicator, w.stateIcon})
        widget->hide();
    // Without this, Return or Escape could still press a button of the screen before. The texts
    // and the actions of the hidden buttons stay as they are until a later screen replaces them.
    w.setDefaultButton(nullptr);
    w.setEscapeButton(nullptr);
}

void MovelynAppDelegate::setTexts(const QVariantMap& options, bool withMiddle) {
    MovelynWindow& w = *window_;
    auto put = [&](const QString& key, QLabel* field) {
        auto it = options.find(key);
        // A key that is missing leaves its field hidden, as hideEverything left it; a key with an
        // empty text shows an empty field. The choice screens pass withMiddle as false, so a
        // middle message given to them is ignored.
        if (it == options.end()) return;
        field->setText(it->toString());
        field->show();
    };
    put(kTopMessageKey, w.topField);
    if (withMiddle) put(kMiddleMessageKey, w.middleField);
    put(kBottomMessageKey, w.bottomField);
}

void MovelynAppDelegate::setStatusWithOptions(const QVariantMap& options) {
    // Has to come first, since the setters below only show things and would leave the buttons of
    // the last screen standing. The quit notice comes after the texts because it is appended to
    // the bottom one, and fitContent comes last because it needs the final content. The choice
    // screens keep the same order.
    hideEverything();
    setTexts(options, true);
    // a step that still runs after a quit (the clear of a confirmed upload)
    if (quitRequested_ && !terminating_) addQuitNotice();
    setStateIconImage(options.value(kIconKey).value<Image>());
    window_->fitContent();
    emit screenChanged();
}

void MovelynAppDelegate::setStatusMessage(const QString& text) { setStatusWithOptions({{kMiddleMessageKey, text}}); }

void MovelynAppDelegate::setButton(QPushButton* button, const QString& title, Action action) {
    button->setText(title);
    // The click handlers connected in the constructor stay for good; a new screen only replaces
    // the stored action that they look up.
    if (button == window_->leftButton) leftAction_ = std::move(action);
    if (button == window_->middleButton) middleAction_ = std::move(action);
    if (button == window_->rightButton) rightAction_ = std::move(action);
    button->show();
}

void MovelynAppDelegate::setOneChoiceWithOptions(const QVariantMap& options, Action action) {
    hideEverything();
    setTexts(options, false);
    setStateIconImage(options.value(kIconKey).value<Image>());
    setButton(window_->middleButton, options.value(kButtonTitleKey).toString(), std::move(action));
    window_->setDefaultButton(window_->middleButton);
    window_->fitContent();
    emit screenChanged();
}

void MovelynAppDelegate::setTwoChoiceWithOptions(const QVariantMap& options, Action leftAction, Action rightAction,
                                                 DefaultChoice defaultChoice, DefaultChoice escapeChoice) {
    hideEverything();
    setTexts(options, false);
    setStateIconImage(options.value(kIconKey).value<Image>());
    setButton(window_->rightButton, options.value(kRightButtonTitleKey).toString(), std::move(rightAction));
    setButton(window_->leftButton, options.value(kLeftButtonTitleKey).toString(), std::move(leftAction));
    auto button = [this](DefaultChoice c) {
        return c == DefaultChoice::None   ? nullptr
               : c == DefaultChoice::Left ? window_->leftButton
                                          : window_->rightButton;
    };
    if (defaultChoice != DefaultChoice::None) window_->setDefaultButton(button(defaultChoice));
    // None gives a null pointer, which leaves the screen without an escape button. The default
    // needs no such call, as hideEverything has already cleared it.
    window_->setEscapeButton(button(escapeChoice));
    window_->fitContent();
    emit screenChanged();
}

void MovelynAppDelegate::setStateIconImage(const Image& image) {
    QLabel* view = window_->stateIcon;
    Image radar = Resources::imageNamed(kRadarImage);
    // This test needs imageNamed to give equal values for the same name. Any other image, or none,
    // ends the animation; the timer is deleted later, through the event loop, and the pointer
    // cleared so that the next radar screen makes a new one.
    if (!image || image != radar) {
        if (radarAnimationTimer_) {
            radarAnimationTimer_->stop();
            radarAnimationTimer_->deleteLater();
            radarAnimationTimer_ = nullptr;
        }
        view->setPixmap(image ? *image : QPixmap());
        view->setVisible(static_cast<bool>(image));
        return;
    }
    if (radarIcons_.empty())
        for (const char* name : {"radar1.png", "radar2.png", "radar3.png", "radar4.png"})
            radarIcons_.push_back(Resources::imageNamed(name));
    // Starts from the current index, not from the first picture. Together with the timer that is
    // kept from one radar screen to the next, this lets the radar turn on evenly while the
    // messages of a sync change.
    const Image& frame = radarIcons_[radarAnimationIndex_ % radarIcons_.size()];
    view->setPixmap(frame ? *frame : QPixmap());
    view->show();
    if (!radarAnimationTimer_) {
        radarAnimationTimer_ = new QTimer(this);
        // One picture every half second: the four make a full turn in two seconds.
        radarAnimationTimer_->setInterval(500);
        connect(radarAnimationTimer_, &QTimer::timeout, this, [this] { updateRadarAnimation(); });
        radarAnimationTimer_->start();
    }
}

void MovelynAppDelegate::updateRadarAnimation() {
    if (radarIcons_.empty()) return;
    radarAnimationIndex_ += 1;
    if (radarAnimationIndex_ >= radarIcons_.size()) radarAnimationIndex_ = 0;
    const Image& frame = radarIcons_[radarAnimationIndex_];
    window_->stateIcon->setPixmap(frame ? *frame : QPixmap());
}

void MovelynAppDelegate::updatePercentDone(double percent) {
    QProgressBar* bar = window_->progressIndicator;
    // Read before the bar is shown: only its first appearance changes the layout, so the window is
    // not fitted again on every progress report.
    const bool shown = bar->isVisible();
    if (percent >= 100.0) {
        // the read or write is done, the step is not (the data goes to the
        // processing service, the armband restarts): busy, not a full bar
        bar->setRange(0, 0);
    } else {
        // the bar counts in tenths of a percent
        bar->setRange(0, 1000);
        // Rounded to the nearest tenth: 42.37 gives 423.7, and with the half added 424 of 1000. A
        // value below zero counts as 0. Since 100 and above took the other branch, the bar can be
        // full only by rounding, as with 99.96.
        bar->setValue(static_cast<int>(std::clamp(percent, 0.0, 100.0) * 10.0 + 0.5));
    }
    bar->show();
    if (!shown) window_->fitContent();
}

QVariantMap MovelynAppDelegate::status(const QString& middle) const {
    return {{kMiddleMessageKey, middle}, {kIconKey, icon(kRadarImage)}};
}

// --- login

void MovelynAppDelegate::loginAction() { loginAfterFailure(QString()); }

// An empty result means logged in, otherwise it is the text for the sheet. Success is read from
// isLoggedIn, not from what the attempt returns. The event loop runs during the call, so a quit or
// a link may have come in by the time it is back; callers check for both where they go on.
QString MovelynAppDelegate::tryLogin(const std::string& username, const std::string& password) {
    {
        PartnerCall call(*this);
        (void)quendra_->attemptLogin(username, password);
    }
    if (quendra_->isLoggedIn()) return {};
    return loginFailureText(false);
}

QString MovelynAppDelegate::loginFailureText(bool link) const {
    const std::optional<ServiceFailure>& failure = quendra_->lastFailure();
    // The order goes from no failure recorded, through the kinds that have a fixed text, to a
    // fault. A fault counts against what the member gave when the service refused the request, and
    // against the service otherwise; only then does the service's own reason stand alone behind
    // the prefix.
    if (!failure) return q(kLoginUnreachableText);
    switch (failure->kind) {
        case ServiceFailure::Kind::NoAnswer: return q(kLoginUnreachableText);
        case ServiceFailure::Kind::Unavailable: return q(kLoginNotAvailableText);
        case ServiceFailure::Kind::Unreadable: return q(kLoginUnreadableText);
        case ServiceFailure::Kind::Fault: break;
    }
    const QString said = shortServiceText(failure->error ? faultText(*failure->error) : std::string());
    if (failure->requestRefused()) {
        // the service refused what the member gave it
        if (link) {
            // only a fault that says so is an expired link
            const QString fault = failure->error ? q(faultText(*failure->error)) : QString();
            // Looks in the whole fault text, not in the shortened one, where the word could have
            // been cut off. Upper and lower case make no difference.
            return q(fault.contains(QStringLiteral("expired"), Qt::CaseInsensitive) ? kLinkExpiredText
                                                                                    : kLinkRefusedText);
        }
        QString text = q(kLoginRefusedText);
        if (!said.isEmpty()) text += QStringLiteral("\nQuendra says: ") + said;
        return text;
    }
    // the service could not serve the login: its own reason
    if (said.isEmpty()) return q(kLoginFaultNoReasonText);
    return q(kLoginFaultPrefix) + said;
}

void MovelynAppDelegate::loginAfterFailure(const QString& failure) {
    hideEverything();
    // A login that has succeeded meanwhile ends this, and so does a link that waits: it goes
    // before the saved login and the sheet, and shows its own outcome.
    if (quendra_->isLoggedIn() || takePendingLinkLogin()) return;
    QString message = failure;
    // Set aside, the saved login reads as empty and the keyring is not asked. Otherwise it is
    // tried on every pass, also after a typed login has failed, and the sheet opens only when it
    // fails too.
    const SavedLoginRead saved = savedLoginSetAside_ ? SavedLoginRead() : SavedLogin::read();
    if (saved.login) {
        QString savedFailure = tryLogin(saved.login->username, saved.login->password);
        if (stopping()) return;
        if (savedFailure.isEmpty()) {
            // a login saved before the account's ids were kept beside it
            if (std::optional<std::string> account = quendra_->userId();
                account && (!SavedLogin::userId() || !SavedLogin::accountId()))
                SavedLogin::setUserId(*account, quendra_->accountId().value_or(std::string()));
            quendraDidConnect();
            return;
        }
        if (takePendingLinkLogin()) return;
        // The caller's failure goes first: after a wrong typed password the sheet explains that
        // one, not the failure of the saved login tried after it.
        if (message.isEmpty()) message = savedFailure;
    }
    // Fills the sheet only before its first opening. This relies on the read giving the user name
    // both when it found a login and when the keyring was locked.
    if ((saved.login || saved.keyringLocked) && !sheetOpened_) {
        // the saved login stays what the sheet offers; what the member
        // types later is never replaced
        loginWindow()->usernameField->setText(q(*saved.username));
        loginWindow()->savePasswordCheck->setChecked(true);
    }
    if (saved.keyringLocked) loginWindow()->setSaveNote(q(kKeyringLockedReadText));
    loginWindow()->setMessage(message);
    sheetOpened_ = true;
    loginWindow()->openOverWindow();
}

void MovelynAppDelegate::loginWindowLoginPressed() {
    const std::string username = loginWindow()->usernameField->text().toStdString();
    const std::string password = loginWindow()->passwordField->text().toStdString();
    const QString failure = tryLogin(username, password);
    // Cleared at each attempt, so that the welcome screen cannot show the note of an earlier one;
    // quendraDidConnect takes it from here and empties it. Only a login that worked is saved, so a
    // mistyped password does not replace the saved one.
    loginNotSaved_.clear();
    if (loginWindow()->savePasswordCheck->isChecked() && quendra_->isLoggedIn()) {
        // with the account's ids, which a link's account is compared with
        SavedLogin::SaveFailure why = SavedLogin::SaveFailure::keyring;
        switch (SavedLogin::save(username, password, quendra_->userId().value_or(std::string()),
                                 quendra_->accountId().value_or(std::string()), &why)) {
            case SavedLogin::SaveResult::saved: break;
            case SavedLogin::SaveResult::keyringLocked: loginNotSaved_ = q(kLoginNotSavedLockedText); break;
            case SavedLogin::SaveResult::failed:
                loginNotSaved_ =
                    q(why == SavedLogin::SaveFailure::settings ? kLoginNotSavedSettingsText : kLoginNotSavedText);
                break;
        }
    }
    // The sheet stays open, with its controls off, until the call has returned and the login is
    // saved. It is closed on failure too, and loginAfterFailure opens it again with the reason,
    // the typed text still in its fields.
    closeSheet();
    if (stopping()) return;
    if (quendra_->isLoggedIn())
        quendraDidConnect();
    else
        loginAfterFailure(failure);
}

void MovelynAppDelegate::loginWindowCancelPressed() { closeSheet(); }

void MovelynAppDelegate::loginWindowSavePassPressed() {
    if (!loginWindow()->savePasswordCheck->isChecked()) {
        // Turning the box off forgets the saved login at once, without waiting for the login
        // button. A note appears only when the keyring was locked; an empty text hides the line.
        loginWindow()->setSaveNote(
            forgetSavedLogin() == SavedLogin::ForgetResult::keyringLocked ? q(kForgottenLockedText) : QString());
        return;
    }
    // the Secret Service is asked once per run; the sheet says it while the
    // box is on
    if (!secretServiceAvailable_) secretServiceAvailable_ = SavedLogin::storeAvailable();
    if (!*secretServiceAvailable_)
        loginWindow()->setSaveNote(QStringLiteral(
            "Your login cannot be saved on this computer: it has no keyring (Secret Service) to keep the "
            "password in. You will be asked to log in at the next start."));
    else
        loginWindow()->setSaveNote(SavedLogin::keyringLocked() ? q(kKeyringLockedSaveText) : QString());
}

void MovelynAppDelegate::closeSheet() {
    // Uses done and not reject: LoginSheet::reject presses the cancel button, whose handler ends
    // up here again, and does nothing at all while that button is off. Nothing happens when the
    // sheet is not built or not on the screen. done emits finished, which leads to didEndSheet.
    if (loginWindow_ && loginWindow_->isVisible()) loginWindow_->done(QDialog::Rejected);
}

void MovelynAppDelegate::didEndSheet(int) { loginWindow_->hide(); }

LoginSheet* MovelynAppDelegate::loginWindow() {
    if (loginWindow_) return loginWindow_;
    // The window is the parent and so owns the sheet; the pointer here only refers to it. The
    // sheet is built once and used again, which keeps the typed texts from one opening to the
    // next.
    loginWindow_ = new LoginSheet(window_.get());
    connect(loginWindow_->loginButton, &QPushButton::clicked, this, [this] { loginWindowLoginPressed(); });
    connect(loginWindow_->cancelButton, &QPushButton::clicked, this, [this] { loginWindowCancelPressed(); });
    // clicked comes only from the member, not from setChecked. So when loginAfterFailure ticks the
    // box for a saved login, the handler does not run and sets no note of its own.
    connect(loginWindow_->savePasswordCheck, &QCheckBox::clicked, this, [this] { loginWindowSavePassPressed(); });
    connect(loginWindow_, &QDialog::finished, this, [this](int rc) { didEndSheet(rc); });
    // The sheet may be built while a call runs or after a quit was asked for, so its new controls
    // take on the current state at once.
    updateEnabledState();
    return loginWindow_;
}

void MovelynAppDelegate::logoutAction() {
    // Only the saved login is forgotten; the running session is not touched. A box opens in the
    // locked case alone, and with open() rather than exec(), so that no second event loop starts.
    if (forgetSavedLogin() != SavedLogin::ForgetResult::keyringLocked) return;
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Forget Saved Login"), q(kForgottenLockedText),
                                QMessageBox::Ok, window_.get());
    box->setObjectName("forgottenLocked");
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

SavedLogin::ForgetResult MovelynAppDelegate::forgetSavedLogin() {
    const SavedLogin::ForgetResult result = SavedLogin::forget();
    if (result == SavedLogin::ForgetResult::keyringLocked) appLog(kForgottenLockedText);
    return result;
}

void MovelynAppDelegate::quendraDidConnect() {
    // the account the login reached, visible before any data moves
    std::optional<std::string> account = quendra_->userId();
    window_->setWindowTitle(account && !account->empty() ? q("Movelyn \u2014 " + *account) : QStringLiteral("Movelyn"));
    // the account is named on the screen too, for a computer that several
    // members share with a saved login
    QString bottom = QStringLiteral("Please ensure your movelyn is connected before proceeding.");
    if (account && !account->empty()) bottom = q("You are logged in as " + *account + ".\n\n") + bottom;
    // the login the member asked to save could not be
    if (!loginNotSaved_.isEmpty()) bottom += "\n\n" + std::exchange(loginNotSaved_, QString());
    setOneChoiceWithOptions({{kTopMessageKey, "Welcome!"},
                             {kBottomMessageKey, bottom},
                             {kButtonTitleKey, "Sync Armband"},
                             {kIconKey, icon("plug_your_movelyn.png")}},
                            [this] { findDevice(); });
}

void MovelynAppDelegate::quendraConnectFailed(const qvp::Error& error) {
    appLog("Quendra connection error: " + describeUserInfo(&error));
    // the sheet says why the link logged no one in
    loginAfterFailure(error.domain() == kQuendraconnectWithAuthTokenError ? loginFailureText(true) : QString());
}

// --- the flow's host

void MovelynAppDelegate::runStep(ArmbandStep step, const qvp::Value& argument) {
    const char* name = armbandStepName(step);
    // An interceptor takes the step's place: it gets the name and the argument, and nothing is
    // queued, so callRunning does not become true through it.
    if (stepInterceptor_) {
        stepInterceptor_(name, argument);
        return;
    }
    ArmbandController* controller = armbandController_.get();
    // The step and its argument are copied into the queued function, but the controller is a plain
    // pointer. That holds because the destructor ends the queue before it resets the controller;
    // changing that order would leave a running step with a dead pointer.
    opQue_->add(name, [controller, step, argument] { runArmbandStep(*controller, step, argument); });
    updateEnabledState();
}

void MovelynAppDelegate::cancelQueuedSteps() {
    if (opQue_) opQue_->cancelAllOperations();
}

void MovelynAppDelegate::partnerCall(const std::function<void()>& call) {
    PartnerCall running(*this);
    call();
}

// Runs the function from the event loop, after the current call stack has unwound, and drops it if
// this object is gone by then.
void MovelynAppDelegate::post(std::function<void()> fn) { QTimer::singleShot(0, this, std::move(fn)); }

void MovelynAppDelegate::log(const std::string& text) { appLog(text); }

void MovelynAppDelegate::syncChanged() {
    switch (flow_->state()) {
        case SyncState::Idle: return;
        case SyncState::Finding:
            setStatusWithOptions({{kTopMessageKey, "Scanning..."}, {kIconKey, icon(kRadarImage)}});
            return;
        case SyncState::NotFound: return showNotFound();
        case SyncState::FinishingFirmware:
            setStatusWithOptions({{kMiddleMessageKey, "Finishing the last firmware upgrade ..."},
                                  {kBottomMessageKey, "Do NOT disconnect your movelyn or turn off your Mac!"},
                                  {kIconKey, icon(kRadarImage)}});
            return;
        case SyncState::ReadingConfigurations:
            setStatusWithOptions({{kTopMessageKey, "Armband found"},
                                  {kBottomMessageKey, "Connecting..."},
                                  {kIconKey, icon(kRadarImage)}});
            return;
        // the screen stays while the service is asked
        case SyncState::DecidingOwner: return;
        case SyncState::AskingOwner: return determineAssociation();
        case SyncState::Associating: return setStatusWithOptions(status("Associating armband..."));
        case SyncState::WritingSubject: return updateSubjectAction();
        case SyncState::WritingDisplay: return updateDisplayAction();
        case SyncState::WritingReminders: return updateRemindersAction();
        case SyncState::ReadingData: return fetchArmbadData();
        case SyncState::Uploading: return setStatusWithOptions(status("Uploading sensor data..."));
        case SyncState::Clearing: return clearDataAction();
        case SyncState::CheckingFirmware:
            // One state covers both the check and the write that may follow it. The flow tells
            // which one it is in, and the write needs its own screen with the warning not to
            // disconnect.
            return flow_->firmwareWriting() ? showFirmwareWrite() : upgradeFirmwareAction();
        case SyncState::SettingClock: return updateTime();
        case SyncState::Done: return doneAction();
        case SyncState::Failed: return showFailure();
        case SyncState::Quitting:
            // With no call running the quit needs no notice, so the screen is left as it is.
            if (callRunning()) showQuitPending();
            return;
    }
}

// --- the step chain

void MovelynAppDelegate::findDevice() { flow_->start(); }

void MovelynAppDelegate::associateArmband() { flow_->associate(); }

void MovelynAppDelegate::showNotFound() {
    QString top = QStringLiteral("Armband not found");
    QString bottom = QStringLiteral("Please check that the movelyn is connected to your Mac and try again.");
    // which one is the member's is not known: none was taken
    if (flow_->moreThanOneArmband()) bottom = q(kMoreThanOneArmbandText);
    // it was found, and is held: the not-connected line would contradict it
    if (flow_->armbandInUse()) {
        top = q(kArmbandInUseTitle);
        bottom = q(kArmbandHeldElsewhereText);
    }
    setTwoChoiceWithOptions(
        {{kTopMessageKey, top},
         {kBottomMessageKey, bottom},
         {kLeftButtonTitleKey, "Quit"},
         {kRightButtonTitleKey, "Try Again"},
         {kIconKey, icon("Warning.png")}},
        [this] { quitAction(); }, [this] { findDevice(); }, DefaultChoice::Right);
}

// The association question; the account it is about is named, for a
// computer shared with a saved login.
void MovelynAppDelegate::determineAssociation() {
    // An empty account gives "your account" instead of a name. In both questions Return and Escape
    // stand for No, which quits, so associating the armband takes the Yes button itself.
    const std::string account = flow_->account();
    const std::string theAccount = account.empty() ? std::string("your account") : "the account " + account;
    if (flow_->owner() == Owner::Another)
        setTwoChoiceWithOptions(
            {{kTopMessageKey, "This armband is already associated with another account."},
             {kBottomMessageKey, q("Would you like to associate it with " + theAccount + " now?")},
             {kLeftButtonTitleKey, "Yes"},
             {kRightButtonTitleKey, "No"},
             {kIconKey, icon("Warning.png")}},
            [this] { associateArmband(); }, [this] { quitAction(); }, DefaultChoice::Right, DefaultChoice::Right);
    else
        setTwoChoiceWithOptions(
            {{kTopMessageKey, q("Would you like to associate this armband with " + theAccount + "?")},
             {kLeftButtonTitleKey, "Yes"},
             {kRightButtonTitleKey, "No"},
             {kIconKey, icon("Info.png")}},
            [this] { associateArmband(); }, [this] { quitAction(); }, DefaultChoice::Right, DefaultChoice::Right);
}

void MovelynAppDelegate::updateSubjectAction() { setStatusWithOptions(status("Updating user information...")); }

void MovelynAppDelegate::updateDisplayAction() { setStatusWithOptions(status("Updating display information...")); }

void MovelynAppDelegate::updateRemindersAction() { setStatusWithOptions(status("Updating reminders...")); }

void MovelynAppDelegate::fetchArmbadData() { setStatusWithOptions(status("Retrieving sensor data...")); }

void MovelynAppDelegate::clearDataAction() { setStatusWithOptions(status("Removing old data...")); }

void MovelynAppDelegate::upgradeFirmwareAction() { setStatusWithOptions(status("Checking for firmware upgrade...")); }

void MovelynAppDelegate::showFirmwareWrite() {
    setStatusWithOptions({{kMiddleMessageKey, "Upgrading firmware ..."},
                          {kBottomMessageKey, "Do NOT disconnect your movelyn or turn off your Mac!"},
                          {kIconKey, icon(kRadarImage)}});
}

void MovelynAppDelegate::updateTime() { setStatusWithOptions(status("Setting armband clock...")); }

void MovelynAppDelegate::doneAction() {
    setOneChoiceWithOptions(
        {{kTopMessageKey,
          "Upload was successful!\n\nTo view the data you have uploaded, please remember to refresh "
          "your browser when you return to it."},
         {kBottomMessageKey, q("Battery charge " + flow_->batteryCharge() + "%\nThank you for using Quendra movelyn.")},
         {kButtonTitleKey, "Quit"},
         {kIconKey, icon("refresh_icon.png")}},
        [this] { quitAction(); });
}

// --- errors

void MovelynAppDelegate::webserviceError(const std::optional<qvp::Error>& error) { flow_->webServiceFailed(error); }

void MovelynAppDelegate::armbandError(const std::optional<qvp::Error>& error) { flow_->armbandError(error); }

namespace {

// The sentence of each fact of a failure, said before the support text.
const char* noteText(SyncNote note) {
    switch (note) {
        case SyncNote::NoArmbandAccess: return kNoArmbandAccessText;
        case SyncNote::ArmbandInUse: return kArmbandInUseText;
        case SyncNote::ArmbandDisconnected: return kArmbandDisconnectedText;
        case SyncNote::ServerRefused: return kServerRefusedText;
        case SyncNote::ServerUnreachable: return kServerUnreachableText;
        case SyncNote::ServerNoReplyInTime: return kServerNoReplyInTimeText;
        case SyncNote::ServerConnectionLost: return kServerConnectionLostText;
        case SyncNote::ServerAnswerUnreadable: return kServerAnswerUnreadableText;
        case SyncNote::ServerTooSlow: return kServerTooSlowText;
        case SyncNote::NotCleared: return kNotClearedText;
        case SyncNote::ClearedButNoFirmware: return kClearedButNoFirmwareText;
        case SyncNote::ClearedButNoClock: return kClearedButNoClockText;
        case SyncNote::UploadFailed: return kUploadFailedText;
        case SyncNote::UploadUnconfirmed: return kUploadUnconfirmedText;
        case SyncNote::FirmwareNotFinished: return kFirmwareNotFinishedText;
        case SyncNote::FirmwareNotKept: return kFirmwareNotKeptText;
        case SyncNote::KeptFirmwareMissing: return kKeptFirmwareMissingText;
        case SyncNote::KeptFirmwareDamaged: return kKeptFirmwareDamagedText;
        case SyncNote::KeptFirmwareForAnotherModel: return kKeptFirmwareForAnotherModelText;
        // Null because this fact changes the whole message rather than adding a sentence:
        // showFailure then uses tooMuchDataText alone. The switch has no default, so a compiler
        // can warn when a new note has no text here.
        case SyncNote::TooMuchData: return nullptr;
    }
    return nullptr;
}

// "2 days 3 hours 4 minutes"; at least "1 minute".
std::string spanText(long long seconds) {
    // Rounds to whole minutes: 183840 seconds are 3064 minutes, which gives 2 days, 3 hours and 4
    // minutes. 89 seconds are 1 minute and 90 are 2; 10 would round to 0 and are raised to 1.
    // Parts that are zero are left out, so 3600 gives "1 hour", and as one minute is the least,
    // the text is never empty.
    const long long minutes = std::max(1LL, (seconds + 30) / 60);
    const std::pair<long long, const char*> parts[] = {
        {minutes / 1440, "day"}, {minutes / 60 % 24, "hour"}, {minutes % 60, "minute"}};
    std::string text;
    for (const auto& [n, unit] : parts) {
        if (n == 0) continue;
        if (!text.empty()) text += ' ';
        text += std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    }
    return text;
}

// The clock's failure when the daylight-saving change lay before the
// service's clock: the computer's clock is behind; empty otherwise.
std::string clockBehindText(const std::optional<qvp::Error>& error) {
    if (!error) return {};
    const qvp::Value& service = error->userInfo().get(kQVServiceTime);
    const qvp::Value& set = error->userInfo().get(kArmbandClockSetTime);
    if (!service.isNumber() || !set.isNumber()) return {};
    // Both times are seconds since the epoch. An empty result, for a missing time, one that is not
    // a number or a clock that is not behind, tells showFailure to keep the general sentence of
    // the note.
    const long long behind = service.asInt64() - set.asInt64();
    if (behind <= 0) return {};
    const QString when = QLocale().toString(QDateTime::fromSecsSinceEpoch(set.asInt64()), QLocale::LongFormat);
    return "The upload succeeded and the armband was cleared. Its clock was set to this computer's time, " +
           when.toStdString() + ", but this computer's clock is " + spanText(behind) +
           " behind the data-processing service's, so its daylight-saving change could not be set: please "
           "correct the computer's clock and sync again.";
}

}  // namespace

void MovelynAppDelegate::showFailure() {
    const SyncFailure& failure = flow_->failure();
    QString bottom;
    for (SyncNote note : failure.notes) {
        const char* text = noteText(note);
        // Declared outside the condition because text may point into it: the string has to live
        // until the sentence has been logged and added.
        std::string behind;
        if (note == SyncNote::ClearedButNoClock && !(behind = clockBehindText(failure.error)).empty())
            text = behind.c_str();
        if (!text) continue;
        appLog(text);
        bottom += q(text) + "\n\n";
    }
    bottom += q(supportText());
    // trying again cannot help
    if (failure.has(SyncNote::TooMuchData)) bottom = q(tooMuchDataText());
    // A failure marked for both services is headed as the webservice's; with neither mark it
    // counts as the armband's.
    const char* heading = failure.webService          ? "Quendra webservice error!"
                          : failure.processingService ? "Data-processing service error!"
                                                      : "Armband Error!";
    setOneChoiceWithOptions(
        {{kTopMessageKey, heading}, {kBottomMessageKey, bottom}, {kButtonTitleKey, "Quit"}, {kIconKey, icon("No.png")}},
        [this] { quitAction(); });
}

// --- help and debug

void MovelynAppDelegate::showHelpURL() { QDesktopServices::openUrl(QUrl(QStringLiteral(QV_PARTNER_HELP_URL))); }

namespace {
const char* kTestTop = "The top message string. This text is longer than typically shown.";
const char* kTestBottom = "The bottom message string. It is used to display more details.";
}  // namespace

void MovelynAppDelegate::showTestTwoChocie() {
    if (callRunning()) return;
    setTwoChoiceWithOptions(
        {{kTopMessageKey, kTestTop},
         {kBottomMessageKey, kTestBottom},
         {kRightButtonTitleKey, "Right Button"},
         {kLeftButtonTitleKey, "Left Button"},
         {kIconKey, icon("Info.png")}},
        [this] { leaveTestScreen(); }, [this] { leaveTestScreen(); });
}

void MovelynAppDelegate::showTestOneChoice() {
    if (callRunning()) return;
    setOneChoiceWithOptions({{kTopMessageKey, kTestTop},
                             {kBottomMessageKey, kTestBottom},
                             {kButtonTitleKey, "A Button"},
                             {kIconKey, icon("Info.png")}},
                            [this] { leaveTestScreen(); });
}

// A test screen's button: back to where the member was, Welcome or the login.
void MovelynAppDelegate::leaveTestScreen() {
    if (quendra_->isLoggedIn())
        quendraDidConnect();
    else
        loginAction();
}

void MovelynAppDelegate::showTestMessage() {
    if (callRunning()) return;
    setStatusWithOptions(
        {{kTopMessageKey, kTestTop},
         {kMiddleMessageKey, "The middle message string. It is often used for the single message case."},
         {kBottomMessageKey, kTestBottom},
         {kIconKey, icon(kRadarImage)}});
}

void MovelynAppDelegate::resetArmbandAction() {
    // never while a step holds the armband
    if (callRunning() || stopping() || resetQuestion_) return;
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Reset Armband"),
                                QStringLiteral("Reset the armband?"), QMessageBox::NoButton, window_.get());
    box->setObjectName("resetQuestion");
    box->setInformativeText(QStringLiteral(
        "The armband's data that has not been uploaded yet and its settings will be erased. This cannot be undone."));
    QPushButton* reset = box->addButton(QStringLiteral("Reset"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    // Cancel answers both Return and Escape, so the data is erased only when the Reset button
    // itself is pressed.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The box is opened without blocking, so the answer comes here later. resetQuestion_, which
    // keeps a second question from opening, is cleared whatever the answer, and before the reset
    // starts.
    connect(box, &QMessageBox::finished, this, [this, box, reset] {
        const bool confirmed = box->clickedButton() == reset;
        resetQuestion_ = nullptr;
        if (confirmed) resetArmband();
    });
    resetQuestion_ = box;
    box->open();
}

void MovelynAppDelegate::resetArmband() {
    // Asked again because events went on while the question stood open: a step or a quit may have
    // started since.
    if (callRunning() || stopping()) return;
    std::shared_ptr<QVArmband> armband = armbandController_->armband();
    qvp::Error error;
    bool cleared = armband && armband->clearArmbandData(kResetEverything, &error);
    if (!cleared) {
        // An error with an empty domain was not filled in, as when no armband was found. It is
        // passed on as no error rather than as an empty one, and the log then says "(null)".
        std::optional<qvp::Error> reported;
        if (!error.domain().empty()) reported = error;
        appLog("error: " + describeLocalized(reported ? &*reported : nullptr));
        armbandError(reported);
        return;
    }
    setStatusMessage("Armband was reset");
    // outside a sync nothing more needs it: another session may take it
    if (!syncRunning()) armbandController_->closeArmband();
}

void MovelynAppDelegate::testQVSessionAction() { closeSheet(); }

void MovelynAppDelegate::testDeviceAction() { closeSheet(); }

}  // namespace movelyn
