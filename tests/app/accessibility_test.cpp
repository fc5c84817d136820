// The window as a screen reader and a keyboard reach it, and Qt's own texts.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <memory>

#include "main_window.h"
#include "message_box_dialogs.h"
#include "ui_harness.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::test {
namespace {

QString readName(QWidget* widget) {
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
}

QString readDescription(QWidget* widget) {
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Description);
}

QLabel* labelOf(QWidget* page, QWidget* field) {
    for (auto* label : page->findChildren<QLabel*>())
        if (label->buddy() == field) return label;
    return nullptr;
}

TEST(Accessibility, EveryFieldOfConfiguracaoIsReadAsItsLabelWithItsHint) {
    UIHarness h(validConfig("https://mapa.example.org"));
    QWidget* page = h.ui().configTab();
    const auto fields = page->findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 10);
    for (QLineEdit* field : fields) {
        const QLabel* label = labelOf(page, field);
        ASSERT_NE(label, nullptr) << "a field without a visible label: " << field->placeholderText().toStdString();
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_EQ(QAccessible::queryAccessibleInterface(field)->role(), QAccessible::EditableText);
        EXPECT_EQ(readName(field), label->text());
    }

    // The hint where there is one, else Qt reads the placeholder.
    const auto& form = h.ui().configTab()->fields();
    const std::vector<std::pair<QLineEdit*, QString>> descriptions = {
        {form.call, u"PY3XXX"_s},
        {form.key, QString::fromUtf8(TESSALY_API_KEY_PREFIX) + u"… (gerada no site, em Config)"_s},
        {form.server, QString::fromUtf8(TESSALY_DEFAULT_SERVER)},
        {form.port, u"12060"_s},
        {form.acceptList, u"Separados por vírgulas; faixas como 192.168.1.0/24. Este PC (127.0.0.1) é sempre aceito"_s},
        {form.log, u"Opcional: recupera os contatos que o N1MM registrou enquanto este programa não escutava"_s},
        {form.station, u"Identifica de qual PC veio cada contato (multi-op)"_s},
        {form.grid, u"Use o grid OU latitude/longitude"_s},
        {form.lat, u"-29.68"_s},
        {form.lon, u"-51.13"_s},
    };
    for (const auto& [field, description] : descriptions) EXPECT_EQ(readDescription(field), description);

    // The key is read out as a row of stars, never as itself.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(form.key)->text(QAccessible::Value), u"********"_s);
}

TEST(Accessibility, EveryControlOfBothTabsHasAName) {
    UIHarness h(validConfig("https://mapa.example.org"));
    for (int tab = 0; tab < h.ui().tabs()->count(); ++tab) {
        QWidget* page = h.ui().tabs()->widget(tab);
        int controls = 0;
        for (auto* widget : page->findChildren<QWidget*>()) {
            if ((widget->focusPolicy() & Qt::TabFocus) == 0 || !widget->isVisibleTo(page)) continue;
            ++controls;
            EXPECT_FALSE(readName(widget).isEmpty())
                << h.ui().tabs()->tabText(tab).toStdString() << ": " << widget->metaObject()->className();
        }
        EXPECT_GE(controls, 6);
    }
}

// A screen reader lands on each line of the Status tab and reads what it
// shows; the lines of their own say what they are about.
TEST(Accessibility, EveryLineOfStatusIsReadAsItsText) {
    UIHarness h(validConfig("https://mapa.example.org"));
    h.ui().onStatus(with<Status>([](Status& s) {
        s.ListenErr = "bind: Address already in use";
        s.ListenCause = "em uso por N1MM, PID 12";
        s.ServerMsg = "Sem conexão com o servidor";
        s.LogOn = true;
        s.Held = 2;
        s.RecordErr = "open forwarded.jsonl: Input/output error";
        s.BroadcastLost = 3;
        s.ClockOffset = 600;
        s.LastSentAt = NowUTC();
        s.LastContact = "QSO PY2XX 14 CW";
        s.LastContactAt = NowUTC();
    }));
    h.runPosted();
    QWidget* page = h.ui().statusTab();
    const auto& l = h.ui().statusTab()->labels();
    for (QLabel* label :
         {l.udp, l.server, l.lastSent, l.log, l.held, l.broadcast, l.clock, l.received, l.sent, l.pending, l.last}) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_TRUE(label->isVisibleTo(page));
        EXPECT_FALSE(label->text().isEmpty());
        EXPECT_EQ(readName(label), label->text());
    }
    for (QLabel* label : {l.lastSent, l.broadcast, l.clock}) {
        EXPECT_FALSE(label->objectName().isEmpty());
        EXPECT_FALSE(readDescription(label).isEmpty()) << label->objectName().toStdString();
    }
}

TEST(Accessibility, N1mmHelpIsReadWithoutMarkdownMarks) {
    UIHarness h;
    auto* help = h.ui().window()->findChild<QLabel*>(u"n1mmHelp"_s);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->textFormat(), Qt::MarkdownText);  // bold, italics and code on screen
    EXPECT_EQ(readName(help),
              u"No N1MM Logger+: Config > Configure Ports, Mode Control, Winkey, etc > Broadcast Data: marque "
              u"Contacts e informe 127.0.0.1:12060 (ou a porta escolhida acima)."_s);
}

TEST(Accessibility, QtsOwnTextsAreInPortuguese) {
    UIHarness h;
    std::unique_ptr<QMenu> menu(h.ui().configTab()->fields().call->createStandardContextMenu());
    QStringList entries;
    for (auto* action : menu->actions())
        if (!action->isSeparator()) entries << action->text().section(u'\t', 0, 0).remove(u'&');
    EXPECT_TRUE(entries.contains(u"Copiar"_s)) << entries.join(u", "_s).toStdString();
    EXPECT_TRUE(entries.contains(u"Colar"_s)) << entries.join(u", "_s).toStdString();
}

// What Tab reaches from `start`, in order, by the name a screen reader
// gives it, until it comes back to `start`.
std::string tabCycle(QWidget* start) {
    start->setFocus(Qt::TabFocusReason);
    QStringList reached;
    for (int i = 0; i < 30 && QApplication::focusWidget() != nullptr; ++i) {
        keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (now == nullptr) break;
        reached << readName(now);
        if (now == start) break;
    }
    return reached.join(u" | "_s).toStdString();
}

TEST(Keyboard, TabFollowsTheReadingOrderOfEachTab) {
    UIHarness h(validConfig("https://mapa.example.org"));
    auto* win = h.ui().window();
    win->show();
    win->activateWindow();
    ASSERT_TRUE(UIHarness::waitForActive(win));

    // The tab bar is read as its current tab.
    h.ui().tabs()->setCurrentWidget(h.ui().configTab());
    // A combo box is read by its name on Windows, by its choice elsewhere.
#ifdef _WIN32
    const std::string accept = "Aceitar contatos de";
#else
    const std::string accept = "Qualquer computador";
#endif
    EXPECT_EQ(tabCycle(h.ui().configTab()->fields().call),
              "Chave de API | Servidor | Porta UDP | " + accept +
                  " | Log do N1MM | Procurar… | Nome da estação/PC | Grid locator | "
                  "Latitude | Longitude | Testar conexão | Salvar | Configuração | Indicativo");

    // The visibility options are one stop, at the selected option (the
    // first while none is); the arrow keys move among them.
    h.ui().tabs()->setCurrentWidget(h.ui().statusTab());
    EXPECT_EQ(tabCycle(h.ui().tabs()->tabBar()),
              "Público | Abrir meu mapa | Enviar posição ao servidor | Registro | Status");
    h.ui().onStatus(withRecord("delayed", ""));
    h.runPosted();
    EXPECT_EQ(tabCycle(h.ui().tabs()->tabBar()),
              "Com atraso | Abrir meu mapa | Enviar posição ao servidor | Registro | Status");
    win->hide();
}

TEST(Keyboard, EnterAndEscapeCloseTheInformationAndErrorDialogs) {
    app::MessageBoxDialogs dialogs;
    QWidget parent;
    parent.show();
    for (auto key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        for (bool error : {false, true}) {
            SCOPED_TRACE(keyName(key));
            if (error)
                dialogs.error(&parent, u"falhou"_s);
            else
                dialogs.info(&parent, u"Posição"_s, u"Posição da estação atualizada no mapa."_s);
            QPointer<QMessageBox> box = parent.findChild<QMessageBox*>();
            ASSERT_TRUE(box && box->isVisible());
            EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Ok));
            keyClick(box, key);
            EXPECT_TRUE(!box || !box->isVisible());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(box.isNull());
        }
    }
}

}  // namespace
}  // namespace tessaly::test
