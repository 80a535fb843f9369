#include "MovelynWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenuBar>
#include <QVBoxLayout>

namespace movelyn {

namespace {
QLabel* makeText(const char* name, QWidget* parent, int pointDelta, bool bold) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPointSize(f.pointSize() + pointDelta);
    f.setBold(bold);
    label->setFont(f);
    return label;
}
QPushButton* makeButton(const char* name, QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setMinimumWidth(120);
    return b;
}
}  // namespace

MovelynWindow::MovelynWindow() {
    setObjectName("window");
    setWindowTitle("Movelyn");
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);

    stateIcon = new QLabel(central);
    stateIcon->setObjectName("stateIcon");
    stateIcon->setAlignment(Qt::AlignCenter);
    stateIcon->setFixedHeight(128);
    topField = makeText("topField", central, 3, true);
    middleField = makeText("middleField", central, 1, false);
    bottomField = makeText("bottomField", central, 0, false);
    progressIndicator = new QProgressBar(central);
    progressIndicator->setObjectName("progressIndicator");
    progressIndicator->setTextVisible(false);

    leftButton = makeButton("leftButton", central);
    middleButton = makeButton("middleButton", central);
    rightButton = makeButton("rightButton", central);
    auto* row = new QHBoxLayout;
    row->addWidget(leftButton);
    row->addStretch(1);
    row->addWidget(middleButton);
    row->addStretch(1);
    row->addWidget(rightButton);

    column->addWidget(stateIcon);
    column->addWidget(topField);
    column->addWidget(middleField);
    column->addWidget(progressIndicator);
    column->addWidget(bottomField);
    column->addStretch(1);
    column->addLayout(row);
    setCentralWidget(central);
    setFixedSize(480, 420);

    QMenu* app = menuBar()->addMenu("Movelyn");
    helpAction = app->addAction("Movelyn Help");
    logoutMenuAction = app->addAction("Forget Saved Login");
    app->addSeparator();
    quitMenuAction = app->addAction("Quit");
    quitMenuAction->setShortcut(QKeySequence::Quit);
    QMenu* debug = menuBar()->addMenu("Debug");
    testTwoChoiceAction = debug->addAction("Test Two Choice");
    testOneChoiceAction = debug->addAction("Test One Choice");
    testMessageAction = debug->addAction("Test Message");
    debug->addSeparator();
    resetArmbandMenuAction = debug->addAction("Reset Armband");
    testSessionAction = debug->addAction("Test Session");
    testDeviceMenuAction = debug->addAction("Test Device");
}

void MovelynWindow::setDefaultButton(QPushButton* button) {
    defaultButton_ = button;
    for (QPushButton* b : {leftButton, middleButton, rightButton}) b->setDefault(b == button);
    focusDefaultButton();
}

void MovelynWindow::focusDefaultButton() {
    if (defaultButton_ && defaultButton_->isVisible() && defaultButton_->isEnabled())
        defaultButton_->setFocus(Qt::OtherFocusReason);
}

void MovelynWindow::keyPressEvent(QKeyEvent* event) {
    // Enter wherever the focus is (a button takes its own Space)
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && defaultButton_ &&
        defaultButton_->isVisible() && defaultButton_->isEnabled()) {
        defaultButton_->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void MovelynWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (onClose) onClose();
}

}  // namespace movelyn
