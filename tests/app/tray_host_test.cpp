// Notices through a real tray host, as a desktop session has one: Qt's own
// balloon beside the icon docked in it. tray_host.sh runs these on Xvfb
// with trayer; elsewhere they skip, saying why.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include "main_window.h"
#include "message_box_dialogs.h"
#include "ui_harness.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::test {
namespace {

// Why there is no tray host to run against; empty when there is one.
QString noTrayHost() {
    if (const QString why = qEnvironmentVariable("TESSALY_NO_TRAY_HOST"); !why.isEmpty()) return why;
    if (QGuiApplication::platformName() != u"xcb"_s)
        return u"the platform is "_s + QGuiApplication::platformName() + u", not X11: run tray_host.sh"_s;
    return {};
}

// The shown top-level widget of Qt's class of that name.
QWidget* shownOfClass(const char* className) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && qstrcmp(widget->metaObject()->className(), className) == 0) return widget;
    return nullptr;
}

QStringList textsIn(const QWidget* widget) {
    QStringList texts;
    for (const QLabel* label : widget->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// The shown top-level windows besides the tray icon and its balloon.
QStringList otherShownWindows() {
    QStringList others;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        const QString name = QString::fromLatin1(widget->metaObject()->className());
        if (widget->isVisible() && name != u"QSystemTrayIconSys"_s && name != u"QBalloonTip"_s) others << name;
    }
    return others;
}

TEST(TrayHost, ANoticeIsTheTraysBalloonAndNothingTakesTheFocus) {
    if (const QString why = noTrayHost(); !why.isEmpty()) GTEST_SKIP() << "no tray host: " << why.toStdString();
    ASSERT_TRUE(UIHarness::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "trayer runs, yet Qt sees no tray";
    app::MessageBoxDialogs dialogs;
    UIHarness h(validConfig("https://mapa.example.org"), true, {}, &dialogs);
    // Docked and drawn: a balloon is shown beside the icon, not before.
    ASSERT_TRUE(UIHarness::waitUntil([] {
        const QWidget* icon = shownOfClass("QSystemTrayIconSys");
        return icon != nullptr && icon->windowHandle() != nullptr && icon->windowHandle()->isExposed();
    })) << "the tray icon was not docked";
    // The operator types in another program.
    QLineEdit other;
    other.setWindowTitle(u"N1MM Logger+"_s);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(UIHarness::waitForActive(&other));
    ASSERT_EQ(QApplication::focusWidget(), &other);

    const Notice notices[] = {
        {.Of = Problem::ServerFailing,
         .Ended = false,
         .Text = "O servidor não responde há 2 min: <b>Sem conexão</b>. Os contatos esperam na fila."},
        {.Of = Problem::ServerFailing, .Ended = true, .Text = "O servidor voltou a responder."},
    };
    for (const Notice& notice : notices) {
        SCOPED_TRACE(notice.Text);
        const QString text = QString::fromStdString(notice.Text);
        h.ui().noticeObserver()(notice);
        QWidget* balloon = nullptr;
        ASSERT_TRUE(UIHarness::waitUntil([&] {
            balloon = shownOfClass("QBalloonTip");
            return balloon != nullptr && textsIn(balloon).contains(text);
        })) << (balloon ? textsIn(balloon).join(u" | "_s).toStdString() : "no balloon");
        EXPECT_TRUE(textsIn(balloon).contains(u"Tessaly Agent"_s));
        EXPECT_FALSE(h.ui().window()->isVisible());
        EXPECT_EQ(otherShownWindows(), QStringList{u"QLineEdit"_s});
        EXPECT_EQ(QApplication::activeWindow(), &other);
        EXPECT_EQ(QApplication::focusWidget(), &other);
    }
    QApplication::setQuitOnLastWindowClosed(true);
}

// Without a tray the window asks for attention through the taskbar and
// nothing else shows or takes the focus from the program in front.
TEST(TrayHost, WithoutATrayANoticeShowsNoWindow) {
    if (const QString why = noTrayHost(); !why.isEmpty()) GTEST_SKIP() << "no X11 display: " << why.toStdString();
    app::MessageBoxDialogs dialogs;
    UIHarness h(validConfig("https://mapa.example.org"), false, {}, &dialogs);
    auto* win = h.ui().window();
    win->showMinimized();
    QLineEdit other;
    other.setWindowTitle(u"N1MM Logger+"_s);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(UIHarness::waitForActive(&other));

    h.ui().noticeObserver()(
        Notice{.Of = Problem::PortClosed, .Ended = false, .Text = "A porta UDP 12060 está fechada."});
    h.runPosted();
    QCoreApplication::processEvents();

    EXPECT_TRUE(win->isMinimized());
    EXPECT_EQ(shownOfClass("QBalloonTip"), nullptr);
    QStringList shown;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget != win && widget != &other)
            shown << QString::fromLatin1(widget->metaObject()->className());
    EXPECT_EQ(shown, QStringList());
    EXPECT_EQ(QApplication::activeWindow(), &other);
    EXPECT_EQ(QApplication::focusWidget(), &other);
    win->hide();
}

}  // namespace
}  // namespace tessaly::test
