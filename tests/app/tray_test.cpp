#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSystemTrayIcon>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "icons.h"
#include "main_window.h"
#include "text.h"
#include "tray_icon.h"
#include "tray_tool_tip.h"
#include "ui_harness.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::test {
namespace {

QImage look(const QIcon& icon) {
    return icon.pixmap(QSize(16, 16), 1.0).toImage();
}

QString lastSentLine(TimePoint at, const QString& age) {
    const auto clock =
        QString::fromStdString(LocalClock(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at)));
    return u"Último envio ao mapa: "_s + clock.left(5) + u" (há "_s + age + u")"_s;
}

TEST(Tray, IconAndTooltipFollowEachStatus) {
    UIHarness h(validConfig("https://mapa.example.org"), true);
    const TimePoint now = NowUTC();
    h.ui().setClock([now] { return now; });
    auto* tray = h.ui().tray();
    ASSERT_NE(tray, nullptr);
    const QImage globe = look(app::appIcon());
    const QImage warning = look(app::warningIcon());
    ASSERT_NE(globe, warning);
    EXPECT_EQ(look(tray->icon()), globe);
    EXPECT_EQ(tray->toolTip(), u"Tessaly Agent"_s);

    const auto sentAt = now - std::chrono::minutes(9);
    const QString sentLine = lastSentLine(sentAt, u"9 min"_s);
    struct Case {
        const char* name;
        Status status;
        bool warns;
        QString toolTip;
    };
    const Case flowing{"flowing", with<Status>([](Status& s) {
                           s.Listening = true;
                           s.Connected = true;
                           s.ServerMsg = "Conectado";
                       }),
                       false,
                       u"Tessaly Agent\n✔ UDP 12060\n✔ Servidor conectado\nÚltimo envio ao mapa: nenhum\nNa fila: 0"_s};
    const auto flowingWith = [](const std::function<void(Status&)>& edit) {
        return with<Status>([&](Status& s) {
            s.Listening = true;
            s.Connected = true;
            edit(s);
        });
    };
    const Case cases[] = {
        {"nothing tried yet", with<Status>([](Status& s) { s.Listening = true; }), false,
         u"Tessaly Agent\n✔ UDP 12060\n… Servidor: conectando\nÚltimo envio ao mapa: nenhum\nNa fila: 0"_s},
        {"server failing", with<Status>([](Status& s) {
             s.Listening = true;
             s.ServerMsg = "Sem conexão com o servidor";
             s.Pending = 3;
         }),
         true,
         u"Tessaly Agent\n✔ UDP 12060\n✖ Servidor: Sem conexão com o servidor\nÚltimo envio ao mapa: nenhum\nNa fila: 3"_s},
        flowing,
        {"port closed, the system's words only", with<Status>([](Status& s) {
             s.ListenErr = "endereço já em uso";
             s.Connected = true;
             s.Pending = 1;
         }),
         true,
         u"Tessaly Agent\n✖ Porta UDP 12060 fechada: endereço já em uso\n✔ Servidor conectado\nÚltimo envio ao mapa: "
         u"nenhum\nNa fila: 1"_s},
        {"port closed, its holder named", with<Status>([](Status& s) {
             s.ListenErr =
                 "não foi possível abrir a porta UDP 12060: bind: Address already in use (em uso por "
                 "N1MM, PID 12)";
             s.ListenCause = "em uso por N1MM, PID 12";
             s.Connected = true;
         }),
         true,
         u"Tessaly Agent\n✖ Porta UDP 12060 fechada: em uso por N1MM, PID 12\n✔ Servidor conectado\nÚltimo envio ao "
         u"mapa: "
         u"nenhum\nNa fila: 0"_s},
        {"port closed, a holder's long name: the last upload in short", with<Status>([](Status& s) {
             s.ListenCause = "em uso por python3, PID 4050";
             s.Connected = true;
         }),
         true,
         u"Tessaly Agent\n✖ Porta UDP 12060 fechada: em uso por python3, PID 4050\n✔ Servidor conectado\nÚltimo envio: "
         u"nenhum\nNa fila: 0"_s},
        {"port closed, nothing said", Status{}, true,
         u"Tessaly Agent\n✖ Porta UDP 12060 fechada\n… Servidor: conectando\nÚltimo envio ao mapa: nenhum\nNa fila: 0"_s},
        {"markup from the server", with<Status>([](Status& s) {
             s.Listening = true;
             s.ServerMsg = "<b>negado</b>";
         }),
         true, u"Tessaly Agent\n✔ UDP 12060\n✖ Servidor: <b>negado</b>\nÚltimo envio ao mapa: nenhum\nNa fila: 0"_s},
        {"contacts held in memory", flowingWith([](Status& s) {
             s.Pending = 3;
             s.Held = 2;
         }),
         true,
         u"Tessaly Agent\n✔ UDP 12060\n✔ Servidor conectado\n⚠ 2 contato(s) não gravados no disco\nÚltimo envio ao "
         u"mapa: "
         u"nenhum\nNa fila: 3"_s},
        {"the record of what was forwarded refused",
         flowingWith([](Status& s) { s.RecordErr = "open forwarded.jsonl: Input/output error"; }), true,
         u"Tessaly Agent\n✔ UDP 12060\n✔ Servidor conectado\n⚠ Registro dos envios não gravado\nÚltimo envio ao mapa: "
         u"nenhum\nNa fila: 0"_s},
        {"contacts the broadcast lost", flowingWith([](Status& s) { s.BroadcastLost = 4; }), true,
         u"Tessaly Agent\n✔ UDP 12060\n✔ Servidor conectado\n⚠ 4 contato(s) não chegaram por UDP\nÚltimo envio ao "
         u"mapa: "
         u"nenhum\nNa fila: 0"_s},
        {"the clock ahead", flowingWith([](Status& s) { s.ClockOffset = 300; }), true,
         u"Tessaly Agent\n✔ UDP 12060\n✔ Servidor conectado\n⚠ Relógio 5 min adiantado\nÚltimo envio ao mapa: "
         u"nenhum\nNa "
         u"fila: 0"_s},
        {"the clock behind", flowingWith([](Status& s) { s.ClockOffset = -3720; }), true,
         u"Tessaly Agent\n✔ UDP 12060\n✔ Servidor conectado\n⚠ Relógio 1 h 2 min atrasado\nÚltimo envio ao mapa: "
         u"nenhum\nNa fila: 0"_s},
        {"sent a while ago", flowingWith([&](Status& s) { s.LastSentAt = sentAt; }), false,
         u"Tessaly Agent\n✔ UDP 12060\n✔ Servidor conectado\n"_s + sentLine + u"\nNa fila: 0"_s},
        flowing,  // and back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::trayWarns(c.status), c.warns);
        h.ui().onStatus(c.status);
        h.runPosted();
        EXPECT_EQ(look(tray->icon()), c.warns ? warning : globe);
        EXPECT_EQ(tray->toolTip(), c.toolTip) << tray->toolTip().toStdString();
        // Where Qt draws the tooltip, it is plain text.
        EXPECT_FALSE(Qt::mightBeRichText(tray->toolTip()));
    }
    QApplication::setQuitOnLastWindowClosed(true);
}

// With a tray the tooltip says the age too, and may be read at any time.
TEST(Tray, TheTooltipsAgeStaysTrueWhileTheWindowIsHidden) {
    UIHarness h(validConfig("https://mapa.example.org"), true);
    const TimePoint sentAt = NowUTC();
    TimePoint now = sentAt;
    h.ui().setClock([&now] { return now; });
    h.ui().setAgeInterval(std::chrono::milliseconds(10));
    h.ui().onStatus(with<Status>([&](Status& s) {
        s.Listening = true;
        s.Connected = true;
        s.LastSentAt = sentAt;
    }));
    h.runPosted();
    EXPECT_FALSE(h.ui().window()->isVisible());
    EXPECT_TRUE(h.ui().ageTicking());
    now += std::chrono::minutes(42);
    const QString line = lastSentLine(sentAt, u"42 min"_s);
    ASSERT_TRUE(UIHarness::waitUntil([&] { return h.ui().tray()->toolTip().contains(line); }))
        << h.ui().tray()->toolTip().toStdString();
    QApplication::setQuitOnLastWindowClosed(true);
}

// A station of several computers: how many send, a line that gives way
// with the good news.
TEST(Tray, TheTooltipSaysHowManyComputersSend) {
    const TimePoint now = NowUTC();
    const auto computers = [](std::size_t n) {
        std::vector<ComputerSeen> seen(n);
        for (std::size_t i = 0; i < n; ++i) seen[i].Address = static_cast<std::uint32_t>(0x7F000001 + i);
        return seen;
    };
    const auto tip = [&](std::size_t n) {
        return app::trayToolTip(with<Status>([&](Status& s) {
                                    s.Listening = true;
                                    s.Connected = true;
                                    s.Computers = computers(n);
                                }),
                                12060, now);
    };
    EXPECT_FALSE(tip(1).contains(u"computador"_s)) << tip(1).toStdString();
    EXPECT_TRUE(tip(3).split(u'\n').contains(u"3 computadores enviam contatos"_s)) << tip(3).toStdString();
}

// Windows cuts beyond maxTrayToolTip: what says why the contacts do not
// flow stays, the rest gives way first.
TEST(Tray, ToolTipKeepsTheCauseWithinWindowsLimit) {
    const TimePoint now = NowUTC();
    const std::string holder =
        "em uso por Programa de Registro de Contatos Muito Comprido Versão 2024 Edição Especial de Concurso, PID 4242";
    const std::string reason = "Chave de API recusada: o servidor diz que " + std::string(120, 'x');
    const auto allProblems = [&](Status& s) {
        s.ListenErr = "bind: Address already in use";
        s.ListenCause = "em uso por N1MM Logger+, PID 4242";
        s.ServerMsg = "Chave de API recusada (HTTP 401)";
        s.Held = 12;
        s.Pending = 12;
        s.RecordErr = "open forwarded.jsonl: Input/output error";
        s.BroadcastLost = 3;
        s.ClockOffset = 300;
        s.LastSentAt = now - std::chrono::hours(2);
    };
    struct Case {
        const char* name;
        Status status;
        // What must be read, whole or as the beginning of a cut.
        std::vector<QString> kept;
    };
    const std::vector<Case> cases = {
        {"a long holder of the port",
         with<Status>([&](Status& s) {
             s.ListenErr = "bind: Address already in use";
             s.ListenCause = holder;
             s.Connected = true;
             s.LastSentAt = now;
         }),
         {u"em uso por Programa de Registro de Contatos Muito Comprido"_s, u"\nFila: 0"_s}},
        {"a long reason of the server",
         with<Status>([&](Status& s) {
             s.Listening = true;
             s.ServerMsg = reason;
             s.Pending = 3;
         }),
         {u"✖ Servidor: Chave de API recusada: o servidor diz que xxxxx"_s, u"\nFila: 3"_s}},
        {"both long",
         with<Status>([&](Status& s) {
             s.ListenCause = holder;
             s.ServerMsg = reason;
         }),
         {u"em uso por Programa de Registro"_s, u"Chave de API recusada: o servid"_s}},
        {"every problem at once",
         with<Status>(allProblems),
         {u"em uso por N1MM"_s, u"Chave de API recus"_s, u"⚠ 12 não gravados"_s, u"⚠ mais 3 na janela"_s,
          u"Fila: 12"_s}},
        {"every problem, the causes short",
         with<Status>([&](Status& s) {
             allProblems(s);
             s.ListenCause = "em uso por N1MM";
             s.ServerMsg = "HTTP 401";
         }),
         {u"✖ UDP 12060: em uso por N1MM\n"_s, u"✖ Servidor: HTTP 401\n"_s, u"⚠ 12 não gravados\n"_s}},
        // An emoji is two UTF-16 units, an accent over its letter a
        // character of its own: the cut falls inside one of each.
        {"emoji at the cut",
         with<Status>([](Status& s) {
             s.Listening = true;
             s.ServerMsg = std::string(61, 'z');
             for (int i = 0; i < 20; ++i) s.ServerMsg += "😀";
         }),
         {u"✖ Servidor: zzzzzzzzzz"_s}},
        {"accents at the cut",
         with<Status>([](Status& s) {
             s.Listening = true;
             s.ServerMsg = "a";
             for (int i = 0; i < 80; ++i) s.ServerMsg += "e\u0301";
         }),
         {u"✖ Servidor: ae\u0301e\u0301"_s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString tip = app::trayToolTip(c.status, 12060, now);
        SCOPED_TRACE(tip.toStdString());
        EXPECT_LE(tip.size(), app::maxTrayToolTip);
        EXPECT_TRUE(QStringView(tip).isValidUtf16());
        const QStringList lines = tip.split(u'\n');
        EXPECT_EQ(lines[0], u"Tessaly Agent"_s);
        for (const QString& kept : c.kept) EXPECT_TRUE(tip.contains(kept)) << kept.toStdString();
        // A cut line says the beginning of the outside words, up to the end
        // of a character.
        for (const QString& line : lines) {
            if (!line.endsWith(u'…')) continue;
            const QString said = line.chopped(1).section(u": "_s, 1);
            const QString cause = app::text(c.status.ListenCause.empty() ? c.status.ListenErr : c.status.ListenCause);
            const QString& whole = cause.startsWith(said) ? cause : app::text(c.status.ServerMsg);
            ASSERT_TRUE(!said.isEmpty() && whole.startsWith(said)) << line.toStdString();
            QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, whole);
            characters.setPosition(said.size());
            EXPECT_TRUE(characters.isAtBoundary()) << line.toStdString();
        }
        // The room is used, not given away.
        if (tip.contains(u'…')) {
            EXPECT_GE(tip.size(), app::maxTrayToolTip - 2);
        }
    }
}

}  // namespace
}  // namespace tessaly::test
