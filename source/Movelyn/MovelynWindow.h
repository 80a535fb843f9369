// The main window: an icon, three texts, a progress bar and three buttons,
// with the program's menu (help, log out, quit) and the debug menu. The
// window only shows what the application controller sets; every press goes
// to the controller. Closing the window asks the controller to quit.
#ifndef MOVELYN_MOVELYNWINDOW_H
#define MOVELYN_MOVELYNWINDOW_H

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>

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

    // Called when the member closes the window; the window stays open.
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace movelyn

#endif
