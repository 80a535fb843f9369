// Movelyn: the program's entry.
#include "AppLog.h"
#include "InstanceChannel.h"
#include "MainLoopBridge.h"
#include "MovelynAppDelegate.h"
#include "QuitSignals.h"
#include "SetupMode.h"
#include "Startup.h"
#include "WindowActivation.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    // --help, --version and an unknown option print and end, without a display
    if (std::optional<int> status = movelyn::informationOption(argc, argv, stdout, stderr)) return *status;

    // Qt reads its arguments from a copy: a link's token then goes from the
    // process's own, which every local user can read
    movelyn::ArgumentCopy arguments(argc, argv);
    movelyn::hideLinkTokens(argc, argv);

    // setup mode only registers the link handler: no window, and so no
    // display, is needed
    if (movelyn::setupModeRequested(movelyn::setupMarkerFile())) {
        QCoreApplication app(arguments.argc(), arguments.argv());
        movelyn::MovelynAppDelegate::runSetupMode();
        return 0;
    }

    // the launcher's activation, before Qt takes the startup id out of the
    // environment
    const std::string activation = movelyn::starterActivation();
    // a session manager would be handed the arguments, a link's token with
    // them, as the command that restarts the program
    QCoreApplication::setAttribute(Qt::AA_DisableSessionManager);
    QApplication app(arguments.argc(), arguments.argv());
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
    // same moment one becomes the instance, before it makes its window.
    const QString socketPath = movelyn::InstanceChannel::socketPath();
    movelyn::InstanceChannel channel;
    std::string why;
    switch (socketPath.isEmpty() ? movelyn::InstanceChannel::Start::alone
                                 : channel.start(socketPath, url.value_or(std::string()), activation, &why)) {
        case movelyn::InstanceChannel::Start::forwarded: return 0;
        case movelyn::InstanceChannel::Start::listening: break;
        case movelyn::InstanceChannel::Start::unreachable:
            movelyn::appLog("another instance is running but could not be reached (" + why +
                            "): this start ends; try again");
            return 1;
        case movelyn::InstanceChannel::Start::alone:
            movelyn::appLog(socketPath.isEmpty()
                                ? "no private runtime directory ($XDG_RUNTIME_DIR): links cannot reach this instance"
                                : "links cannot reach this instance: " + why);
            break;
    }

    movelyn::MainLoopBridge bridge;
    movelyn::QuitSignals quitSignals;
    movelyn::MovelynAppDelegate delegate;
    QObject::connect(&quitSignals, &movelyn::QuitSignals::quitRequested, &delegate,
                     [&delegate](int) { delegate.quitAction(); });

    if (!delegate.shouldQuit()) {
        QObject::connect(&channel, &movelyn::InstanceChannel::activationRequested, &delegate,
                         [&delegate](const std::string& a) { delegate.activateWindow(a); });
        QObject::connect(&channel, &movelyn::InstanceChannel::urlReceived, &delegate,
                         [&delegate](const std::string& u) { delegate.handleGetURLEvent(u); });
    }

    if (url) delegate.handleGetURLEvent(*url);
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    int status = QApplication::exec();
    delegate.applicationWillTerminate();
    return status;
}
