#include "LoginSheet.h"

#include <QAbstractEventDispatcher>
#include <QEvent>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QtGui/qguiapplication_platform.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <xcb/xcb.h>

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
    QCoreApplication::instance()->installNativeEventFilter(this);
    colourMessage();
}

LoginSheet::~LoginSheet() { QCoreApplication::instance()->removeNativeEventFilter(this); }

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

namespace {
// the pieces of an xcb reply, freed with it
template <class Reply>
struct Freed {
    explicit Freed(Reply* reply) : r(reply) {}
    ~Freed() { std::free(r); }
    Reply* r;
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
};
}  // namespace

std::optional<ShownOnTheDisplay> shownOnTheDisplay(const QWidget& widget) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !widget.testAttribute(Qt::WA_WState_Created)) return std::nullopt;
    xcb_connection_t* c = x11->connection();
    const auto id = static_cast<xcb_window_t>(widget.internalWinId());
    Freed<xcb_get_window_attributes_reply_t> attributes{
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr)};
    if (!attributes.r) return std::nullopt;
    ShownOnTheDisplay shown;
    // a window manager frames the widget before it maps it
    shown.mapped = attributes.r->map_state == XCB_MAP_STATE_VIEWABLE;
    // the frame: the child of the root that holds the widget (the widget
    // itself where nothing frames it)
    xcb_window_t top = id;
    for (int depth = 0; depth < 16; ++depth) {
        Freed<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr)};
        if (!tree.r) return std::nullopt;
        if (tree.r->parent == tree.r->root || tree.r->parent == XCB_WINDOW_NONE) break;
        top = tree.r->parent;
    }
    auto onRoot = [&](xcb_window_t w, bool withBorder) -> std::optional<QRect> {
        Freed<xcb_get_geometry_reply_t> g{xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr)};
        if (!g.r) return std::nullopt;
        Freed<xcb_translate_coordinates_reply_t> t{
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, g.r->root, 0, 0), nullptr)};
        if (!t.r) return std::nullopt;
        const int border = withBorder ? g.r->border_width : 0;
        return QRect(t.r->dst_x - border, t.r->dst_y - border, g.r->width + 2 * border, g.r->height + 2 * border);
    };
    const std::optional<QRect> client = onRoot(id, false), frame = onRoot(top, top != id);
    if (!client || !frame) return std::nullopt;
    // in the widget's units, each side of the frame rounded up, as Qt
    // rounds a frame's half pixels
    const qreal ratio = widget.devicePixelRatioF();
    auto up = [&](int pixels) { return static_cast<int>(std::ceil(pixels / ratio - 1e-9)); };
    const QRect own(qRound(client->x() / ratio), qRound(client->y() / ratio), qRound(client->width() / ratio),
                    qRound(client->height() / ratio));
    shown.client = own;
    shown.frame = own.adjusted(-up(client->left() - frame->left()), -up(client->top() - frame->top()),
                               up(frame->right() - client->right()), up(frame->bottom() - client->bottom()));
    return shown;
}

QSize LoginSheet::knownFrameMargins() {
    if (!isVisible()) return lastMargins_;
    if (const std::optional<ShownOnTheDisplay> shown = shownOnTheDisplay(*this)) {
        // known once the display shows the sheet at the size asked for;
        // until then the last known ones are the best guess
        if (shown->mapped && shown->client.size() == size()) lastMargins_ = shown->frame.size() - shown->client.size();
        return lastMargins_;
    }
    return frameMargins();
}

void LoginSheet::fitAndCentre() {
    QWidget* window = parentWidget();
    const QScreen* where = window ? window->screen() : screen();
    const QRect area = where ? where->availableGeometry() : QRect();
    const QSize margins = knownFrameMargins();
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
    // the frame's place: the window manager puts its frame there
    move(frame.topLeft());
    placed_ = frame;
    centredOver_ = window ? window->frameGeometry() : QRect();
    centredMargins_ = margins;
}

void LoginSheet::showEvent(QShowEvent* event) {
    shownAnew_ = true;
    refits_ = 0;
    QDialog::showEvent(event);
}

void LoginSheet::checkPlacement() {
    checkQueued_ = false;
    QWidget* window = parentWidget();
    if (!isVisible() || !window) return;
    const std::optional<ShownOnTheDisplay> shown = shownOnTheDisplay(*this);
    // not yet shown, or not yet at its size: a later event tells
    if (!shown || !shown->mapped || shown->client.size() != size()) return;
    const QSize margins = shown->frame.size() - shown->client.size();
    lastMargins_ = margins;
    const QScreen* where = window->screen();
    const QRect area = where ? where->availableGeometry() : QRect();
    // placed by the window manager (or by Qt, from an older frame) where it
    // likes as it appeared, until it is where it was put; framed otherwise
    // than thought; or not where it was put and not inside the screen's
    // available area
    const bool elsewhere = shown->frame.topLeft() != placed_.topLeft();
    if (!elsewhere) shownAnew_ = false;
    const bool placedElsewhere = shownAnew_ && elsewhere;
    const bool outside = area.isValid() && !area.contains(shown->frame) && shown->frame != placed_;
    // its size changed since it was centred (the layout's smallest size
    // taken in later)
    const bool resized = shown->frame.size() != placed_.size();
    if ((placedElsewhere || resized || margins != centredMargins_ || window->frameGeometry() != centredOver_ ||
         outside) &&
        refits_ < kMostRefits) {
        ++refits_;
        fitAndCentre();
    }
}

bool LoginSheet::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t" || !testAttribute(Qt::WA_WState_Created)) return false;
    const auto* e = static_cast<const xcb_generic_event_t*>(message);
    xcb_window_t about = XCB_WINDOW_NONE;
    switch (e->response_type & 0x7f) {
        case XCB_MAP_NOTIFY: about = reinterpret_cast<const xcb_map_notify_event_t*>(e)->window; break;
        case XCB_REPARENT_NOTIFY: about = reinterpret_cast<const xcb_reparent_notify_event_t*>(e)->window; break;
        case XCB_CONFIGURE_NOTIFY: about = reinterpret_cast<const xcb_configure_notify_event_t*>(e)->window; break;
        default: return false;
    }
    // the display has shown, framed, moved or sized the sheet: once Qt
    // has taken the event, it is checked against what was asked
    if (about == static_cast<xcb_window_t>(internalWinId()) && !std::exchange(checkQueued_, true))
        QTimer::singleShot(0, this, [this] { checkPlacement(); });
    return false;
}

bool LoginSheet::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    QWidget* window = parentWidget();
    if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::Paint) && window && isVisible() &&
        (watched == this || watched == window)) {
        if (qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            // the display tells of the sheet itself (checkPlacement); the
            // window is followed here
            if (watched == window && window->frameGeometry() != centredOver_) fitAndCentre();
        } else {
            // placed by the window manager where it likes, once, as it
            // appeared
            const bool placedElsewhere = watched == this && type == QEvent::Paint && std::exchange(shownAnew_, false) &&
                                         pos() != placed_.topLeft();
            if (placedElsewhere || window->frameGeometry() != centredOver_ || frameMargins() != centredMargins_)
                fitAndCentre();
        }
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
