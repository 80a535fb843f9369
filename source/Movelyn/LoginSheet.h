// The login sheet: user name, password, the check box that saves the login,
// and the login and cancel buttons, with a line that tells why the last
// login failed and a note under the check box. Window-modal over the main
// window and opened with open(), so the main event loop keeps running; like
// a sheet it stays centred over its window, also when the window manager
// places or moves the window after the sheet opened.
#ifndef MOVELYN_LOGINSHEET_H
#define MOVELYN_LOGINSHEET_H

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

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
    // a new palette gives the message line its colour again
    void changeEvent(QEvent* event) override;
    // Escape presses the cancel button rather than closing behind the
    // controller's back.
    void reject() override;

private:
    void centreOverWindow();
    // the message line in red that keeps its contrast with the sheet's
    // background, light or dark
    void colourMessage();
    // The window's frame and the sheet's frame size as last centred: the
    // window manager places the window and frames both once they are on the
    // screen, after the sheet opened (no event tells of a frame alone, so
    // the sheet looks again whenever either is painted).
    QRect centredOver_;
    QSize centredFrame_;
};

}  // namespace movelyn

#endif
