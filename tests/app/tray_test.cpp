#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QSystemTrayIcon>
#include <QTextDocument>

#include "icons.h"
#include "tray_icon.h"
#include "ui_harness.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::test {
namespace {

QImage look(const QIcon& icon) {
    return icon.pixmap(QSize(16, 16), 1.0).toImage();
}

TEST(Tray, IconAndTooltipFollowEachStatus) {
    UIHarness h(validConfig("https://mapa.example.org"), true);
    auto* tray = h.ui().tray();
    ASSERT_NE(tray, nullptr);
    const QImage globe = look(app::appIcon());
    const QImage warning = look(app::warningIcon());
    ASSERT_NE(globe, warning);
    EXPECT_EQ(look(tray->icon()), globe);
    EXPECT_EQ(tray->toolTip(), u"Tessaly Agent"_s);

    struct Case {
        const char* name;
        Status status;
        bool warns;
        QString toolTip;
    };
    const Case flowing{
        "flowing", with<Status>([](Status& s) {
            s.Listening = true;
            s.Connected = true;
        }),
        false,
        u"Tessaly Agent\n✔ N1MM: escutando UDP 12060\n✔ Servidor: conectado (https://mapa.example.org)\nNa "
        u"fila: 0"_s};
    const Case cases[] = {
        {"nothing tried yet", with<Status>([](Status& s) { s.Listening = true; }), false,
         u"Tessaly Agent\n✔ N1MM: escutando UDP 12060\n… Servidor: conectando\nNa fila: 0"_s},
        {"server failing", with<Status>([](Status& s) {
             s.Listening = true;
             s.ServerMsg = "Sem conexão com o servidor";
             s.Pending = 3;
         }),
         true, u"Tessaly Agent\n✔ N1MM: escutando UDP 12060\n✖ Servidor: Sem conexão com o servidor\nNa fila: 3"_s},
        flowing,
        {"port closed", with<Status>([](Status& s) {
             s.ListenErr = "endereço já em uso";
             s.Connected = true;
             s.Pending = 1;
         }),
         true,
         u"Tessaly Agent\n✖ N1MM: porta UDP fechada — endereço já em uso\n✔ Servidor: conectado "
         u"(https://mapa.example.org)\nNa fila: 1"_s},
        {"markup from the server", with<Status>([](Status& s) {
             s.Listening = true;
             s.ServerMsg = "<b>negado</b>";
         }),
         true, u"Tessaly Agent\n✔ N1MM: escutando UDP 12060\n✖ Servidor: <b>negado</b>\nNa fila: 0"_s},
        {"contacts held in memory", with<Status>([](Status& s) {
             s.Listening = true;
             s.Connected = true;
             s.Pending = 3;
             s.Held = 2;
         }),
         true,
         // Whole, within Windows' limit; the longer status line gives way.
         u"Tessaly Agent\n✔ N1MM: escutando UDP 12060\n✔ Servidor: conectado (https:/…\n⚠ 2 contato(s) ainda não "
         u"gravados no disco\nNa fila: 3"_s},
        {"the record of what was forwarded refused", with<Status>([](Status& s) {
             s.Listening = true;
             s.Connected = true;
             s.RecordErr = "open forwarded.jsonl: Input/output error";
         }),
         true,
         u"Tessaly Agent\n✔ N1MM: escutando UDP 12060\n✔ Servidor: conectado (https:/…\n⚠ Registro dos envios não "
         u"gravado no disco\nNa fila: 0"_s},
        flowing,  // and back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.ui().onStatus(c.status);
        h.runPosted();
        EXPECT_EQ(look(tray->icon()), c.warns ? warning : globe);
        EXPECT_EQ(tray->toolTip(), c.toolTip) << tray->toolTip().toStdString();
        // Where Qt draws the tooltip, it is plain text.
        EXPECT_FALSE(Qt::mightBeRichText(tray->toolTip()));
    }
    QApplication::setQuitOnLastWindowClosed(true);
}

TEST(Tray, ToolTipFitsWindowsLimitByShorteningTheLongerLine) {
    const QString udp = u"✔ N1MM: escutando UDP 12060"_s;
    const QString longServer = u"✖ Servidor: "_s + QString(200, u'x');
    struct Case {
        const char* name;
        QString udp;
        QString server;
        bool udpWhole;
        bool serverWhole;
    };
    const Case cases[] = {
        {"both short", udp, u"✔ Servidor: conectado (https://mapa.example.org)"_s, true, true},
        {"long server line", udp, longServer, true, false},
        {"both long", u"✖ N1MM: porta UDP fechada — "_s + QString(90, u'y'), longServer, false, false},
        // An emoji is two UTF-16 units; the cut falls between this one's two.
        {"emoji at the cut", udp, u"✖ Servidor: "_s + QString(60, u'z') + u"😀"_s.repeated(20), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString tip = app::trayToolTip(c.udp, c.server, u"3"_s);
        EXPECT_LE(tip.size(), app::maxTrayToolTip);
        EXPECT_TRUE(QStringView(tip).isValidUtf16());
        const QStringList lines = tip.split(u'\n');
        ASSERT_EQ(lines.size(), 4);
        EXPECT_EQ(lines[0], u"Tessaly Agent"_s);
        EXPECT_EQ(lines[1] == c.udp, c.udpWhole) << lines[1].toStdString();
        EXPECT_EQ(lines[2] == c.server, c.serverWhole) << lines[2].toStdString();
        for (const auto& [shown, whole] : {std::pair{lines[1], c.udp}, std::pair{lines[2], c.server}}) {
            if (shown == whole) continue;
            EXPECT_TRUE(shown.endsWith(u'…') && whole.startsWith(shown.chopped(1))) << shown.toStdString();
            EXPECT_GE(tip.size(), app::maxTrayToolTip - 1);  // one less where the cut spared an emoji
        }
        EXPECT_EQ(lines[3], u"Na fila: 3"_s);
    }
}

}  // namespace
}  // namespace tessaly::test
