#include "MovelynWindow.h"

#include "Resources.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace movelyn {

namespace {
constexpr int kIconSide = 128;
// an icon smaller than this is left out
constexpr int kSmallestIconSide = 32;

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
// Ctrl+Q whatever the platform theme says (some give Quit no keys at all),
// then the theme's own keys for Quit.
QList<QKeySequence> quitShortcuts() {
    QList<QKeySequence> keys{QKeySequence(Qt::CTRL | Qt::Key_Q)};
    for (const QKeySequence& key : QKeySequence::keyBindings(QKeySequence::Quit))
        if (!keys.contains(key)) keys.append(key);
    return keys;
}

// What the state icon shows, by the image's name; "" for no image.
QString iconKind(const std::string& image) {
    if (image == "Warning.png") return QStringLiteral("Warning");
    if (image == "No.png") return QStringLiteral("Error");
    if (image == "Info.png") return QStringLiteral("Information");
    if (image.rfind("radar", 0) == 0) return QStringLiteral("Working");
    if (image == "plug_your_movelyn.png") return QStringLiteral("Connect the armband");
    if (image == "refresh_icon.png") return QStringLiteral("Done");
    return image.empty() ? QString() : QStringLiteral("Picture");
}

// The state icon to a screen reader: a picture named by its kind, read
// from the image it shows whenever asked.
class StateIconAccessible : public QAccessibleWidget {
public:
    explicit StateIconAccessible(QLabel* label) : QAccessibleWidget(label, QAccessible::Graphic) {}
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return QAccessibleWidget::text(t);
        const auto* label = static_cast<const QLabel*>(widget());
        return iconKind(Resources::nameOfImage(label->pixmap()));
    }
};

QAccessibleInterface* stateIconAccessible(const QString& className, QObject* object) {
    auto* label = qobject_cast<QLabel*>(object);
    if (!label || className != QLatin1String("QLabel") || label->objectName() != QLatin1String("stateIcon") ||
        !qobject_cast<MovelynWindow*>(label->window()))
        return nullptr;
    return new StateIconAccessible(label);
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
    // the icon, the texts and the bar, which scroll when even the whole
    // screen has no room for them
    textsArea = new QScrollArea(central);
    textsArea->setObjectName("textsArea");
    textsArea->setFrameShape(QFrame::NoFrame);
    textsArea->setWidgetResizable(true);
    textsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textsArea->viewport()->setAutoFillBackground(false);
    // a stop of the Tab chain only while it scrolls, so that the keys can
    // scroll it; no empty stop on every screen
    textsArea->setFocusPolicy(Qt::NoFocus);
    textsArea->setAccessibleName(QStringLiteral("Message"));
    connect(textsArea->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int min, int max) {
        const bool scrolls = max > min;
        textsArea->setFocusPolicy(scrolls ? Qt::StrongFocus : Qt::NoFocus);
        if (!scrolls && textsArea->hasFocus()) focusDefaultButton();
    });
    auto* texts = new QWidget(textsArea);
    texts->setObjectName("texts");
    texts->setAutoFillBackground(false);
    auto* textColumn = new QVBoxLayout(texts);
    textColumn->setContentsMargins(0, 0, 0, 0);

    static const bool named = (QAccessible::installFactory(stateIconAccessible), true);
    (void)named;
    stateIcon = new QLabel(texts);
    stateIcon->setObjectName("stateIcon");
    stateIcon->setAlignment(Qt::AlignCenter);
    // the square images, drawn at the icon's side
    stateIcon->setScaledContents(true);
    stateIcon->setFixedSize(kIconSide, kIconSide);
    topField = makeText("topField", texts, 3, true);
    middleField = makeText("middleField", texts, 1, false);
    bottomField = makeText("bottomField", texts, 0, false);
    progressIndicator = new QProgressBar(texts);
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

    textColumn->addWidget(stateIcon, 0, Qt::AlignHCenter);
    textColumn->addWidget(topField);
    textColumn->addWidget(middleField);
    textColumn->addWidget(progressIndicator);
    textColumn->addWidget(bottomField);
    textColumn->addStretch(1);
    textsArea->setWidget(texts);
    column->addWidget(textsArea);
    column->addStretch(1);
    column->addLayout(row);
    setCentralWidget(central);
    column_ = column;
    textColumn_ = textColumn;
    setCompact(false);
    setMinimumSize(kSmallestSize);
    resize(kSmallestSize);

    QMenu* app = menuBar()->addMenu("Movelyn");
    helpAction = app->addAction("Movelyn Help");
    logoutMenuAction = app->addAction("Forget Saved Login");
    app->addSeparator();
    quitMenuAction = app->addAction("Quit");
    quitMenuAction->setShortcuts(quitShortcuts());
    QMenu* debug = menuBar()->addMenu("Debug");
    testTwoChoiceAction = debug->addAction("Test Two Choice");
    testOneChoiceAction = debug->addAction("Test One Choice");
    testMessageAction = debug->addAction("Test Message");
    debug->addSeparator();
    resetArmbandMenuAction = debug->addAction("Reset Armband");
    testSessionAction = debug->addAction("Test Session");
    testDeviceMenuAction = debug->addAction("Test Device");
    fitContent();
}

void MovelynWindow::setIconSide(int side) { stateIcon->setFixedSize(side, side); }

void MovelynWindow::setCompact(bool compact) {
    if (compact) {
        column_->setContentsMargins(12, 6, 12, 6);
        column_->setSpacing(4);
        textColumn_->setSpacing(4);
    } else {
        column_->setContentsMargins(24, 20, 24, 20);
        column_->setSpacing(12);
        textColumn_->setSpacing(12);
    }
}

int MovelynWindow::textsHeight(int width) const {
    const QMargins margins = column_->contentsMargins();
    const int inner = width - margins.left() - margins.right();
    textColumn_->invalidate();
    return textColumn_->hasHeightForWidth() ? textColumn_->totalHeightForWidth(inner)
                                            : textColumn_->totalSizeHint().height();
}

int MovelynWindow::heightForContent(int width, int textsHeight) {
    const QMenuBar* menu = menuBar();
    int menuHeight = 0;
    if (!menu->isNativeMenuBar()) {
        menuHeight = menu->heightForWidth(width);
        if (menuHeight <= 0) menuHeight = menu->sizeHint().height();
    }
    textsArea->setFixedHeight(textsHeight);
    column_->invalidate();
    const int content =
        column_->hasHeightForWidth() ? column_->totalHeightForWidth(width) : column_->totalSizeHint().height();
    return menuHeight + content;
}

int MovelynWindow::heightForContent(int width) { return heightForContent(width, textsHeight(width)); }

void MovelynWindow::fitContent() {
    const QScreen* where = screen();
    const QRect area = where ? where->availableGeometry() : QRect();
    // the window manager's frame around the window, once it has framed it
    const QSize frame = frameGeometry().size() - geometry().size();
    fittedFrame_ = frame;
    const QSize room = area.isValid() ? area.size() - frame : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);

    setCompact(false);
    setIconSide(kIconSide);
    const QMargins margins = column_->contentsMargins();
    const int narrowest = std::max({kSmallestSize.width(), column_->totalMinimumSize().width(),
                                    textColumn_->totalMinimumSize().width() + margins.left() + margins.right()});
    int width = std::min(narrowest, room.width());
    int height = heightForContent(width);
    // too tall for the screen: wider, then closer together, then a smaller
    // icon (or none)
    for (int wider = width; height > room.height() && wider < room.width();) {
        wider = std::min(room.width(), wider + 40);
        if (heightForContent(wider) < height) {
            width = wider;
            height = heightForContent(width);
        }
    }
    if (height > room.height()) {
        setCompact(true);
        height = heightForContent(width);
    }
    if (height > room.height()) {
        const int side = kIconSide - (height - room.height());
        setIconSide(side < kSmallestIconSide ? 0 : side);
        height = heightForContent(width);
    }
    // and last the texts scroll, so that nothing is cut (the texts' height
    // set for the width chosen, whatever width was tried last)
    int texts = textsHeight(width);
    if (height > room.height())
        texts = std::max(std::min(texts, topField->fontMetrics().lineSpacing()), texts - (height - room.height()));
    height = heightForContent(width, texts);

    // the smallest sizes follow the texts' height as now set
    column_->activate();
    layout()->activate();
    // never smaller than its content (as far as the screen lets it), and
    // only ever growing while it runs
    const QSize smallest = QSize(width, std::max(kSmallestSize.height(), height)).boundedTo(room);
    setMinimumSize(QSize(std::min(kSmallestSize.width(), room.width()), smallest.height()));
    const QSize size = this->size().expandedTo(smallest).boundedTo(room);
    if (size != this->size()) resize(size);
    if (!area.isValid()) return;
    // the whole window on the screen
    QRect placed(frameGeometry().topLeft(), size + frame);
    if (placed.right() > area.right()) placed.moveRight(area.right());
    if (placed.bottom() > area.bottom()) placed.moveBottom(area.bottom());
    if (placed.left() < area.left()) placed.moveLeft(area.left());
    if (placed.top() < area.top()) placed.moveTop(area.top());
    if (placed.topLeft() != frameGeometry().topLeft()) move(placed.topLeft());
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
    // Enter and Escape wherever the focus is (a button takes its own Space)
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QPushButton* pressed = enter ? defaultButton_ : event->key() == Qt::Key_Escape ? escapeButton_ : nullptr;
    if (pressed && pressed->isVisible() && pressed->isEnabled()) {
        pressed->click();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

bool MovelynWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    // no event tells of the frame alone: looked at whenever the window
    // moves, changes size or is painted
    const QEvent::Type type = event->type();
    if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Paint) && isVisible() &&
        frameGeometry().size() - geometry().size() != fittedFrame_)
        fitContent();
    return handled;
}

void MovelynWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (onClose) onClose();
}

}  // namespace movelyn
