// Preloaded into an installed movelyn: walks its window through one
// synchronisation as a member would (log in, "Sync Armband", "Yes" to every
// question) and prints how it ended: "walk: success" when the last screen is
// the upload's success, else "walk: ended on <top text>". Found by the
// widgets' object names only; the program itself is not changed.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename T>
T* find(const char* name) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == name) return qobject_cast<T*>(top);
        if (auto* w = top->findChild<T*>(name)) return w;
    }
    return nullptr;
}

bool shown(QWidget* w) { return w && w->isVisible() && w->isEnabled(); }

QString text(const char* name) {
    auto* l = find<QLabel>(name);
    return l && l->isVisible() ? l->text() : QString();
}

void finish(const QString& how, int code) {
    std::printf("walk: %s\n", how.toUtf8().constData());
    std::fflush(stdout);
    if (code != 0) std::_Exit(code);
}

void step() {
    static QElapsedTimer clock;
    static bool loginSent = false;
    static QString lastTop;
    static int settle = 0;
    if (!clock.isValid()) clock.start();
    if (clock.elapsed() > 150000) finish("ended on time-out after " + lastTop, 3);
    const QString top = text("topField");
    if (!top.isEmpty()) lastTop = top;
    if (++settle < 5) return;  // let each screen stand a moment
    QWidget* sheet = find<QWidget>("loginWindow");
    auto* login = find<QPushButton>("loginButton");
    if (sheet && sheet->isVisible() && shown(login)) {
        if (loginSent) finish("ended on the login sheet again", 3);
        find<QLineEdit>("usernameField")->setText("member");
        find<QLineEdit>("passwordField")->setText("secret");
        loginSent = true;
        settle = 0;
        login->click();
        return;
    }
    auto* left = find<QPushButton>("leftButton");
    auto* middle = find<QPushButton>("middleButton");
    auto* right = find<QPushButton>("rightButton");
    const QString middleTitle = shown(middle) ? middle->text() : QString();
    if (middleTitle == "Sync Armband") {
        settle = 0;
        middle->click();
    } else if (shown(left) && left->text() == "Yes") {
        settle = 0;
        left->click();
    } else if (middleTitle == "Quit") {
        if (lastTop.startsWith("Upload was successful!")) {
            finish("success", 0);
            middle->click();
        } else {
            finish("ended on " + lastTop, 3);
        }
    } else if (shown(right) && right->text() == "Try Again") {
        finish("ended on " + lastTop, 3);
    }
}

void startWalking() {
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, step);
    timer->start(100);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(startWalking)
