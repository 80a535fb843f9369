// Movelyn: the program's entry.
#include "AppLog.h"
#include "InstanceChannel.h"
#include "MainLoopBridge.h"
#include "MovelynAppDelegate.h"
#include "QuitSignals.h"
#include "SetupMode.h"
#include "Startup.h"

#include <QApplication>
#include <QTimer>

#include <qv_settings.h>

#include <optional>
#include <string>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    movelyn::prepareApplication(app);

    // the URL the desktop hands over (Exec=movelyn %u); Qt has taken its own
    // options out already
    std::optional<std::string> url;
    const QStringList args = QApplication::arguments();
    if (args.size() > 1 && !args.at(1).isEmpty()) url = args.at(1).toStdString();

    // a running instance takes the URL; this start ends. A start in setup
    // mode always runs itself: it registers the scheme and removes the marker.
    const QString socketPath = movelyn::InstanceChannel::socketPath();
    if (!movelyn::setupModeRequested(QV_SETUP_MARKER_FILE) &&
        movelyn::InstanceChannel::forward(socketPath, url.value_or(std::string())))
        return 0;

    movelyn::MainLoopBridge bridge;
    movelyn::QuitSignals quitSignals;
    movelyn::MovelynAppDelegate delegate;
    QObject::connect(&quitSignals, &movelyn::QuitSignals::quitRequested, &delegate,
                     [&delegate](int) { delegate.quitAction(); });

    movelyn::InstanceChannel channel;
    if (!delegate.shouldQuit()) {
        if (socketPath.isEmpty())
            movelyn::appLog("no private runtime directory ($XDG_RUNTIME_DIR): links cannot reach this instance");
        else if (!channel.listen(socketPath))
            movelyn::appLog("links cannot reach this instance: its socket is taken");
        QObject::connect(&channel, &movelyn::InstanceChannel::urlReceived, &delegate,
                         [&delegate](const std::string& u) { delegate.handleGetURLEvent(u); });
        QObject::connect(&channel, &movelyn::InstanceChannel::activationRequested, &delegate, [&delegate] {
            delegate.window()->raise();
            delegate.window()->activateWindow();
        });
    }

    if (url) delegate.handleGetURLEvent(*url);
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    int status = QApplication::exec();
    delegate.applicationWillTerminate();
    return status;
}
