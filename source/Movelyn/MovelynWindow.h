// The main window: an icon, three texts, a progress bar and three buttons,
// with the program's menu (help, log out, quit) and the debug menu. The
// window only shows what the application controller sets; every press goes
// to the controller. Closing the window asks the controller to quit.
//
// 480 x 420 is the window's smallest size; it grows to show the whole of
// each screen at the member's font and scale, with the texts wrapping, but
// never beyond the screen's available area: on a small screen it grows wider
// first, then its spacing and the icon get smaller, and last the texts
// scroll above the buttons.
#ifndef MOVELYN_MOVELYNWINDOW_H
#define MOVELYN_MOVELYNWINDOW_H

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>

namespace movelyn {

class MovelynWindow : public QMainWindow {
    Q_OBJECT
public:
    MovelynWindow();

    QLabel* topField;
    QLabel* middleField;
    QLabel* bottomField;
    QPushButton* leftButton;
    QPushButton* middleButton;
    QPushButton* rightButton;
    QProgressBar* progressIndicator;
    QLabel* stateIcon;
    // holds the icon, the texts and the bar
    QScrollArea* textsArea;

    QAction* helpAction;
    QAction* logoutMenuAction;
    QAction* quitMenuAction;
    // the debug menu's actions
    QAction* testTwoChoiceAction;
    QAction* testOneChoiceAction;
    QAction* testMessageAction;
    QAction* resetArmbandMenuAction;
    QAction* testSessionAction;
    QAction* testDeviceMenuAction;

    // The button that Enter presses (and that has the focus, so Space
    // presses it too); none for no default.
    void setDefaultButton(QPushButton* button);
    QPushButton* defaultButton() const { return defaultButton_; }
    // Gives the default button the focus again (after it was turned off).
    void focusDefaultButton();
    // The button that Escape presses; none for none.
    void setEscapeButton(QPushButton* button) { escapeButton_ = button; }
    QPushButton* escapeButton() const { return escapeButton_; }
    // Makes the window large enough for what it shows now (call after the
    // texts or the visible elements change) and keeps it on the screen.
    void fitContent();
    static constexpr QSize kSmallestSize{480, 420};

    // Called when the member closes the window; the window stays open.
    std::function<void()> onClose;

protected:
    // the window manager's frame, once it comes, takes room of the screen
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // the height the window needs at a width, with the icon's side and the
    // spacing as set: with the texts at their whole height, or at the given
    // one
    int heightForContent(int width);
    int heightForContent(int width, int textsHeight);
    // the whole height of the icon, the texts and the bar at the window's width
    int textsHeight(int width) const;
    void setIconSide(int side);
    void setCompact(bool compact);

    // the window manager's frame when the window was last fitted
    QSize fittedFrame_;
    QPushButton* defaultButton_ = nullptr;
    QPushButton* escapeButton_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QVBoxLayout* textColumn_ = nullptr;
};

}  // namespace movelyn

#endif
