// The window to a keyboard and a screen reader, the window alone (no
// controller): Quit's keys, the state icon's name, the texts' place in the
// Tab chain.
#include "MovelynWindow.h"
#include "Resources.h"

#include <QAccessible>
#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace movelyn;

// Ctrl+Q quits whatever keys the platform theme gives Quit (some give none).
TEST(WindowKeys, CtrlQQuitsWhateverTheTheme) {
    MovelynWindow w;
    const QList<QKeySequence> keys = w.quitMenuAction->shortcuts();
    ASSERT_FALSE(keys.isEmpty());
    EXPECT_EQ(keys.first(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    for (const QKeySequence& key : QKeySequence::keyBindings(QKeySequence::Quit)) EXPECT_TRUE(keys.contains(key));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    (void)QTest::qWaitFor([&] { return w.isActiveWindow(); }, 3000);
    QSignalSpy quit(w.quitMenuAction, &QAction::triggered);
    QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quit.count(), 1);
}

// The state icon, the only sign of a screen's kind, is a picture named by
// that kind, as it shows it now (a copy of the image as the screens set it).
TEST(WindowKeys, TheStateIconIsNamedByItsKind) {
    // the staged program's images
    qputenv("MOVELYN_RESOURCE_DIR", QByteArray::fromStdString(Resources::directoryFor(MOVELYN_STAGE_BIN)));
    MovelynWindow w;
    const struct {
        const char* image;
        const char* name;
    } cases[] = {
        {"Warning.png", "Warning"},   {"No.png", "Error"},       {"Info.png", "Information"},
        {"radar1.png", "Working"},    {"radar3.png", "Working"}, {"plug_your_movelyn.png", "Connect the armband"},
        {"refresh_icon.png", "Done"},
    };
    QAccessibleInterface* icon = QAccessible::queryAccessibleInterface(w.stateIcon);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->role(), QAccessible::Graphic);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const Image image = Resources::imageNamed(c.image);
        ASSERT_TRUE(image) << "no image " << c.image;
        w.stateIcon->setPixmap(*image);
        EXPECT_EQ(icon->text(QAccessible::Name).toStdString(), c.name);
    }
    w.stateIcon->setPixmap(QPixmap());
    EXPECT_EQ(icon->text(QAccessible::Name).toStdString(), "");
    qunsetenv("MOVELYN_RESOURCE_DIR");
}

// The texts' scroll area is no stop of the Tab chain while it has nothing to
// scroll, and one (named) while it scrolls, so that the keys can scroll it.
TEST(WindowKeys, TheTextsAreATabStopOnlyWhileTheyScroll) {
    MovelynWindow w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    auto settle = [&] {
        w.fitContent();
        QApplication::processEvents();
        QTest::qWait(50);
    };
    w.topField->setText("Welcome!");
    w.topField->show();
    settle();
    EXPECT_EQ(w.textsArea->focusPolicy(), Qt::NoFocus);
    QStringList lines;
    for (int i = 0; i < 200; ++i) lines << QStringLiteral("A line of a long text, number %1.").arg(i);
    w.bottomField->setText(lines.join('\n'));
    w.bottomField->show();
    settle();
    ASSERT_GT(w.textsArea->verticalScrollBar()->maximum(), 0) << "the texts do not scroll";
    EXPECT_EQ(w.textsArea->focusPolicy(), Qt::StrongFocus);
    EXPECT_FALSE(w.textsArea->accessibleName().isEmpty());
    w.bottomField->hide();
    settle();
    EXPECT_EQ(w.textsArea->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(w.textsArea->focusPolicy(), Qt::NoFocus);
}
