// MovelynAppDelegate: the application controller. It starts the program
// (URL scheme registration, setup mode, the two working controllers and the
// step queue), takes the URLs of its scheme, logs the member in, and shows
// the synchronisation that SyncFlow leads (source/app/SyncFlow.h): each of
// the flow's states has its screen here, and the buttons answer the flow.
// The rules of the sync (whose armband it is, what follows what, what still
// runs after a quit) are the flow's, not this file's.
//
// Thread rules: everything here runs on the main thread. The armband steps
// run one at a time on the queue's worker thread; their results come back
// here on the main thread while the step waits. Partner calls run on the
// main thread and keep the event loop turning while they wait.
//
// Quitting has one path (the "Quit" buttons, the menu, closing the window,
// SIGTERM, SIGINT, SIGHUP): steps that have not started are cancelled, the
// flow stops the running one at its next exchange with the armband (a clear
// after a confirmed upload and a firmware write that has begun run to their
// end), the screen says so at once, and the program ends once nothing runs.
#ifndef MOVELYN_MOVELYNAPPDELEGATE_H
#define MOVELYN_MOVELYNAPPDELEGATE_H

#include "ArmbandController.h"
#include "LoginSheet.h"
#include "MovelynWindow.h"
#include "QuendraBackendController.h"
#include "Resources.h"
#include "SavedLogin.h"
#include "SchemeRegistration.h"
#include "StepQueue.h"
#include "SyncFlow.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

Q_DECLARE_METATYPE(movelyn::Image)

namespace movelyn {

// Keys of a screen description.
inline const QString kTopMessageKey = QStringLiteral("TopMessageKey");
inline const QString kMiddleMessageKey = QStringLiteral("MiddleMessageKey");
inline const QString kBottomMessageKey = QStringLiteral("BottomMessageKey");
inline const QString kIconKey = QStringLiteral("IconKey");
inline const QString kButtonTitleKey = QStringLiteral("ButtonTitleKey");
inline const QString kLeftButtonTitleKey = QStringLiteral("LeftButtonTitleKey");
inline const QString kRightButtonTitleKey = QStringLiteral("RightButtonTitleKey");

// The bottom text of both error screens.
std::string supportText();
// What the armband error screen adds when the armband's device could not be
// opened for want of permission.
inline constexpr const char* kNoArmbandAccessText =
    "This computer gives Movelyn no access to the armband: unplug the armband and plug it in again, "
    "and if that does not help, ask your administrator to add your user to the group that owns the "
    "armband's device.";

// What the armband error screen adds when another program holds the armband.
inline constexpr const char* kArmbandInUseText = "Another program is using the armband: close it and try again.";
// The screen of a search that found the armband held by another program,
// which may be Movelyn in another user's session on this computer.
inline constexpr const char* kArmbandInUseTitle = "Armband in use";
inline constexpr const char* kArmbandHeldElsewhereText =
    "Another program is using the armband. It may be Movelyn in another user's session on this computer: "
    "switch to that session and quit Movelyn there, or unplug the armband and plug it in again, which frees it. "
    "Then try again.";
// What the not-found screen says when more than one armband is attached.
inline constexpr const char* kMoreThanOneArmbandText =
    "More than one armband is connected: please connect only yours and try again.";
// The sentences the armband error screen adds to the support text: the
// clear failed after a good upload (the data stays on the armband), ...
inline constexpr const char* kNotClearedText =
    "The upload succeeded, but the armband could not be cleared, so its data will be sent again at the next sync.";
// ... the data-processing server could not be reached with the data read,
inline constexpr const char* kServerUnreachableText =
    "The data-processing server could not be reached, so the armband keeps its data: please check your internet "
    "connection.";
// ... it was reached, and answered that it could not take the data (a
// fault, an HTTP error),
inline constexpr const char* kServerRefusedText =
    "The data-processing server could not take the data now, so the armband keeps its data: please try again later.";
// ... it was reached and gave no answer: the data left and none came in
// time, it ended the connection, its answer was no HTTP one, or the link was
// too slow for the data to leave,
inline constexpr const char* kServerNoReplyInTimeText =
    "The data-processing server did not answer in time, so the armband keeps its data: please try again later.";
inline constexpr const char* kServerConnectionLostText =
    "The data-processing server ended the connection without an answer, so the armband keeps its data: please try "
    "again later.";
inline constexpr const char* kServerAnswerUnreadableText =
    "The data-processing server's answer could not be read, so the armband keeps its data: please try again later.";
inline constexpr const char* kServerTooSlowText =
    "The connection to the data-processing server was too slow to send the data, so the armband keeps its data: "
    "please check your internet connection.";
// ... the firmware transfer stopped before its end,
inline constexpr const char* kFirmwareNotFinishedText =
    "The firmware upgrade did not finish. Keep your movelyn connected and sync again: the upgrade is tried again.";
// ... the new firmware could not be kept on this computer first, so it was
// not written,
inline constexpr const char* kFirmwareNotKeptText =
    "The new firmware could not be saved on this computer first, so it was not written and waits for a later sync: "
    "please free some disk space, or check that your cache folder can be written.";
// ... the armband waits in its bootloader, and no firmware kept here can be
// written to it: none is meant for it, the one kept is damaged, or it is for
// another model,
inline constexpr const char* kKeptFirmwareMissingText =
    "The armband waits in its firmware upgrade mode, and no firmware kept on this computer is meant for it, so its "
    "upgrade cannot be finished here: sync it on the computer that began the upgrade, or call Tech Support.";
inline constexpr const char* kKeptFirmwareDamagedText =
    "The armband waits in its firmware upgrade mode, but the firmware kept on this computer for it is damaged, so its "
    "upgrade cannot be finished: keep your movelyn connected and call Tech Support.";
inline constexpr const char* kKeptFirmwareForAnotherModelText =
    "The armband waits in its firmware upgrade mode, but the firmware kept on this computer is for another armband "
    "model, so it is not written: sync it on the computer that began its upgrade, or call Tech Support.";
// ... the data went up and the armband was cleared before the last step
// failed: nothing is lost,
inline constexpr const char* kClearedButNoFirmwareText =
    "The upload succeeded and the armband was cleared: only its firmware could not be updated.";
inline constexpr const char* kClearedButNoClockText =
    "The upload succeeded and the armband was cleared: only its clock could not be set.";
// ... the armband was unplugged during the step.
inline constexpr const char* kArmbandDisconnectedText = "The armband was disconnected: please connect it again.";
// What the sheet says when the saved password is in a locked keyring, and
// when the box is ticked while the keyring is locked; and what the welcome
// screen adds when the login the member asked to save was not saved.
inline constexpr const char* kKeyringLockedReadText =
    "Your keyring is locked, so your saved password could not be read: please type it, or unlock the keyring "
    "and start Movelyn again.";
inline constexpr const char* kKeyringLockedSaveText =
    "Your login cannot be saved while your keyring is locked: unlock it before you log in, or you will be asked "
    "to log in at the next start.";
inline constexpr const char* kLoginNotSavedLockedText = "Your login was not saved: your keyring is locked.";
inline constexpr const char* kLoginNotSavedText = "Your login was not saved: the keyring did not take the password.";
inline constexpr const char* kLoginNotSavedSettingsText =
    "Your login was not saved: Movelyn could not write its settings (your home folder may be full or read-only).";
// What is said when the saved login is forgotten while the keyring is locked.
inline constexpr const char* kForgottenLockedText =
    "Your saved password stays in your keyring while it is locked; Movelyn removes it once the keyring is "
    "unlocked.";
// What the armband error screen says, in place of the support text, when the
// armband holds more data than one read can take: trying again cannot help.
std::string tooMuchDataText();
// What the web service error screen adds to the support text when the
// upload failed.
inline constexpr const char* kUploadFailedText =
    "The upload did not go through, so the armband keeps its data for the next sync.";
// ... when the upload left and the partner confirmed nothing.
inline constexpr const char* kUploadUnconfirmedText =
    "Quendra did not confirm the upload, so the armband keeps its data and the next sync sends it again.";
// What a screen adds while a quit waits for the running step.
inline constexpr const char* kQuitPendingText = "Movelyn will quit as soon as the current step has finished.";

// What the login sheet says when a login gave no member's record.
inline constexpr const char* kLoginRefusedText = "User name or password not accepted.";
inline constexpr const char* kLinkExpiredText =
    "Your link from the Quendra page has expired. Please log in, or open the link again from the page.";
inline constexpr const char* kLinkRefusedText =
    "Quendra did not accept your link from the Quendra page. Please log in, or open the link again from the page.";
inline constexpr const char* kLoginNotAvailableText = "Quendra is not available right now. Please try again later.";
inline constexpr const char* kLoginUnreadableText =
    "Quendra could not log you in: its answer could not be read. Please try again later.";
inline constexpr const char* kLoginUnreachableText =
    "Quendra could not be reached. Please check your internet connection and try again.";
// before the service's own reason for another fault, and without one
inline constexpr const char* kLoginFaultPrefix = "Quendra could not log you in: ";
inline constexpr const char* kLoginFaultNoReasonText = "Quendra could not log you in. Please try again later.";

class MovelynAppDelegate : public QObject, public QuendraBackendControllerDelegate, public SyncHost {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    // Creation: scheme registration, setup mode, then (outside setup mode)
    // the controllers and the queue.
    MovelynAppDelegate();
    ~MovelynAppDelegate() override;
    // What setup mode does, with no window (a display is not needed): the
    // scheme registration, its log line and the marker's removal.
    static void runSetupMode();

    void applicationDidFinishLaunching();
    // The text of a URL given to the program (command line, another start).
    void handleGetURLEvent(const std::string& urlText);
    // Another start asks for the window (its link, if any, follows): the
    // window comes forward with the starter's activation (WindowActivation.h),
    // and again with it once a login of the link that follows has ended.
    void activateWindow(const std::string& activation);
    void quitAction();
    void applicationWillTerminate();

    // What ending the program means (default: leave Qt's event loop).
    void setTerminateHandler(std::function<void()> handler) { terminateHandler_ = std::move(handler); }
    // Tests: armband steps go to this function (name and argument) instead
    // of the queue; the test answers with the results.
    using StepInterceptor = std::function<void(const std::string& name, const qvp::Value& argument)>;
    void setStepInterceptor(StepInterceptor interceptor) { stepInterceptor_ = std::move(interceptor); }
    StepQueue* stepQueue() const { return opQue_.get(); }

    // --- screens
    void hideEverything();
    void setStatusWithOptions(const QVariantMap& options);
    void setStatusMessage(const QString& text);
    void setOneChoiceWithOptions(const QVariantMap& options, Action action);
    // Which button of a two-choice screen Enter presses (and has the focus),
    // and which one Escape presses: none unless one choice is plainly the
    // way on, or the safe answer to a question.
    enum class DefaultChoice { None, Left, Right };
    void setTwoChoiceWithOptions(const QVariantMap& options, Action leftAction, Action rightAction,
                                 DefaultChoice defaultChoice = DefaultChoice::None,
                                 DefaultChoice escapeChoice = DefaultChoice::None);
    void setStateIconImage(const Image& image);
    void updateRadarAnimation();
    // the flow relays the armband's progress (SyncHost)
    void updatePercentDone(double percent) override;

    // --- login
    void loginAction();
    void loginWindowLoginPressed();
    void loginWindowCancelPressed();
    void loginWindowSavePassPressed();
    void didEndSheet(int returnCode);
    void logoutAction();
    void quendraDidConnect() override;
    // A token login that failed: logged, then the login with what the sheet
    // says of the link.
    void quendraConnectFailed(const qvp::Error& error) override;

    // --- the step chain: "Sync Armband" and "Yes" answer the flow; the
    // others show the screen of the flow's state
    void findDevice();
    void associateArmband();
    void determineAssociation();
    void updateSubjectAction();
    void updateDisplayAction();
    void updateRemindersAction();
    void fetchArmbadData();
    void clearDataAction();
    void upgradeFirmwareAction();
    void updateTime();
    void doneAction();
    // the firmware write's screen, with its warning
    void showFirmwareWrite();

    // --- errors: the armband steps' results go to the flow (the armband
    // controller's delegate); these two end a sync on its error screen
    void armbandError(const std::optional<qvp::Error>& error);
    void webserviceError(const std::optional<qvp::Error>& error);

    // --- help and debug
    void showHelpURL();
    void showTestTwoChocie();
    void showTestOneChoice();
    void showTestMessage();
    // Asks first (window-modal, Cancel the default); only "Reset" clears.
    void resetArmbandAction();
    QMessageBox* resetQuestion() const { return resetQuestion_; }
    void testQVSessionAction();
    void testDeviceAction();

    // --- state (the window's elements are public fields of the window)
    MovelynWindow* window() const { return window_.get(); }
    // The login sheet, built on first use (launch builds it right after
    // showing the window).
    LoginSheet* loginWindow();
    QuendraBackendController* quendra() const { return quendra_.get(); }
    ArmbandController* armbandController() const { return armbandController_.get(); }
    bool shouldQuit() const { return shouldQuit_; }
    SyncFlow* syncFlow() const { return flow_.get(); }
    bool noWrite() const { return flow_ && flow_->noWrite(); }
    bool noClear() const { return flow_ && flow_->noClear(); }
    const std::optional<std::string>& tokenFromWeb() const { return tokenFromWeb_; }
    const QTimer* radarAnimationTimer() const { return radarAnimationTimer_; }
    std::uint32_t radarAnimationIndex() const { return radarAnimationIndex_; }
    // An armband step or a partner call runs.
    bool callRunning() const;
    bool quitRequested() const { return quitRequested_; }
    // From "Sync Armband" (or "Try Again") to the screen that ends the sync.
    bool syncRunning() const { return flow_ && flow_->running(); }

signals:
    // A screen has been put up (for watchers such as the tests).
    void screenChanged();

private:
    // A partner call: buttons off, events served, quit held back.
    class PartnerCall;
    friend class PartnerCall;

    void requestQuit();
    // The current screen says that the program ends once the running step
    // has finished.
    void showQuitPending();
    void addQuitNotice();
    void maybeFinishQuit();
    void terminate();
    // --- SyncHost
    void syncChanged() override;
    void runStep(ArmbandStep step, const qvp::Value& argument) override;
    void cancelQueuedSteps() override;
    void partnerCall(const std::function<void()>& call) override;
    void post(std::function<void()> fn) override;
    void log(const std::string& text) override;
    // the screens of the flow's states that have no Part method of their own
    void showNotFound();
    void leaveTestScreen();
    SavedLogin::ForgetResult forgetSavedLogin();
    void showFailure();
    void stepQueueIdle();
    // Cancels what has not started and waits for the running step, serving
    // its calls to the main thread meanwhile.
    void drainQueue();
    void updateEnabledState();
    void setButton(QPushButton* button, const QString& title, Action action);
    void setTexts(const QVariantMap& options, bool withMiddle);
    QVariantMap status(const QString& middle) const;
    // the login stops once a quit is asked for
    bool stopping() const { return quitRequested_; }
    // What the sheet says of the last login that gave no record (link: a
    // link's token login).
    QString loginFailureText(bool link) const;
    void closeSheet();
    // One login attempt: "" when logged in, else what the sheet says.
    QString tryLogin(const std::string& username, const std::string& password);
    // The login after a failure (none: the first): the saved login, else
    // the sheet with the failure's text; a link's login instead when one
    // came during the attempt.
    void loginAfterFailure(const QString& failure);
    // A link while no one is logged in: its token logs in (the sheet
    // closes), at once or when the login attempt that runs has failed.
    void loginWithLink();
    bool takePendingLinkLogin();
    // The token login of the last link: "Connecting to Quendra...", then
    // welcome, or the login after a failure without the saved login.
    void connectWithToken();
    // After a link's login: the saved login goes when it is of another
    // account, and stays when it is the link's own.
    void settleSavedLogin();
    void resetArmband();

    std::unique_ptr<BackgroundSchemeRegistration> schemeRegistration_;
    std::unique_ptr<MovelynWindow> window_;
    LoginSheet* loginWindow_ = nullptr;  // owned by the window
    std::vector<Image> radarIcons_;
    QTimer* radarAnimationTimer_ = nullptr;
    std::uint32_t radarAnimationIndex_ = 0;
    std::unique_ptr<QuendraBackendController> quendra_;
    std::unique_ptr<ArmbandController> armbandController_;
    std::unique_ptr<StepQueue> opQue_;
    std::unique_ptr<SyncFlow> flow_;
    std::optional<std::string> tokenFromWeb_;
    bool shouldQuit_ = false;

    Action leftAction_, middleAction_, rightAction_;
    bool loggingIn_ = false;           // launch has come to the login
    bool linkLoginPending_ = false;    // a link came during a login attempt
    bool savedLoginSetAside_ = false;  // a link's token logged no one in
    bool sheetOpened_ = false;
    // the activation of the last start that asked for the window, until a
    // login of the link it handed over has ended
    std::optional<std::string> handOverActivation_;
    std::optional<bool> secretServiceAvailable_;
    // why the login the member asked to save was not saved, for the welcome
    QString loginNotSaved_;
    QPointer<QMessageBox> resetQuestion_;
    int partnerCalls_ = 0;
    bool quitRequested_ = false;
    bool terminating_ = false;
    bool quitDeferralLogged_ = false;
    std::function<void()> terminateHandler_;
    StepInterceptor stepInterceptor_;
};

}  // namespace movelyn

#endif
