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
#include <QScrollArea>

namespace movelyn {

class LoginSheet : public QDialog {
    Q_OBJECT
public:
    explicit LoginSheet(QWidget* window);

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
    // Sizes the sheet for its content and the screen, and centres it over
    // its window inside the screen's available area.
    void fitAndCentre();
    // the height the sheet needs at a width, with the failure line at the
    // given height
    int heightForContent(int width, int messageHeight);
    // the window manager's frame around the sheet (none before it framed it)
    QSize frameMargins() const { return frameGeometry().size() - geometry().size(); }
    // the message line in red that keeps its contrast with the sheet's
    // background, light or dark
    void colourMessage();

    // the failure line, which scrolls when the screen has no room for it
    QScrollArea* messageScroll_ = nullptr;
    // What the sheet was last centred for: the window's frame and the
    // sheet's own frame margins. The window manager places the window and
    // frames both once they are on the screen, after the sheet opened (no
    // event tells of a frame alone, so the sheet looks again whenever
    // either is painted). Only these and the sheet's content move it: a
    // late answer of the window manager to its own size does not, nor does
    // the member's moving it aside.
    QRect centredOver_;
    QSize centredMargins_;
    QPoint placedAt_;
    // shown anew: the window manager may have placed it elsewhere
    bool shownAnew_ = false;
};

}  // namespace movelyn

#endif
