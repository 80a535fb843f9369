// The login sheet: user name, password, the check box that saves the login,
// and the login and cancel buttons, with a line that tells why the last
// login failed and a note under the check box. Window-modal over the main
// window and opened with open(), so the main event loop keeps running; like
// a sheet it stays centred over its window, also when the window manager
// places or moves the window after the sheet opened.
//
// It takes the size its content needs, never beyond the screen's available
// area: on a small screen it grows wider first, then the failure line
// scrolls. Centred over the window as far as that area lets it.
#ifndef MOVELYN_LOGINSHEET_H
#define MOVELYN_LOGINSHEET_H

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QAbstractNativeEventFilter>
#include <QScrollArea>

#include <optional>

namespace movelyn {

// A top-level widget on an X display as the display has it now, in the
// widget's units: its own window and the window manager's frame around it
// (the window itself where nothing frames it), and whether it is mapped.
struct ShownOnTheDisplay {
    QRect client;
    QRect frame;
    bool mapped = false;
};
// none off X11, or before the widget has a window
std::optional<ShownOnTheDisplay> shownOnTheDisplay(const QWidget& widget);

class LoginSheet : public QDialog, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit LoginSheet(QWidget* window);
    ~LoginSheet() override;
    LoginSheet(const LoginSheet&) = delete;
    LoginSheet& operator=(const LoginSheet&) = delete;

    // Opens the sheet centred over the window it belongs to.
    void openOverWindow();
    // Why the last login failed; none ("") hides the line.
    void setMessage(const QString& text);
    // The note under the check box; none ("") hides it.
    void setSaveNote(const QString& text);

    QLineEdit* usernameField;
    QLineEdit* passwordField;
    QCheckBox* savePasswordCheck;
    QLabel* messageField;
    QLabel* saveNoteField;
    QPushButton* loginButton;
    QPushButton* cancelButton;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // a new palette gives the message line its colour again
    void changeEvent(QEvent* event) override;
    // Escape presses the cancel button rather than closing behind the
    // controller's back.
    void reject() override;

private:
    // The frame margins to size and place the sheet with: on X11 those the
    // display shows once the sheet is mapped at the size asked for, else the
    // last such (none before it was first framed); elsewhere Qt's.
    QSize knownFrameMargins();
    // Sizes the sheet for its content and the screen, and centres it over
    // its window inside the screen's available area.
    void fitAndCentre();
    // On X11, once the display has shown, framed, moved or sized the sheet:
    // fitted and centred again where it was sized with other margins than
    // its frame's, placed elsewhere as it appeared, centred at another size
    // or over an older place of the window, or where the display has it
    // outside the screen's available area and not as it was put.
    void checkPlacement();
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
    // the height the sheet needs at a width, with the failure line at the
    // given height
    int heightForContent(int width, int messageHeight);
    // the window manager's frame around the sheet, as Qt knows it (none
    // before it framed it)
    QSize frameMargins() const { return frameGeometry().size() - geometry().size(); }
    // the message line in red that keeps its contrast with the sheet's
    // background, light or dark
    void colourMessage();

    // the failure line, which scrolls when the screen has no room for it
    QScrollArea* messageScroll_ = nullptr;
    // What the sheet was last centred for: the window's frame and the
    // sheet's own frame margins, and the frame it was given. The window
    // manager places the window and frames both once they are on the
    // screen, after the sheet opened; Qt tells of no frame alone, the
    // display does (nativeEventFilter). Only these and the sheet's content
    // move it: a late answer of the window manager to its own size does
    // not, nor does the member's moving it aside.
    QRect centredOver_;
    QSize centredMargins_;
    QRect placed_;
    // the margins of the sheet's last frame on the display
    QSize lastMargins_;
    // shown anew and not yet seen where it was put: the window manager may
    // have placed it elsewhere
    bool shownAnew_ = false;
    bool checkQueued_ = false;
    // fits after a check, since the sheet was shown: a window manager that
    // keeps changing what it was asked for is not chased
    int refits_ = 0;
    static constexpr int kMostRefits = 8;
};

}  // namespace movelyn

#endif
