// Started with the session (--minimized), and never in the operator's way:
// nothing the agent does on its own brings its window forward.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>
#include <filesystem>

#include "main_window.h"
#include "support/udp_sender.h"
#include "ui_harness.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::test {
namespace {

TEST(QuietStart, MinimizedStaysInTheTrayWithoutABalloonUntilTheIconIsClicked) {
    UIHarness h(validConfig("http://127.0.0.1:1", freeUDPPort()), true);
    EXPECT_TRUE(h.ui().start(true));
    auto* win = h.ui().window();
    ASSERT_NE(h.ui().tray(), nullptr);
    EXPECT_FALSE(win->isVisible());
    EXPECT_TRUE(h.ui().tray()->isVisible());
    ASSERT_TRUE(UIHarness::waitUntil([&] { return !h.ui().statusTab()->labels().udp->text().isEmpty(); }));
    EXPECT_FALSE(win->isVisible());
    EXPECT_TRUE(h.dialogs.shown.empty());  // no "Continua rodando…" balloon

    emit h.ui().tray()->activated(QSystemTrayIcon::Trigger);  // a left click
    EXPECT_TRUE(win->isVisible());
    EXPECT_FALSE(win->isMinimized());
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST(QuietStart, MinimizedWithoutATrayIsMinimizedNeverOutOfReach) {
    UIHarness h(validConfig("http://127.0.0.1:1", freeUDPPort()));
    EXPECT_TRUE(h.ui().start(true));
    auto* win = h.ui().window();
    EXPECT_TRUE(win->isVisible());
    EXPECT_TRUE(win->isMinimized());
    h.ui().showWindow();  // a second start without the option
    EXPECT_FALSE(win->isMinimized());
}

TEST(QuietStart, NotMinimizedShowsTheWindow) {
    UIHarness h(validConfig("http://127.0.0.1:1", freeUDPPort()), true);
    EXPECT_TRUE(h.ui().start(false));
    EXPECT_TRUE(h.ui().window()->isVisible());
    EXPECT_FALSE(h.ui().window()->isMinimized());
    QApplication::setQuitOnLastWindowClosed(true);
}

// The operator is typing in another program (N1MM): a server error, a
// reconnect, new contacts and log lines change the window, never the focus.
TEST(QuietStart, StatusChangesNeverActivateTheWindowBehindAnother) {
    const auto port = freeUDPPort();
    UIHarness h(validConfig("http://127.0.0.1:1", port), true);
    auto* win = h.ui().window();
    EXPECT_TRUE(h.ui().start(false));
    QWidget other;
    other.setWindowTitle(u"N1MM Logger+"_s);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(UIHarness::waitForActive(&other));

    h.ui().onStatus(with<Status>([](Status& s) {
        s.ListenErr = "bind: Address already in use";
        s.ServerMsg = "Sem conexão com o servidor";
    }));
    h.ui().onLog("12:00:00  ERRO: Sem conexão com o servidor (falhou)");
    h.runPosted();
    h.ui().onStatus(with<Status>([](Status& s) {
        s.Listening = true;
        s.Connected = true;
        s.Received = 3;
    }));
    h.runPosted();
    sendUDP(port, testData("contactinfo-1.xml"));
    ASSERT_TRUE(UIHarness::waitUntil([&] { return h.ui().statusTab()->labels().received->text() == u"1"_s; }));
    QCoreApplication::processEvents();

    EXPECT_EQ(QApplication::activeWindow(), &other);
    EXPECT_FALSE(win->isActiveWindow());
    EXPECT_TRUE(h.dialogs.shown.empty());
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST(QuietStart, TraysOpenDataFolderOpensTheFolderAsALocalPath) {
    TempDir elsewhere;
    const auto dir = elsewhere / "Dados da Estação";
    UIHarness h(validConfig("https://mapa.example.org"), true, dir);
    const auto actions = h.ui().tray()->contextMenu()->actions();
    ASSERT_GE(actions.size(), 4);
    QAction* entry = actions[2];
    EXPECT_EQ(actions[1]->text(), u"Abrir"_s);
    EXPECT_EQ(entry->text(), u"Abrir pasta de dados"_s);
    EXPECT_EQ(actions[3]->text(), u"Abrir meu mapa"_s);
    entry->trigger();
    ASSERT_EQ(h.opened.size(), 1U);
    const QUrl& url = h.opened[0];
    EXPECT_TRUE(url.isLocalFile()) << url.toString().toStdString();
    EXPECT_EQ(std::filesystem::path(url.toLocalFile().toStdU16String()), std::filesystem::absolute(dir));
    EXPECT_TRUE(h.dialogs.shown.empty());
    QApplication::setQuitOnLastWindowClosed(true);
}

}  // namespace
}  // namespace tessaly::test
