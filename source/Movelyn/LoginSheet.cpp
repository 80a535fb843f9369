#include "LoginSheet.h"

#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace movelyn {

LoginSheet::LoginSheet(QWidget* window) : QDialog(window) {
    setObjectName("loginWindow");
    setWindowTitle("Log in to Quendra");
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(360);
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel("Log in with your Quendra account.", this);
    column->addWidget(title);
    messageScroll_ = new QScrollArea(this);
    messageScroll_->setObjectName("loginMessageScroll");
    messageScroll_->setFrameShape(QFrame::NoFrame);
    messageScroll_->setWidgetResizable(true);
    messageScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messageScroll_->viewport()->setAutoFillBackground(false);
    messageField = new QLabel(messageScroll_);
    messageField->setObjectName("loginMessageField");
    messageField->setWordWrap(true);
    messageField->setTextFormat(Qt::PlainText);
    messageField->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    messageScroll_->setWidget(messageField);
    messageScroll_->hide();
    column->addWidget(messageScroll_);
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
    fitAndCentre();
    open();
}

int LoginSheet::heightForContent(int width, int messageHeight) {
    if (messageScroll_->isVisibleTo(this)) messageScroll_->setFixedHeight(messageHeight);
    QLayout* column = layout();
    column->invalidate();
    return column->hasHeightForWidth() ? column->totalHeightForWidth(width) : column->totalSizeHint().height();
}

void LoginSheet::fitAndCentre() {
    QWidget* window = parentWidget();
    const QScreen* where = window ? window->screen() : screen();
    const QRect area = where ? where->availableGeometry() : QRect();
    const QSize margins = frameMargins();
    const QSize room = area.isValid() ? area.size() - margins : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QMargins inner = layout()->contentsMargins();
    // the failure line's whole height where the sheet is that wide
    auto messageHeight = [&](int width) {
        return messageScroll_->isVisibleTo(this) ? messageField->heightForWidth(width - inner.left() - inner.right())
                                                 : 0;
    };

    const int narrowest = std::min(std::max(360, layout()->totalMinimumSize().width()), room.width());
    setMinimumWidth(narrowest);
    int width = narrowest;
    int height = heightForContent(width, messageHeight(width));
    // too tall for the screen: wider, then the failure line scrolls
    for (int wider = width; height > room.height() && wider < room.width();) {
        wider = std::min(room.width(), wider + 40);
        if (const int h = heightForContent(wider, messageHeight(wider)); h < height) {
            width = wider;
            height = h;
        }
    }
    if (height > room.height()) {
        const int whole = messageHeight(width);
        const int line = messageField->fontMetrics().lineSpacing();
        const int shown = std::max(std::min(whole, line), whole - (height - room.height()));
        height = heightForContent(width, shown);
    } else {
        (void)heightForContent(width, messageHeight(width));
    }
    // the sheet's smallest size follows the line's height as now set
    layout()->activate();
    resize(width, std::min(height, room.height()));

    QRect frame(QPoint(0, 0), size() + margins);
    if (window) frame.moveCenter(window->frameGeometry().center());
    if (area.isValid()) {
        if (frame.right() > area.right()) frame.moveRight(area.right());
        if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
        if (frame.left() < area.left()) frame.moveLeft(area.left());
        if (frame.top() < area.top()) frame.moveTop(area.top());
    }
    move(frame.topLeft());
    placedAt_ = frame.topLeft();
    centredOver_ = window ? window->frameGeometry() : QRect();
    centredMargins_ = margins;
}

void LoginSheet::showEvent(QShowEvent* event) {
    shownAnew_ = true;
    QDialog::showEvent(event);
}

bool LoginSheet::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    QWidget* window = parentWidget();
    if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Paint) && window && isVisible() &&
        (watched == this || watched == window)) {
        // placed by the window manager where it likes, once, as it appeared
        const bool placedElsewhere =
            watched == this && type == QEvent::Paint && std::exchange(shownAnew_, false) && pos() != placedAt_;
        if (placedElsewhere || window->frameGeometry() != centredOver_ || frameMargins() != centredMargins_)
            fitAndCentre();
    }
    return QDialog::eventFilter(watched, event);
}

namespace {
void showText(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}
}  // namespace

void LoginSheet::setMessage(const QString& text) {
    messageField->setText(text);
    messageScroll_->setVisible(!text.isEmpty());
    messageScroll_->verticalScrollBar()->setValue(0);
    if (isVisible()) fitAndCentre();
}

void LoginSheet::setSaveNote(const QString& text) {
    showText(saveNoteField, text);
    if (isVisible()) fitAndCentre();
}

void LoginSheet::reject() {
    if (cancelButton->isEnabled()) cancelButton->click();
}

}  // namespace movelyn
