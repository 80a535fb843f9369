// Launch where the armband drivers are missing: the drivers screen with only
// "Quit", and no login attempt. (A program of its own: the device registry
// and its driver answer live for the whole process.)
#include "MainLoopBridge.h"
#include "MovelynAppDelegate.h"
#include "MovelynServices.h"
#include "Resources.h"
#include "Startup.h"

#include <QApplication>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace movelyn;

TEST(NoDrivers, TheDriversScreenOffersOnlyQuit) {
    movelyntest::MovelynServices services(MOVELYN_STAGE_BIN);
    qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(services.resourceDir()));
    int terminations = 0;
    {
        MovelynAppDelegate d;
        d.setTerminateHandler([&] { ++terminations; });
        d.handleGetURLEvent("x-quendra-movelyn://Tok3n");
        d.applicationDidFinishLaunching();
        MovelynWindow& w = *d.window();
        EXPECT_EQ(w.topField->text().toStdString(), "Armband drivers not installed");
        EXPECT_EQ(w.bottomField->text().toStdString(), "Please please run the driver installer and try again.");
        EXPECT_TRUE(w.middleButton->isVisible());
        EXPECT_EQ(w.middleButton->text().toStdString(), "Quit");
        EXPECT_FALSE(w.leftButton->isVisible());
        EXPECT_FALSE(w.rightButton->isVisible());
        EXPECT_EQ(w.stateIcon->pixmap().cacheKey(), Resources::imageNamed("Warning.png")->cacheKey());
        EXPECT_FALSE(d.loginWindow()->isVisible());
        QTest::qWait(100);
        QDir().mkpath(MOVELYN_SCREENSHOT_DIR);
        w.grab().save(QString(MOVELYN_SCREENSHOT_DIR) + "/drivers-not-installed.png");
        // neither the token nor a login reached the partner
        EXPECT_TRUE(services.partner().requests().empty());
        // "Quit" is the default: Enter presses it
        EXPECT_EQ(w.defaultButton(), w.middleButton);
        QTest::keyClick(&w, Qt::Key_Return);
        EXPECT_EQ(terminations, 1);
        d.applicationWillTerminate();
    }
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    prepareApplication(app);
    MainLoopBridge bridge;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
