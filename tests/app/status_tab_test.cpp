#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStringListModel>
#include <QTextDocument>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/allow_list.h"
#include "importance.h"
#include "main_window.h"
#include "message_box_dialogs.h"
#include "queue/rejected_file.h"
#include "status_text.h"
#include "support/fake_server.h"
#include "ui_harness.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::test {
namespace {

using app::Importance;

QString checkedLabel(QButtonGroup* group) {
    auto* button = group->checkedButton();
    return button ? button->text() : QString();
}

// The label shows the role's colour, not just a tag saying so.
void expectImportance(const QLabel* label, Importance importance) {
    EXPECT_EQ(app::importanceOf(label), importance) << label->text().toStdString();
    if (importance != Importance::Medium) {
        EXPECT_EQ(label->palette().color(QPalette::Active, QPalette::WindowText),
                  app::importanceColor(importance, QApplication::palette(label)))
            << label->text().toStdString();
    } else {
        EXPECT_EQ(label->palette().color(QPalette::Active, QPalette::WindowText),
                  QApplication::palette(label).color(QPalette::Active, QPalette::WindowText))
            << label->text().toStdString();
    }
}

TEST(Importance, FollowsAThemeChange) {
    QLabel caption(u"Enviados"_s);
    QLabel medium(u"0"_s);
    app::setImportance(&caption, Importance::Low);
    app::setImportance(&medium, Importance::Medium);
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    dark.setColor(QPalette::Window, Qt::black);
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x60, 0x60, 0x60));
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    expectImportance(&caption, Importance::Low);
    expectImportance(&medium, Importance::Medium);
    QApplication::setPalette(light);
    QCoreApplication::processEvents();
    expectImportance(&caption, Importance::Low);
}

TEST(StatusTab, RendersEachStatusWholeWithTheSettingsInForce) {
    UIHarness h(validConfig("https://mapa.example.org", 23456));
    const auto& labels = h.ui().statusTab()->labels();
    EXPECT_EQ(labels.udp->text(), u""_s);
    EXPECT_EQ(labels.last->text(), u"—"_s);

    struct Row {
        const char* name;
        Status status;
        QString udp;
        Importance udpImportance;
        QString server;
        Importance serverImportance;
        Importance pendingImportance;
    };
    auto status = [](bool listening, const std::string& listenErr, bool connected, const std::string& serverMsg,
                     std::int64_t received, std::int64_t sent, std::int64_t pending) {
        return with<Status>([&](Status& s) {
            s.Listening = listening;
            s.ListenErr = listenErr;
            s.Connected = connected;
            s.ServerMsg = serverMsg;
            s.Received = received;
            s.Sent = sent;
            s.Pending = pending;
        });
    };
    // One interface renders the rows in turn, so every colour must also be
    // undone when the next status calls for the normal one.
    const std::vector<Row> rows = {
        {"listening, connected", status(true, "", true, "Conectado", 7, 5, 2), u"✔ N1MM: escutando UDP 23456"_s,
         Importance::Success, u"✔ Servidor: conectado (https://mapa.example.org)"_s, Importance::Success,
         Importance::Warning},
        {"closed without error text, never tried", status(false, "", false, "", 0, 0, 0),
         u"✖ N1MM: porta UDP fechada — "_s, Importance::Danger, u"… Servidor: conectando"_s, Importance::Medium,
         Importance::Medium},
        {"closed with error text, not configured",
         status(false, "address already in use", false, "Configure o agente", 0, 0, 1),
         u"✖ N1MM: porta UDP fechada — address already in use"_s, Importance::Danger,
         u"✖ Servidor: Configure o agente"_s, Importance::Danger, Importance::Warning},
        {"listening, connection lost", status(true, "", false, "Sem conexão com o servidor", 3, 1, 0),
         u"✔ N1MM: escutando UDP 23456"_s, Importance::Success, u"✖ Servidor: Sem conexão com o servidor"_s,
         Importance::Danger, Importance::Medium},
        {"listening, message gone", status(true, "", false, "", 3, 1, 0), u"✔ N1MM: escutando UDP 23456"_s,
         Importance::Success, u"… Servidor: conectando"_s, Importance::Medium, Importance::Medium},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        h.ui().onStatus(row.status);
        h.runPosted();
        EXPECT_EQ(labels.udp->text(), row.udp);
        expectImportance(labels.udp, row.udpImportance);
        EXPECT_EQ(labels.server->text(), row.server);
        expectImportance(labels.server, row.serverImportance);
        EXPECT_EQ(labels.received->text(), QString::number(row.status.Received));
        EXPECT_EQ(labels.sent->text(), QString::number(row.status.Sent));
        EXPECT_EQ(labels.pending->text(), QString::number(row.status.Pending));
        expectImportance(labels.pending, row.pendingImportance);
        EXPECT_EQ(h.ui().window()->windowTitle(), u"Tessaly Agent — PY3TST"_s);
    }
}

// Local time of day as the window shows it.
QString hourMinute(TimePoint t) {
    return QString::fromStdString(LocalClock(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)))
        .left(5);
}

// The lines that say when contacts last came and went, and the problems
// that do not stop them but need the operator: the broadcast, the clock,
// the port's holder.
TEST(StatusTab, TimesAndProblemsHaveTheirLines) {
    UIHarness h(validConfig("https://mapa.example.org", 23456));
    const TimePoint now = NowUTC();
    h.ui().setClock([now] { return now; });
    const auto& labels = h.ui().statusTab()->labels();
    QWidget* page = h.ui().statusTab();
    const QString hidden;  // the line is not shown
    struct Row {
        const char* name;
        std::function<void(Status&)> edit;
        QString lastSent;
        QString broadcast;
        QString clock;
    };
    const QString never = u"Último envio ao mapa: nenhum desde o início"_s;
    const auto sent = [&](TimePoint at, const QString& age) {
        return u"Último envio ao mapa: "_s + hourMinute(at) + u" (há "_s + age + u")"_s;
    };
    const std::vector<Row> rows = {
        {"nothing sent yet", [](Status&) {}, never, hidden, hidden},
        {"sent seconds ago", [&](Status& s) { s.LastSentAt = now - std::chrono::seconds(59); },
         sent(now - std::chrono::seconds(59), u"menos de 1 min"_s), hidden, hidden},
        {"sent minutes ago", [&](Status& s) { s.LastSentAt = now - std::chrono::seconds(9 * 60 + 30); },
         sent(now - std::chrono::seconds(9 * 60 + 30), u"9 min"_s), hidden, hidden},
        {"sent hours ago", [&](Status& s) { s.LastSentAt = now - std::chrono::minutes(123); },
         sent(now - std::chrono::minutes(123), u"2 h 3 min"_s), hidden, hidden},
        {"sent after now: the clock was set back", [&](Status& s) { s.LastSentAt = now + std::chrono::minutes(5); },
         sent(now + std::chrono::minutes(5), u"menos de 1 min"_s), hidden, hidden},
        {"the broadcast lost contacts", [](Status& s) { s.BroadcastLost = 3; }, never,
         u"⚠ 3 contato(s) não chegaram por UDP e foram recuperados do log: em Broadcast Data, marque Contacts"_s,
         hidden},
        {"the clock ahead", [](Status& s) { s.ClockOffset = 300; }, never, hidden,
         u"⚠ Relógio deste PC: 5 min adiantado em relação ao servidor"_s},
        {"the clock behind, and the broadcast",
         [](Status& s) {
             s.ClockOffset = -(2 * 3600 + 3 * 60 + 59);
             s.BroadcastLost = 1;
         },
         never, u"⚠ 1 contato(s) não chegaram por UDP e foram recuperados do log: em Broadcast Data, marque Contacts"_s,
         u"⚠ Relógio deste PC: 2 h 3 min atrasado em relação ao servidor"_s},
        {"all well again", [](Status&) {}, never, hidden, hidden},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        h.ui().onStatus(with<Status>([&](Status& s) {
            s.Listening = true;
            row.edit(s);
        }));
        h.runPosted();
        EXPECT_EQ(labels.lastSent->text(), row.lastSent);
        for (const auto& [label, text] :
             {std::pair{labels.broadcast, row.broadcast}, std::pair{labels.clock, row.clock}}) {
            EXPECT_EQ(label->isVisibleTo(page), !text.isEmpty()) << label->objectName().toStdString();
            if (text.isEmpty()) continue;
            EXPECT_EQ(label->text(), text);
            expectImportance(label, Importance::Warning);
        }
    }
    for (const QLabel* label : {labels.lastSent, labels.broadcast, labels.clock})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
}

// One line for every computer heard, this PC by its address alone, each
// with its contacts and the time of its last one; names shown as written.
TEST(StatusTab, TheComputersLineNamesEachComputerThatSends) {
    UIHarness h(validConfig("https://mapa.example.org", 23456));
    const auto& labels = h.ui().statusTab()->labels();
    QWidget* page = h.ui().statusTab();
    const TimePoint at = NowUTC();
    struct Row {
        const char* name;
        std::vector<ComputerSeen> computers;
        QString line;  // empty: not shown
    } rows[] = {
        {"none yet", {}, {}},
        {"this PC",
         {{ThisPCAddress, "CONTEST-PC", 120, at}},
         u"Computadores: CONTEST-PC (este PC) 120 · "_s + hourMinute(at)},
        {"two, one named by markup, one without contacts yet",
         {{ThisPCAddress, "CONTEST-PC", 120, at},
          {0xC0A8010C, "<b>OP2</b>", 45, at - std::chrono::minutes(2)},
          {0x7F000002, "", 0, {}}},
         u"Computadores: CONTEST-PC (este PC) 120 · "_s + hourMinute(at) + u" — <b>OP2</b> (192.168.1.12) 45 · "_s +
             hourMinute(at - std::chrono::minutes(2)) + u" — 127.0.0.2 0"_s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        h.ui().onStatus(with<Status>([&](Status& s) {
            s.Listening = true;
            s.Computers = row.computers;
        }));
        h.runPosted();
        EXPECT_EQ(labels.computers->isVisibleTo(page), !row.line.isEmpty());
        if (!row.line.isEmpty()) {
            EXPECT_EQ(labels.computers->text(), row.line);
        }
    }
    EXPECT_EQ(labels.computers->textFormat(), Qt::PlainText);
}

// The port's holder, when the agent found it, says more than the system's
// words, which stay at hand in the line's tooltip.
TEST(StatusTab, AClosedPortNamesItsHolder) {
    UIHarness h(validConfig("https://mapa.example.org", 23456));
    const QLabel* udp = h.ui().statusTab()->labels().udp;
    const std::string err =
        "não foi possível abrir a porta UDP 23456: bind: Address already in use (em uso por "
        "<b>N1MM</b>, PID 12)";
    struct Case {
        std::string listenErr;
        std::string cause;
        QString line;
    };
    const std::vector<Case> cases = {
        {err, "em uso por <b>N1MM</b>, PID 12", u"✖ N1MM: porta UDP 23456 fechada — em uso por <b>N1MM</b>, PID 12"_s},
        {err, "", u"✖ N1MM: porta UDP fechada — "_s + QString::fromStdString(err)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        h.ui().onStatus(with<Status>([&](Status& s) {
            s.ListenErr = c.listenErr;
            s.ListenCause = c.cause;
        }));
        h.runPosted();
        EXPECT_EQ(udp->text(), c.line);
        expectImportance(udp, Importance::Danger);
        // Qt shows a tooltip as rich text when it guesses so; this one
        // keeps the system's words as written.
        EXPECT_TRUE(udp->toolTip().endsWith(QString::fromStdString(c.listenErr)));
        EXPECT_FALSE(Qt::mightBeRichText(udp->toolTip()));
    }
    h.ui().onStatus(with<Status>([](Status& s) { s.Listening = true; }));
    h.runPosted();
    EXPECT_TRUE(udp->toolTip().isEmpty());
}

// Its age ("há 9 min") is read again while the window shows it, and at
// once when the window comes back into view; never while nothing shows it.
TEST(StatusTab, TheLastUploadsAgeStaysTrueAsTimePasses) {
    UIHarness h(validConfig("https://mapa.example.org"));
    auto* win = h.ui().window();
    const TimePoint sentAt = NowUTC();
    TimePoint now = sentAt;
    h.ui().setClock([&now] { return now; });
    h.ui().setAgeInterval(std::chrono::milliseconds(10));
    const QLabel* line = h.ui().statusTab()->labels().lastSent;
    const auto ago = [&](const QString& age) {
        return u"Último envio ao mapa: "_s + hourMinute(sentAt) + u" (há "_s + age + u")"_s;
    };

    win->show();
    h.ui().onStatus(with<Status>([](Status& s) { s.Listening = true; }));
    h.runPosted();
    EXPECT_FALSE(h.ui().ageTicking());  // nothing sent: nothing ages
    h.ui().onStatus(with<Status>([&](Status& s) { s.LastSentAt = sentAt; }));
    h.runPosted();
    EXPECT_EQ(line->text(), ago(u"menos de 1 min"_s));
    EXPECT_TRUE(h.ui().ageTicking());
    now += std::chrono::minutes(9);
    ASSERT_TRUE(UIHarness::waitUntil([&] { return line->text() == ago(u"9 min"_s); })) << line->text().toStdString();

    win->hide();
    EXPECT_FALSE(h.ui().ageTicking());
    now += std::chrono::minutes(6);
    win->show();
    EXPECT_EQ(line->text(), ago(u"15 min"_s));
    EXPECT_TRUE(h.ui().ageTicking());
    win->showMinimized();
    EXPECT_FALSE(h.ui().ageTicking());
    now += std::chrono::minutes(60);
    win->showNormal();
    EXPECT_EQ(line->text(), ago(u"1 h 15 min"_s));
    EXPECT_TRUE(h.ui().ageTicking());
    win->hide();
}

TEST(StatusTab, TheLastContactSaysWhenItCame) {
    UIHarness h;
    const auto& labels = h.ui().statusTab()->labels();
    const TimePoint at = NowUTC() - std::chrono::minutes(3);
    h.ui().onStatus(with<Status>([&](Status& s) {
        s.LastContact = "QSO PY2XX 14 CW";
        s.LastContactAt = at;
    }));
    h.runPosted();
    EXPECT_EQ(labels.last->text(), u"QSO PY2XX 14 CW · "_s + hourMinute(at));
}

// A line wider than the list is read whole: in its tooltip, shown as
// written, and by a screen reader.
TEST(StatusTab, EachLogLineIsReadWhole) {
    UIHarness h;
    const QString markup = u"12:00:00  ERRO: servidor <b>recusou</b> <img src=\"nao-existe.png\"> & saiu"_s;
    const QString wide = u"12:00:01  "_s + QString(300, u'x');
    h.ui().onLog(markup.toStdString());
    h.ui().onLog(wide.toStdString());
    h.runPosted();
    auto* model = h.ui().statusTab()->logs();
    ASSERT_EQ(model->rowCount(), 2);
    auto* view = h.ui().window()->findChild<QListView*>(u"logView"_s);
    ASSERT_NE(view, nullptr);
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(list, nullptr);
    for (const auto& [row, line] : {std::pair{0, wide}, std::pair{1, markup}}) {
        SCOPED_TRACE(row);
        const QModelIndex index = model->index(row);
        const QString tip = model->data(index, Qt::ToolTipRole).toString();
        // Qt reads it as rich text; what it shows is the line, markup and all.
        QTextDocument shown;
        shown.setHtml(tip);
        EXPECT_EQ(shown.toPlainText(), line);
        EXPECT_EQ(model->data(index, Qt::AccessibleTextRole).toString(), line);
        QAccessibleInterface* cell = list->child(row);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->text(QAccessible::Name), line);
    }
}

// What the disk refused (contacts held in memory only, the record of what
// was forwarded) gets a line of its own, in the danger colour, shown only
// while it lasts.
TEST(StatusTab, WhatTheDiskRefusedShowsALineOfItsOwn) {
    UIHarness h(validConfig("https://mapa.example.org"));
    const QLabel* held = h.ui().statusTab()->labels().held;
    ASSERT_NE(held, nullptr);
    struct Case {
        std::int64_t held;
        std::string recordErr;
        QString text;
    };
    const QString record = u"⚠ Registro dos envios não gravado no disco"_s;
    const std::vector<Case> cases = {
        {0, "", u""_s},
        {3, "", u"⚠ 3 contato(s) ainda não gravados no disco"_s},
        {1, "open forwarded.jsonl: Input/output error", u"⚠ 1 contato(s) ainda não gravados no disco\n"_s + record},
        {0, "open forwarded.jsonl: Input/output error", record},
        {0, "", u""_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        h.ui().onStatus(with<Status>([&](Status& s) {
            s.Listening = true;
            s.Pending = c.held;
            s.Held = c.held;
            s.RecordErr = c.recordErr;
        }));
        h.runPosted();
        EXPECT_EQ(held->isVisibleTo(h.ui().window()), !c.text.isEmpty());
        EXPECT_EQ(held->text(), c.text);
        if (!c.text.isEmpty()) {
            expectImportance(held, Importance::Danger);
            EXPECT_EQ(held->textFormat(), Qt::PlainText);
        }
    }
}

// Markup from the server, a datagram or a system message is shown as
// written, never acted on: no link, no image read from a file.
TEST(StatusTab, OutsideWordsAreShownAsPlainText) {
    UIHarness h(validConfig("https://mapa.example.org"));
    const auto& labels = h.ui().statusTab()->labels();
    h.ui().onStatus(with<Status>([](Status& s) {
        s.ListenErr = R"(<a href="file:///etc/passwd">abrir</a>)";
        s.ServerMsg = R"(<b>fora</b><img src="nao-existe.png">)";
        s.LastContact = "QSO <i>PY2AA</i> 14 CW";
    }));
    h.runPosted();
    for (const QLabel* label : {labels.udp, labels.server, labels.last}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_EQ(labels.udp->text(), uR"(✖ N1MM: porta UDP fechada — <a href="file:///etc/passwd">abrir</a>)"_s);
    EXPECT_EQ(labels.server->text(), uR"(✖ Servidor: <b>fora</b><img src="nao-existe.png">)"_s);
    EXPECT_EQ(labels.last->text(), u"QSO <i>PY2AA</i> 14 CW"_s);
}

TEST(MessageBoxDialogs, ShowTheirTextAsPlainText) {
    app::MessageBoxDialogs dialogs;
    QWidget parent;
    const QString markup = uR"(falhou: <a href="file:///C:/x.exe">aqui</a><img src="\\host\share\x.png">)"_s;
    dialogs.error(&parent, markup);
    dialogs.info(&parent, u"Conexão OK"_s, markup);
    const auto boxes = parent.findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 2);
    for (const QMessageBox* box : boxes) {
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), markup);
    }
}

TEST(StatusTab, TitleShowsTheVersionUntilTheFirstRenderingThenTheCallsign) {
    UIHarness h;  // no settings: empty callsign
    EXPECT_EQ(h.ui().window()->windowTitle(), u"Tessaly Agent 0.1.0"_s);
    h.ui().onStatus(h.agent().Status());
    h.runPosted();
    EXPECT_EQ(h.ui().window()->windowTitle(), u"Tessaly Agent — "_s);
}

TEST(StatusTab, LastContactKeepsThePreviousDescriptionWhenTheStatusHasNone) {
    UIHarness h;
    const auto& labels = h.ui().statusTab()->labels();
    h.ui().onStatus(Status{});
    h.runPosted();
    EXPECT_EQ(labels.last->text(), u"—"_s);
    h.ui().onStatus(with<Status>([](Status& s) { s.LastContact = "QSO PY2AA 14 CW"; }));
    h.runPosted();
    EXPECT_EQ(labels.last->text(), u"QSO PY2AA 14 CW"_s);
    h.ui().onStatus(with<Status>([](Status& s) { s.Sent = 1; }));
    h.runPosted();
    EXPECT_EQ(labels.last->text(), u"QSO PY2AA 14 CW"_s);
}

TEST(StatusTab, StationRecordSelectsTheVisibilityWithoutAskingTheServer) {
    FakeServer server;
    server.reply("PUT", configPath, json(stationJSON("PY3TST", "private", "")));
    UIHarness h(validConfig(server.url()));
    auto* vis = h.ui().statusTab()->visibility();
    EXPECT_EQ(vis->checkedButton(), nullptr);

    const auto record = withRecord;
    h.ui().onStatus(record("delayed", "https://mapa.example.org/m/PY3TST"));
    h.runPosted();
    EXPECT_EQ(checkedLabel(vis), u"Com atraso"_s);
    EXPECT_EQ(h.ui().statusTab()->mapURL(), u"https://mapa.example.org/m/PY3TST"_s);

    // An unknown value leaves the selection; a status without a record
    // leaves both selection and address.
    h.ui().onStatus(record("secret", "https://mapa.example.org/x"));
    h.runPosted();
    EXPECT_EQ(checkedLabel(vis), u"Com atraso"_s);
    EXPECT_EQ(h.ui().statusTab()->mapURL(), u"https://mapa.example.org/x"_s);
    h.ui().onStatus(Status{});
    h.runPosted();
    EXPECT_EQ(checkedLabel(vis), u"Com atraso"_s);
    EXPECT_EQ(h.ui().statusTab()->mapURL(), u"https://mapa.example.org/x"_s);

    h.ui().onStatus(record("public", ""));
    h.runPosted();
    EXPECT_EQ(checkedLabel(vis), u"Público"_s);
    EXPECT_EQ(h.ui().statusTab()->mapURL(), u""_s);

    h.ui().waitForTasks();
    h.runPosted();
    EXPECT_EQ(server.requestCount(), 0U);
    EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST(StatusTab, OperatorsChoiceOfVisibilityGoesToTheServer) {
    FakeServer server;
    server.reply("PUT", configPath, json(stationJSON("PY3TST", "private", "")));
    UIHarness h(validConfig(server.url()));
    h.ui().statusTab()->visibility()->button(2)->click();
    ASSERT_TRUE(server.waitForRequests(1));
    h.ui().waitForTasks();
    const auto request = server.requests().front();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.path, configPath);
    EXPECT_NE(request.body.find(R"("visibility":"private")"), std::string::npos) << request.body;
    // The new record comes back through the status observer, which also
    // selects it; success shows no dialog.
    ASSERT_TRUE(UIHarness::waitUntil([&] { return h.agent().Status().Server != nullptr; }));
    h.runPosted();
    EXPECT_EQ(checkedLabel(h.ui().statusTab()->visibility()), u"Privado"_s);
    EXPECT_TRUE(h.dialogs.dialogs().empty());
}

TEST(StatusTab, RefusedVisibilityChangeShowsTheServersReasonWithContext) {
    FakeServer server;
    server.reply("PUT", configPath, json(R"({"detail":"Plano não permite mapa privado"})", 403));
    UIHarness h(validConfig(server.url()));
    h.ui().statusTab()->visibility()->button(2)->click();
    const auto shown = h.waitForDialog();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, Shown::Kind::Error);
    EXPECT_EQ(shown->text, u"não foi possível alterar: Plano não permite mapa privado (HTTP 403)"_s);
    EXPECT_EQ(shown->parent, h.ui().window());
}

TEST(StatusTab, LogKeepsTheNewest300LinesNewestOnTop) {
    UIHarness h;
    // From another thread, as the agent's tasks call it.
    std::thread writer([&] {
        for (int i = 1; i <= 301; ++i) h.ui().onLog("12:00:00  linha " + std::to_string(i));
    });
    writer.join();
    h.runPosted();
    const QStringList lines = h.ui().statusTab()->logs()->stringList();
    ASSERT_EQ(lines.size(), 300);
    EXPECT_EQ(lines.front(), u"12:00:00  linha 301"_s);
    EXPECT_EQ(lines.back(), u"12:00:00  linha 2"_s);
    EXPECT_EQ(lines[1], u"12:00:00  linha 300"_s);
}

// A flood of contacts must not freeze the window: what arrives between two
// refreshes is shown by one, at most one per interval.
TEST(StatusTab, AFloodIsShownInFewRefreshesWithTheNewestLinesInOrder) {
    UIHarness h;
    const auto& labels = h.ui().statusTab()->labels();
    h.ui().setRefreshInterval(std::chrono::milliseconds(500));
    h.ui().onStatus(with<Status>([](Status& s) { s.Received = 1; }));
    // The interval runs from the first refresh, which comes after this.
    const auto intervalStart = std::chrono::steady_clock::now();
    h.runPosted();  // the first one at once
    EXPECT_EQ(labels.received->text(), u"1"_s);

    std::thread agent([&] {
        for (int i = 2; i <= 5000; ++i) {
            h.ui().onStatus(with<Status>([i](Status& s) { s.Received = i; }));
            h.ui().onLog("12:00:00  QSO T" + std::to_string(i) + "  (na fila)");
        }
    });
    agent.join();
    h.runPosted();
    // Within the interval, held back; a loaded machine may have taken longer
    // than the interval over the flood itself.
    if (std::chrono::steady_clock::now() - intervalStart < std::chrono::milliseconds(500)) {
        EXPECT_EQ(labels.received->text(), u"1"_s);
        EXPECT_TRUE(h.ui().statusTab()->logs()->stringList().isEmpty());
    }

    ASSERT_TRUE(UIHarness::waitUntil([&] { return labels.received->text() == u"5000"_s; }));
    const QStringList lines = h.ui().statusTab()->logs()->stringList();
    ASSERT_EQ(lines.size(), 300);
    EXPECT_EQ(lines.front(), u"12:00:00  QSO T5000  (na fila)"_s);
    EXPECT_EQ(lines.back(), u"12:00:00  QSO T4701  (na fila)"_s);
}

TEST(StatusTab, SendPositionNeedsASavedPosition) {
    FakeServer server;
    UIHarness h(validConfig(server.url()));
    h.ui().configTab()->fields().grid->setText(u"GG40ab"_s);  // typed but not saved: does not count
    h.ui().statusTab()->sendPosition();
    ASSERT_EQ(h.dialogs.shown.size(), 1U);
    EXPECT_EQ(h.dialogs.shown[0].kind, Shown::Kind::Info);
    EXPECT_EQ(h.dialogs.shown[0].title, u"Posição"_s);
    EXPECT_EQ(h.dialogs.shown[0].text, u"Preencha o grid ou a latitude/longitude na aba Configuração."_s);
    h.ui().waitForTasks();
    EXPECT_EQ(server.requestCount(), 0U);
}

TEST(StatusTab, SendPositionSendsTheSavedGridAndReportsTheOutcome) {
    struct Case {
        const char* name;
        Reply reply;
        Shown::Kind kind;
        QString title;
        QString text;
    };
    const std::vector<Case> cases = {
        {"accepted", json(stationJSON("PY3TST", "public", "")), Shown::Kind::Info, u"Posição"_s,
         u"Posição da estação atualizada no mapa."_s},
        {"refused", json(R"({"detail":"grid inválido"})", 422), Shown::Kind::Error, u""_s,
         u"grid inválido (HTTP 422)"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.reply("PUT", configPath, c.reply);
        auto cfg = validConfig(server.url());
        cfg.Grid = "GG40ab";
        UIHarness h(cfg);
        h.ui().window()->findChild<QPushButton*>(u"sendPositionButton"_s)->click();
        const auto shown = h.waitForDialog();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->kind, c.kind);
        EXPECT_EQ(shown->title, c.title);
        EXPECT_EQ(shown->text, c.text);
        ASSERT_EQ(server.requestCount(), 1U);
        const auto body = server.requests().front().body;
        EXPECT_NE(body.find(R"("grid":"GG40ab")"), std::string::npos) << body;
    }
}

// The button stands only while rejected.jsonl holds contacts, with their count.
// One line for N1MM's log and its button, only while a log is set.
TEST(StatusTab, TheN1MMLogHasALineAndAButtonWhileItIsSet) {
    UIHarness h;
    QWidget* page = h.ui().statusTab();
    auto* line = page->findChild<QLabel*>(u"n1mmLogLabel"_s);
    auto* button = h.ui().statusTab()->recoverButton();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    const std::vector<std::pair<Status, QString>> rows = {
        {Status{}, u""_s},
        {with<Status>([](Status& s) { s.LogOn = true; }), u"Log do N1MM: verificando…"_s},
        {with<Status>([](Status& s) {
             s.LogOn = true;
             s.LogChecked = true;
             s.LogContest = "CQWWSSB";
             s.LogContacts = 812;
         }),
         u"Log do N1MM: 812 contatos em CQWWSSB"_s},
        {with<Status>([](Status& s) {
             s.LogOn = true;
             s.LogChecked = true;
         }),
         u"Log do N1MM: nenhum contato nas últimas 48 horas"_s},
        {with<Status>([](Status& s) {
             s.LogOn = true;
             s.LogChecked = true;
             s.LogContest = "CQWWCW";
             s.LogContacts = 4;
             s.LogUnreadable = 2;
             s.LogRecovered = 1;
             s.LogRecoveredAt = std::chrono::sys_days{std::chrono::January / 5 / 2027} + std::chrono::hours(14);
         }),
         u"Log do N1MM: 4 contatos em CQWWCW; 2 linhas ilegíveis ignoradas; 1 recuperados às "_s +
             hourMinute(std::chrono::sys_days{std::chrono::January / 5 / 2027} + std::chrono::hours(14))},
        {with<Status>([](Status& s) {
             s.LogOn = true;
             s.LogChecked = true;
             s.LogErr = "arquivo não encontrado: <b>ham</b>.s3db";
         }),
         u"Log do N1MM: arquivo não encontrado: <b>ham</b>.s3db"_s},
    };
    for (const auto& [status, text] : rows) {
        SCOPED_TRACE(text.toStdString());
        h.ui().onStatus(status);
        h.runPosted();
        EXPECT_EQ(line->isVisibleTo(page), status.LogOn);
        EXPECT_EQ(button->isVisibleTo(page), status.LogOn);
        if (status.LogOn) {
            EXPECT_EQ(line->text(), text);
        }
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), u"Recuperar agora"_s);
}

TEST(StatusTab, ResendButtonShowsOnlyWhileContactsAreSetAside) {
    UIHarness h;
    auto* button = h.ui().statusTab()->resendButton();
    QWidget* page = h.ui().statusTab();
    EXPECT_FALSE(button->isVisibleTo(page));
    const std::vector<std::pair<std::int64_t, QString>> rows = {
        {3, u"Reenviar 3 recusado(s)"_s}, {1, u"Reenviar 1 recusado(s)"_s}, {0, u""_s}};
    for (const auto& [rejected, text] : rows) {
        SCOPED_TRACE(rejected);
        h.ui().onStatus(with<Status>([&](Status& s) { s.Rejected = rejected; }));
        h.runPosted();
        EXPECT_EQ(button->isVisibleTo(page), rejected > 0);
        if (rejected > 0) {
            EXPECT_EQ(button->text(), text);
            EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), text);
        }
    }
}

// From the keyboard, as an operator without a mouse does it: Tab reaches
// it after the position button, Space puts the contacts back in the queue.
TEST(StatusTab, ResendButtonPutsTheContactsBackFromTheKeyboard) {
    TempDir dir;
    {
        RejectedFile file(dir / "rejected.jsonl");
        ASSERT_TRUE(file.Append({RejectedItem{Item{"<contactinfo>a</contactinfo>", NowUTC()}, NowUTC(), 422, "x"},
                                 RejectedItem{Item{"<contactinfo>b</contactinfo>", NowUTC()}, NowUTC(), 422, "x"}}));
    }
    UIHarness h(std::nullopt, false, dir.path());
    auto* win = h.ui().window();
    QWidget* page = h.ui().statusTab();
    h.ui().tabs()->setCurrentWidget(h.ui().statusTab());
    auto* button = h.ui().statusTab()->resendButton();
    h.ui().onStatus(h.agent().Status());
    h.runPosted();
    ASSERT_TRUE(button->isVisibleTo(page));
    EXPECT_EQ(button->text(), u"Reenviar 2 recusado(s)"_s);

    win->show();
    win->activateWindow();
    ASSERT_TRUE(UIHarness::waitForActive(win));
    auto* position = win->findChild<QPushButton*>(u"sendPositionButton"_s);
    position->setFocus(Qt::TabFocusReason);
    keyClick(position, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), button);
    keyClick(button, Qt::Key_Space);
    ASSERT_TRUE(UIHarness::waitUntil([&] { return !button->isVisibleTo(page); }));
    h.ui().waitForTasks();
    EXPECT_EQ(h.agent().Status().Pending, 2);
    EXPECT_EQ((*OpenQueue(dir.path()))->Len(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / "rejected.jsonl"));
    EXPECT_TRUE(h.dialogs.dialogs().empty());
    win->hide();
}

TEST(StatusTab, ResendThatCannotReadTheFileSaysWhy) {
    TempDir dir;
    std::filesystem::create_directory(dir / "rejected.jsonl");
    UIHarness h(std::nullopt, false, dir.path());
    h.ui().statusTab()->resendRejected();
    const auto shown = h.waitForDialog();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, Shown::Kind::Error);
    EXPECT_TRUE(shown->text.startsWith(u"não foi possível reenviar: "_s)) << shown->text.toStdString();
    EXPECT_EQ(shown->parent, h.ui().window());
    EXPECT_EQ(h.agent().Status().Pending, 0);
}

}  // namespace
}  // namespace tessaly::test
