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

#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    // --help, --version and an unknown option print and end, without a display
    if (std::optional<int> status = movelyn::informationOption(argc, argv, stdout, stderr)) return *status;

    QApplication app(argc, argv);
    movelyn::prepareApplication(app);

    // the URL the desktop hands over (Exec=movelyn %u); Qt has taken its own
    // options out already. Only a URL of the scheme is a link.
    std::string badOption;
    std::optional<movelyn::CommandLine> line = movelyn::parseCommandLine(QApplication::arguments(), &badOption);
    if (!line) {
        std::fprintf(stderr, "movelyn: %s\nTry 'movelyn --help'.\n", badOption.c_str());
        return 2;
    }
    if (line->ignoredArguments > 0)
        movelyn::appLog("passed over " + std::to_string(line->ignoredArguments) +
                        " argument(s) that are no x-quendra-movelyn link");
    const std::optional<std::string>& url = line->link;

    // a running instance takes the URL; this start ends. Of starts at the
    // same moment one becomes the instance, before it makes its window. A
    // start in setup mode always runs itself: it registers the scheme and
    // removes the marker.
    const QString socketPath = movelyn::InstanceChannel::socketPath();
    movelyn::InstanceChannel channel;
    if (!movelyn::setupModeRequested(movelyn::setupMarkerFile())) {
        std::string why;
        switch (socketPath.isEmpty() ? movelyn::InstanceChannel::Start::alone
                                     : channel.start(socketPath, url.value_or(std::string()), &why)) {
            case movelyn::InstanceChannel::Start::forwarded: return 0;
            case movelyn::InstanceChannel::Start::listening: break;
            case movelyn::InstanceChannel::Start::unreachable:
                movelyn::appLog("another instance is running but could not be reached (" + why +
                                "): this start ends; try again");
                return 1;
            case movelyn::InstanceChannel::Start::alone:
                movelyn::appLog(
                    socketPath.isEmpty()
                        ? "no private runtime directory ($XDG_RUNTIME_DIR): links cannot reach this instance"
                        : "links cannot reach this instance: " + why);
                break;
        }
    }

    movelyn::MainLoopBridge bridge;
    movelyn::QuitSignals quitSignals;
    movelyn::MovelynAppDelegate delegate;
    QObject::connect(&quitSignals, &movelyn::QuitSignals::quitRequested, &delegate,
                     [&delegate](int) { delegate.quitAction(); });

    if (!delegate.shouldQuit()) {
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
