// The login sheet: user name, password, the check box that saves the login,
// and the login and cancel buttons. Window-modal over the main window and
// opened with open(), so the main event loop keeps running.
#ifndef MOVELYN_LOGINSHEET_H
#define MOVELYN_LOGINSHEET_H

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

namespace movelyn {

class LoginSheet : public QDialog {
    Q_OBJECT
public:
    explicit LoginSheet(QWidget* window);

    QLineEdit* usernameField;
    QLineEdit* passwordField;
    QCheckBox* savePasswordCheck;
    QPushButton* loginButton;
    QPushButton* cancelButton;

protected:
    // Escape presses the cancel button rather than closing behind the
    // controller's back.
    void reject() override;
};

}  // namespace movelyn

#endif
