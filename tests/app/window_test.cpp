#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "main_window.h"
#include "support/fake_server.h"
#include "support/udp_sender.h"
#include "ui_harness.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::test {
namespace {

TEST(Window, OpensOnConfiguracaoOnlyWhenTheSettingsDoNotValidate) {
    UIHarness fresh;
    EXPECT_EQ(fresh.ui().tabs()->count(), 2);
    EXPECT_EQ(fresh.ui().tabs()->tabText(0), u"Status"_s);
    EXPECT_EQ(fresh.ui().tabs()->tabText(1), u"Configuração"_s);
    EXPECT_EQ(fresh.ui().tabs()->indexOf(fresh.ui().statusTab()), 0);
    EXPECT_EQ(fresh.ui().tabs()->indexOf(fresh.ui().configTab()), 1);
    EXPECT_EQ(fresh.ui().tabs()->currentWidget(), fresh.ui().configTab());
    EXPECT_TRUE(fresh.dialogs.shown.empty());

    UIHarness configured(validConfig("https://mapa.example.org"));
    EXPECT_EQ(configured.ui().tabs()->currentWidget(), configured.ui().statusTab());
    EXPECT_EQ(configured.ui().window()->size(), QSize(620, 640));
    EXPECT_EQ(configured.ui().window()->windowTitle(), u"Tessaly Agent 0.1.0"_s);
}

// What the agent logs before the window exists is in its log list after;
// a problem it told meanwhile, in the tray's message once there is one.
TEST(Window, LinesLoggedAndNoticesToldBeforeTheWindowIsBuiltAreShown) {
    TempDir dir;
    RecordingDialogs dialogs;
    app::UI ui(dialogs, [](const QUrl&) {});
    ui.setRefreshInterval(std::chrono::milliseconds(0));
    AgentOptions options;
    options.DataDir = dir.path();
    options.OnNotice = ui.noticeObserver();
    auto agent = NewAgent("0.1.0", ui.statusObserver(), ui.logObserver(), options);
    ASSERT_TRUE(agent);
    ui.setAgent(std::move(*agent));
    ui.logObserver()("10:00:00  primeira");
    ui.logObserver()("10:00:01  segunda");
    const Notice notice{.Of = Problem::PortClosed, .Ended = false, .Text = "A porta UDP 12060 está fechada."};
    ui.noticeObserver()(notice);
    QCoreApplication::sendPostedEvents(&ui);
    EXPECT_TRUE(dialogs.shown.empty());
    ui.buildWindow(true);
    EXPECT_EQ(ui.statusTab()->logs()->stringList(), (QStringList{u"10:00:01  segunda"_s, u"10:00:00  primeira"_s}));
    ASSERT_EQ(dialogs.shown.size(), 1U);
    EXPECT_EQ(dialogs.shown[0].kind, Shown::Kind::Notification);
    EXPECT_EQ(dialogs.shown[0].text, u"A porta UDP 12060 está fechada."_s);
    EXPECT_EQ(dialogs.shown[0].icon, app::NotifyIcon::Warning);
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST(Window, OpenMapPrefersTheServersAddressElseBuildsOneFromTheSettings) {
    UIHarness h(validConfig("https://mapa.example.org/base"));
    auto showRecord = [&](const std::string& mapURL) {
        h.ui().onStatus(withRecord("public", mapURL));
        h.runPosted();
    };

    h.ui().statusTab()->openMap();
    showRecord("https://mapa.example.org/m/PY3TST-public");
    h.ui().window()->findChild<QPushButton*>(u"openMapButton"_s)->click();
    showRecord("");
    h.ui().statusTab()->openMap();

    ASSERT_EQ(h.opened.size(), 3U);
    EXPECT_EQ(h.opened[0], QUrl(u"https://mapa.example.org/base/m/PY3TST"_s));
    EXPECT_EQ(h.opened[1], QUrl(u"https://mapa.example.org/m/PY3TST-public"_s));
    EXPECT_EQ(h.opened[2], QUrl(u"https://mapa.example.org/base/m/PY3TST"_s));
}

TEST(Window, OpenMapIgnoresAnAddressThatDoesNotParseOrIsNoWebPage) {
    for (const auto& [server, mapURL] : std::vector<std::pair<std::string, std::string>>{
             {"http://exa mple.org", "https://%zz"},
             {"file:///tmp", "smb://host/share"},
         }) {
        SCOPED_TRACE(server + " " + mapURL);
        UIHarness h(validConfig(server));  // written as is: never validated
        h.ui().statusTab()->openMap();
        h.ui().onStatus(withRecord("public", mapURL));
        h.runPosted();
        h.ui().statusTab()->openMap();
        EXPECT_TRUE(h.opened.empty());
        EXPECT_TRUE(h.dialogs.shown.empty());
    }
}

// The opener would run a file: address or hand a custom one to its handler:
// only http and https from the server are opened, else the address built
// from the settings.
TEST(Window, OpenMapOpensOnlyWebAddresses) {
    UIHarness h(validConfig("https://mapa.example.org/base"));
    const QUrl fromSettings(u"https://mapa.example.org/base/m/PY3TST"_s);
    for (const auto& [mapURL, expected] : std::vector<std::pair<std::string, QUrl>>{
             {"file:///C:/Windows/System32/calc.exe", fromSettings},
             {"FILE:///etc/passwd", fromSettings},
             {"smb://host/share/x.exe", fromSettings},
             {"javascript:alert(1)", fromSettings},
             {"tessaly-evil://x", fromSettings},
             {"https:sem-host", fromSettings},
             {"HTTP://Mapa.Example.org/m/PY3TST", QUrl(u"http://mapa.example.org/m/PY3TST"_s)},
             {"https://mapa.example.org/m/PY3TST", QUrl(u"https://mapa.example.org/m/PY3TST"_s)},
         }) {
        SCOPED_TRACE(mapURL);
        h.opened.clear();
        h.ui().onStatus(withRecord("public", mapURL));
        h.runPosted();
        h.ui().statusTab()->openMap();
        ASSERT_EQ(h.opened.size(), 1U);
        EXPECT_EQ(h.opened[0], expected);
    }
}

TEST(Window, WithATrayClosingHidesAndNotifiesEveryTime) {
    UIHarness h(std::nullopt, true);
    auto* win = h.ui().window();
    ASSERT_NE(h.ui().tray(), nullptr);
    QStringList entries;
    for (auto* action : h.ui().tray()->contextMenu()->actions())
        entries << (action->isSeparator() ? u"---"_s : action->text());
    EXPECT_EQ(entries, (QStringList{u"Tessaly Agent"_s, u"Abrir"_s, u"Abrir pasta de dados"_s, u"Abrir meu mapa"_s,
                                    u"---"_s, u"Sair"_s}));

    win->show();
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(win->close());
        EXPECT_FALSE(win->isVisible());
        h.ui().tray()->contextMenu()->actions()[1]->trigger();  // "Abrir"
        EXPECT_TRUE(win->isVisible());
    }
    ASSERT_EQ(h.dialogs.shown.size(), 2U);
    for (const auto& s : h.dialogs.shown) {
        EXPECT_EQ(s.kind, Shown::Kind::Notification);
        EXPECT_EQ(s.title, u"Tessaly Agent"_s);
        EXPECT_EQ(s.text, u"Continua rodando na bandeja do sistema. Para sair, clique com o botão direito no ícone."_s);
    }
    QApplication::setQuitOnLastWindowClosed(true);
}

// Runs the application's event loop, does `action` from inside it and
// returns the loop's exit code, or nullopt when the loop did not end.
std::optional<int> execAround(const std::function<void()>& action) {
    bool timedOut = false;
    QTimer::singleShot(0, action);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QCoreApplication::exit(99);
    });
    guard.start(std::chrono::milliseconds(Patience));
    const int code = QApplication::exec();
    return timedOut ? std::nullopt : std::optional<int>(code);
}

TEST(Window, WithoutATrayClosingEndsTheEventLoop) {
    UIHarness h;
    EXPECT_EQ(h.ui().tray(), nullptr);
    h.ui().window()->show();
    EXPECT_EQ(execAround([&] { h.ui().window()->close(); }), 0);
    EXPECT_FALSE(h.ui().window()->isVisible());
}

TEST(Window, TraysQuitEntryEndsTheEventLoopShownOrHidden) {
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        UIHarness h(std::nullopt, true);
        if (shown) h.ui().window()->show();
        QAction* quit = h.ui().tray()->contextMenu()->actions().back();
        ASSERT_EQ(quit->text(), u"Sair"_s);
        EXPECT_EQ(execAround([&] { quit->trigger(); }), 0);
        EXPECT_TRUE(h.dialogs.shown.empty());  // quitting is not closing to the tray
    }
    QApplication::setQuitOnLastWindowClosed(true);
}

// Contacts held in memory only (the disk refused them) would be lost:
// quitting asks first, and only Yes quits.
TEST(Window, QuittingWithContactsHeldInMemoryAsksFirst) {
    for (bool withTray : {true, false}) {
        SCOPED_TRACE(withTray ? "the tray's Sair" : "closing the window");
        UIHarness h(std::nullopt, withTray);
        std::filesystem::create_directory(h.dataDir() / "queue.jsonl");
        h.agent().HandlePacket("<contactinfo><call>PY2AA</call></contactinfo>");
        ASSERT_EQ(h.agent().Status().Held, 1);
        h.ui().window()->show();
        bool askedAndWaited = false;
        // The disk's problem is told as it begins: a notification, not a question.
        const auto questions = [&] {
            std::vector<Shown> asked;
            for (const Shown& shown : h.dialogs.shown) {
                if (shown.kind == Shown::Kind::Question) asked.push_back(shown);
            }
            return asked;
        };
        const auto quit = [&] {
            if (withTray) {
                h.ui().tray()->contextMenu()->actions().back()->trigger();
            } else {
                h.ui().window()->close();
            }
            // Still running after the question: answer Yes.
            QTimer::singleShot(0, [&] {
                askedAndWaited = questions().size() == 1 && h.dialogs.yes;
                if (h.dialogs.yes) h.dialogs.yes();
            });
        };
        EXPECT_EQ(execAround(quit), 0);
        EXPECT_TRUE(askedAndWaited);
        const auto asked = questions();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].title, u"Tessaly Agent"_s);
        EXPECT_EQ(asked[0].text, u"⚠ 1 contato(s) ainda não gravados no disco\n\nSair mesmo assim?"_s);
    }
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST(Window, StartedProgramReceivesForwardsAndShowsAContact) {
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping", json(stationJSON("PY3TST", "delayed", server.url() + "/m/PY3TST")));
    server.reply("POST", "/api/agent/v1/packets",
                 json(R"({"received":1,"saved":1,"deleted":0,"ignored":0,"invalid":0})"));
    const auto port = freeUDPPort();
    UIHarness h(validConfig(server.url(), port));
    EXPECT_TRUE(h.ui().start());
    const auto& labels = h.ui().statusTab()->labels();
    ASSERT_TRUE(UIHarness::waitUntil(
        [&] { return labels.udp->text() == u"✔ N1MM: escutando UDP "_s + QString::number(port); }));

    sendUDP(port, testData("contactinfo-1.xml"));
    // The count and the line come in two reports, which a refresh may part.
    const auto logs = [&] { return h.ui().statusTab()->logs()->stringList(); };
    ASSERT_TRUE(UIHarness::waitUntil([&] {
        return labels.sent->text() == u"1"_s && !logs().isEmpty() && logs().front().contains(u"Enviados 1 pacote(s)"_s);
    })) << labels.sent->text().toStdString()
        << "\n"
        << logs().join(u'\n').toStdString();
    EXPECT_EQ(labels.received->text(), u"1"_s);
    EXPECT_EQ(labels.pending->text(), u"0"_s);
    EXPECT_NE(labels.last->text(), u"—"_s);
    EXPECT_EQ(labels.server->text(), u"✔ Servidor: conectado ("_s + QString::fromStdString(server.url()) + u")"_s);
    EXPECT_EQ(h.ui().statusTab()->visibility()->checkedButton()->text(), u"Com atraso"_s);
    EXPECT_EQ(h.ui().window()->windowTitle(), u"Tessaly Agent — PY3TST"_s);
    EXPECT_TRUE(h.dialogs.shown.empty());
}

}  // namespace
}  // namespace tessaly::test
