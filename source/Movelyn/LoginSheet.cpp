#include "LoginSheet.h"

#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace movelyn {

LoginSheet::LoginSheet(QWidget* window) : QDialog(window) {
    setObjectName("loginWindow");
    setWindowTitle("Log in to Quendra");
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(360);
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel("Log in with your Quendra account.", this);
    column->addWidget(title);
    messageField = new QLabel(this);
    messageField->setObjectName("loginMessageField");
    messageField->setWordWrap(true);
    messageField->setTextFormat(Qt::PlainText);
    messageField->hide();
    column->addWidget(messageField);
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
    saveNoteField = new QLabel(this);
    saveNoteField->setObjectName("saveNoteField");
    saveNoteField->setWordWrap(true);
    saveNoteField->setTextFormat(Qt::PlainText);
    saveNoteField->hide();
    column->addWidget(saveNoteField);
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
    if (window) window->installEventFilter(this);
    installEventFilter(this);
    colourMessage();
}

namespace {
// relative luminance and contrast ratio as the accessibility guidelines
// define them
double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
}  // namespace

void LoginSheet::colourMessage() {
    const QColor background = palette().color(QPalette::Window);
    // a dark red on light backgrounds, a light one on dark backgrounds
    const QColor dark(0xb0, 0x00, 0x20), light(0xff, 0x8a, 0x80);
    QPalette p = messageField->palette();
    p.setColor(QPalette::WindowText, contrast(dark, background) >= contrast(light, background) ? dark : light);
    messageField->setPalette(p);
}

void LoginSheet::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) colourMessage();
    QDialog::changeEvent(event);
}

void LoginSheet::openOverWindow() {
    adjustSize();
    centreOverWindow();
    open();
}

void LoginSheet::centreOverWindow() {
    QWidget* window = parentWidget();
    if (!window) return;
    QRect frame = frameGeometry();
    frame.moveCenter(window->frameGeometry().center());
    move(frame.topLeft());
    centredOver_ = window->frameGeometry();
    centredFrame_ = frame.size();
}

bool LoginSheet::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    QWidget* window = parentWidget();
    if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Paint) && window && isVisible() &&
        (watched == this || watched == window) &&
        (window->frameGeometry() != centredOver_ || frameGeometry().size() != centredFrame_))
        centreOverWindow();
    return QDialog::eventFilter(watched, event);
}

namespace {
void showText(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}
}  // namespace

void LoginSheet::setMessage(const QString& text) {
    showText(messageField, text);
    if (isVisible()) adjustSize();
}

void LoginSheet::setSaveNote(const QString& text) {
    showText(saveNoteField, text);
    if (isVisible()) adjustSize();
}

void LoginSheet::reject() {
    if (cancelButton->isEnabled()) cancelButton->click();
}

}  // namespace movelyn
