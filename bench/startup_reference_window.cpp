// The reference of bench_startup: a minimal Qt Widgets program that shows
// one window of the program's size and runs until it is terminated.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Reference"));
    window.resize(480, 420);
    window.show();
    return QApplication::exec();
}
