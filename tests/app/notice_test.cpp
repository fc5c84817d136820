// A problem that began or ended is told once, where the operator looks
// while working in N1MM: never a dialog, never the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSet>
#include <QSystemTrayIcon>
#include <QWidget>
#include <thread>

#include "main_window.h"
#include "ui_harness.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::test {
namespace {

const Notice began{.Of = Problem::PortClosed,
                   .Ended = false,
                   .Text = "A porta UDP 12060 está fechada: em uso por <b>N1MM</b>, PID 12."};
const Notice ended{.Of = Problem::PortClosed, .Ended = true, .Text = "A porta UDP 12060 voltou a escutar."};

QSet<QWidget*> visibleWindows() {
    QSet<QWidget*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible()) shown.insert(widget);
    return shown;
}

TEST(Notices, WithATrayEachIsTheTraysMessage) {
    UIHarness h(validConfig("https://mapa.example.org"), true);
    QWidget other;
    other.setWindowTitle(u"N1MM Logger+"_s);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(UIHarness::waitForActive(&other));
    const auto before = visibleWindows();

    // From the agent's threads, as it tells them.
    std::thread agent([tell = h.ui().noticeObserver()] {
        tell(began);
        tell(ended);
    });
    agent.join();
    ASSERT_TRUE(UIHarness::waitUntil([&] { return h.dialogs.shown.size() == 2; }));

    const struct {
        const Notice& notice;
        app::NotifyIcon icon;
    } expected[] = {{began, app::NotifyIcon::Warning}, {ended, app::NotifyIcon::Information}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Shown& shown = h.dialogs.shown[i];
        EXPECT_EQ(shown.kind, Shown::Kind::Notification);
        EXPECT_EQ(shown.title, u"Tessaly Agent"_s);
        EXPECT_EQ(shown.text, QString::fromStdString(expected[i].notice.Text));
        EXPECT_EQ(shown.icon, expected[i].icon);
    }
    EXPECT_FALSE(h.ui().window()->isVisible());
    EXPECT_EQ(visibleWindows(), before);
    EXPECT_EQ(QApplication::activeWindow(), &other);
    QApplication::setQuitOnLastWindowClosed(true);
}

// The window is the only presence: its taskbar entry asks for attention,
// and nothing else happens.
TEST(Notices, WithoutATrayNothingShowsOrComesForward) {
    for (bool minimized : {true, false}) {
        SCOPED_TRACE(minimized ? "minimized" : "behind another");
        UIHarness h(validConfig("https://mapa.example.org"));
        auto* win = h.ui().window();
        if (minimized)
            win->showMinimized();
        else
            win->show();
        QWidget other;
        other.show();
        other.activateWindow();
        ASSERT_TRUE(UIHarness::waitForActive(&other));
        const auto before = visibleWindows();

        h.ui().noticeObserver()(began);
        h.runPosted();
        QCoreApplication::processEvents();

        ASSERT_EQ(h.dialogs.shown.size(), 1u);
        EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Kind::Attention);
        EXPECT_EQ(h.dialogs.shown[0].parent, win);
        EXPECT_EQ(visibleWindows(), before);
        EXPECT_EQ(win->isMinimized(), minimized);
        EXPECT_EQ(QApplication::activeWindow(), &other);
        win->hide();
    }
}

}  // namespace
}  // namespace tessaly::test
