// The Configuração tab: the settings form, saving and the connection test.
#include <QApplication>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QVBoxLayout>
#include <array>
#include <chrono>

#include "dialogs.h"
#include "icons.h"
#include "importance.h"
#include "main_window.h"
#include "port_text.h"
#include "ui.h"
#include "visibility.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

namespace {

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

QLineEdit* entry(const QString& initial, const QString& placeholder) {
    auto* field = new QLineEdit(initial);
    field->setPlaceholderText(placeholder);
    return field;
}

// The field with its hint in small subdued text underneath.
QWidget* withHint(QWidget* field, const QString& hint) {
    auto* cell = new QWidget;
    auto* box = new QVBoxLayout(cell);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(2);
    auto* label = new QLabel(hint);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setWordWrap(true);
    // The placeholder's grey: quieter than the label, easier to read than
    // the disabled-text grey on light themes.
    QPalette palette;
    palette.setColor(QPalette::WindowText, QApplication::palette(label).color(QPalette::PlaceholderText));
    label->setPalette(palette);
    box->addWidget(field);
    box->addWidget(label);
    return cell;
}

void addRow(QFormLayout* form, const QString& caption, QLineEdit* field, const QString& hint = {}) {
    auto* label = new QLabel(caption);
    label->setBuddy(field);
    // Said outright: Qt looks for a field's label only among the field's
    // siblings, and the box that holds a hint hides it from there.
    field->setAccessibleName(caption);
    field->setAccessibleDescription(hint);
    form->addRow(label, hint.isEmpty() ? static_cast<QWidget*>(field) : withHint(field, hint));
}

const QString helpMarkdown =
    u"**No N1MM Logger+:** *Config > Configure Ports, Mode Control, Winkey, etc > Broadcast Data*: marque "
    u"**Contacts** e informe `127.0.0.1:12060` (ou a porta escolhida acima)."_s;

}  // namespace

QWidget* Ui::configTab() {
    const auto cfg = agent_->Config();
    form_.call = entry(text(cfg.Callsign), u"PY3XXX"_s);
    form_.key = entry(text(cfg.APIKey), QString::fromUtf8(TESSALY_API_KEY_PREFIX) + u"… (gerada no site, em Config)"_s);
    form_.key->setEchoMode(QLineEdit::Password);
    form_.server = entry(text(cfg.Server), QString::fromUtf8(DefaultServer));
    form_.port = entry(QString::number(cfg.UDPPort), u"12060"_s);
    form_.station = entry(text(cfg.StationName), u"PC Run"_s);
    form_.grid = entry(text(cfg.Grid), u"GG40ab"_s);
    form_.lat = entry(text(cfg.Lat), u"-29.68"_s);
    form_.lon = entry(text(cfg.Lon), u"-51.13"_s);

    auto* form = new QFormLayout;
    addRow(form, u"Indicativo"_s, form_.call);
    addRow(form, u"Chave de API"_s, form_.key);
    addRow(form, u"Servidor"_s, form_.server);
    addRow(form, u"Porta UDP"_s, form_.port);
    addRow(form, u"Nome da estação/PC"_s, form_.station, u"Identifica de qual PC veio cada contato (multi-op)"_s);
    addRow(form, u"Grid locator"_s, form_.grid, u"Use o grid OU latitude/longitude"_s);
    addRow(form, u"Latitude"_s, form_.lat);
    addRow(form, u"Longitude"_s, form_.lon);

    auto* testButton = new QPushButton(namedIcon(u"play"_s), u"Testar conexão"_s);
    testButton->setObjectName(u"testButton"_s);
    connect(testButton, &QPushButton::clicked, this, [this] { testConnection(); });
    auto* saveButton = new QPushButton(namedIcon(u"save"_s), u"Salvar"_s);
    saveButton->setObjectName(u"saveButton"_s);
    setImportance(saveButton, Importance::High);
    connect(saveButton, &QPushButton::clicked, this, [this] { saveConfig(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(testButton);
    buttons->addWidget(saveButton);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    auto* help = new QLabel;
    help->setObjectName(u"n1mmHelp"_s);
    help->setTextFormat(Qt::MarkdownText);
    help->setText(helpMarkdown);
    help->setWordWrap(true);
    // A Markdown label hands its source to screen readers, marks and all.
    QTextDocument plain;
    plain.setMarkdown(helpMarkdown);
    help->setAccessibleName(plain.toPlainText());

    auto* content = new QWidget;
    auto* box = new QVBoxLayout(content);
    box->addLayout(form);
    box->addLayout(buttons);
    box->addWidget(line);
    box->addWidget(help);
    box->addStretch();

    // Tab goes down the form, then to the buttons, as they are read.
    const std::array<QWidget*, 10> order{form_.call, form_.key, form_.server, form_.port, form_.station,
                                         form_.grid, form_.lat, form_.lon,    testButton, saveButton};
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);

    auto* scroll = new QScrollArea;
    // Not a stop of its own: it scrolls to whichever field takes the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    return scroll;
}

tessaly::Config Ui::readForm() const {
    return tessaly::Config{
        .Callsign = form_.call->text().toStdString(),
        .APIKey = form_.key->text().toStdString(),
        .Server = form_.server->text().toStdString(),
        .UDPPort = readPortText(form_.port->text()),
        .StationName = form_.station->text().toStdString(),
        .Grid = form_.grid->text().toStdString(),
        .Lat = form_.lat->text().toStdString(),
        .Lon = form_.lon->text().toStdString(),
    };
}

void Ui::saveConfig() {
    const auto old = agent_->Config();
    if (auto applied = agent_->ApplyConfig(readForm()); !applied) {
        dialogs_.error(win_.get(), text(applied.error().text()));
        return;
    }
    const auto now = agent_->Config();
    // Show what normalisation did to the two fields where it matters most;
    // the others keep the operator's typing.
    form_.call->setText(text(now.Callsign));
    form_.server->setText(text(now.Server));

    const bool positionChanged = now.Grid != old.Grid || now.Lat != old.Lat || now.Lon != old.Lon;
    // A cleared position is not sent: the server keeps the last one.
    const bool sendPosition = positionChanged && (!now.Grid.empty() || !now.Lat.empty());
    runInBackground([this, agent = agent_.get(), sendPosition] {
        agent->RefreshServer();
        QString message = u"Configuração salva."_s;
        if (sendPosition) {
            if (auto sent = agent->SendPosition(); !sent)
                message += u"\nNão foi possível atualizar a posição no servidor: "_s + text(sent.error().text());
            else
                message += u"\nPosição da estação atualizada no mapa."_s;
        }
        post([this, message] { dialogs_.info(win_.get(), u"Tessaly Agent"_s, message); });
    });
}

void Ui::testConnection() {
    auto cfg = readForm();
    auto closeProgress = dialogs_.progress(win_.get(), u"Testando…"_s);
    runInBackground([this, agent = agent_.get(), cfg = std::move(cfg), closeProgress] {
        const auto started = std::chrono::steady_clock::now();
        auto result = agent->TestConnection(cfg);
        post([this, result = std::move(result), started, closeProgress] {
            closeProgress();
            if (!result) {
                dialogs_.error(win_.get(), text(Error::wrap("falhou: ", result.error()).text()));
                return;
            }
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            const ServerConfig& station = *result;
            dialogs_.info(win_.get(), u"Conexão OK"_s,
                          u"Conectado como "_s + text(station.Callsign) + u" ("_s + text(station.Name) + u") em "_s +
                              QString::number(ms.count()) + u" ms.\nMapa: "_s + text(station.MapURL) +
                              u"\nVisibilidade: "_s + visibilityLabel(text(station.Visibility)));
        });
    });
}

}  // namespace tessaly::app
