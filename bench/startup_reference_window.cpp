// The reference of bench_startup: a minimal Qt Widgets program that shows
// one window of the program's size and runs until it is terminated. With
// "--text" the window also has a menu bar and a line of text.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>

#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Reference"));
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
        window.menuBar()->addMenu(QStringLiteral("Reference"))->addAction(QStringLiteral("Quit"));
        window.setCentralWidget(new QLabel(QStringLiteral("Please log in to your account."), &window));
    }
    window.resize(480, 420);
    window.show();
    return QApplication::exec();
}
