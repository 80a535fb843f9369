#include "LoginSheet.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace movelyn {

LoginSheet::LoginSheet(QWidget* window) : QDialog(window) {
    setObjectName("loginWindow");
    setWindowTitle("Log in to Quendra");
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel("Log in with your Quendra account.", this);
    column->addWidget(title);
    auto* form = new QFormLayout;
    usernameField = new QLineEdit(this);
    usernameField->setObjectName("usernameField");
    passwordField = new QLineEdit(this);
    passwordField->setObjectName("passwordField");
    passwordField->setEchoMode(QLineEdit::Password);
    form->addRow("User name:", usernameField);
    form->addRow("Password:", passwordField);
    column->addLayout(form);
    savePasswordCheck = new QCheckBox("Remember my login", this);
    savePasswordCheck->setObjectName("savePasswordCheck");
    column->addWidget(savePasswordCheck);
    auto* row = new QHBoxLayout;
    cancelButton = new QPushButton("Cancel", this);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setAutoDefault(false);
    loginButton = new QPushButton("Log In", this);
    loginButton->setObjectName("loginButton");
    loginButton->setDefault(true);
    row->addStretch(1);
    row->addWidget(cancelButton);
    row->addWidget(loginButton);
    column->addLayout(row);
}

void LoginSheet::reject() {
    if (cancelButton->isEnabled()) cancelButton->click();
}

}  // namespace movelyn
