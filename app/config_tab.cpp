#include "config_tab.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "agent/catch_up.h"
#include "base/files.h"
#include "config/allow_list.h"
#include "dialogs.h"
#include "icons.h"
#include "importance.h"
#include "n1mm/log_reader.h"
#include "port_text.h"
#include "tab_host.h"
#include "text.h"
#include "visibility.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

namespace {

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

// beside: a widget that follows the field on its line.
void addRow(QFormLayout* form, const QString& caption, QWidget* field, const QString& hint = {},
            QWidget* beside = nullptr) {
    auto* label = new QLabel(caption);
    label->setBuddy(field);
    // Said outright: Qt looks for a field's label only among the field's
    // siblings, and the box that holds a hint hides it from there.
    field->setAccessibleName(caption);
    field->setAccessibleDescription(hint);
    QWidget* cell = field;
    if (beside != nullptr) {
        cell = new QWidget;
        auto* line = new QHBoxLayout(cell);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(field, 1);
        line->addWidget(beside);
    }
    form->addRow(label, hint.isEmpty() ? cell : withHint(cell, hint));
}

// N1MM's own folder for its logs, under Documents wherever Windows keeps it
// (a redirected folder, OneDrive); Documents itself while it is not there.
QString n1mmDatabases() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString databases = documents + u"/N1MM Logger+/Databases"_s;
    return QFileInfo(databases).isDir() ? databases : documents;
}

// The choices of "Aceitar contatos de", by the setting's value.
enum AcceptChoice { acceptAny, acceptThisPC, acceptListed };

const QString listedMissing =
    u"Aceitar contatos de: informe os endereços dos computadores (ex.: 192.168.1.12, 192.168.1.0/24)"_s;

const QString helpMarkdown =
    u"**No N1MM Logger+:** *Config > Configure Ports, Mode Control, Winkey, etc > Broadcast Data*: marque "
    u"**Contacts** e informe `127.0.0.1:12060` (ou a porta escolhida acima)."_s;

}  // namespace

ConfigTab::ConfigTab(Agent& agent, TabHost& host) : agent_(agent), host_(host) {
    const auto cfg = agent_.Config();
    fields_.call = entry(text(cfg.Callsign), u"PY3XXX"_s);
    fields_.key =
        entry(text(cfg.APIKey), QString::fromUtf8(TESSALY_API_KEY_PREFIX) + u"… (gerada no site, em Config)"_s);
    fields_.key->setEchoMode(QLineEdit::Password);
    fields_.server = entry(text(cfg.Server), QString::fromUtf8(DefaultServer));
    fields_.port = entry(QString::number(cfg.UDPPort), u"12060"_s);
    fields_.accept = new QComboBox;
    fields_.accept->addItems({u"Qualquer computador"_s, u"Só este PC"_s, u"Só estes computadores:"_s});
    fields_.acceptList = entry({}, u"192.168.1.12, 192.168.1.0/24"_s);
    {
        const auto allowed = AllowList::Parse(cfg.AcceptFrom);
        const int choice = !allowed                 ? acceptListed
                           : allowed->AnyComputer() ? acceptAny
                           : allowed->ThisPCAlone() ? acceptThisPC
                                                    : acceptListed;
        fields_.accept->setCurrentIndex(choice);
        if (choice == acceptListed) fields_.acceptList->setText(text(cfg.AcceptFrom));
        fields_.acceptList->setEnabled(choice == acceptListed);
    }
    connect(fields_.accept, &QComboBox::currentIndexChanged, this, [this](int choice) {
        fields_.acceptList->setEnabled(choice == acceptListed);
        if (choice == acceptListed) fields_.acceptList->setFocus();
    });
    fields_.log = entry(text(cfg.N1MMLog), u"(opcional) …\\Documents\\N1MM Logger+\\Databases\\*.s3db"_s);
    fields_.browse = new QPushButton(u"Procurar…"_s);
    fields_.browse->setObjectName(u"browseLogButton"_s);
    fields_.browse->setAccessibleDescription(u"Escolher o arquivo de log do N1MM"_s);
    connect(fields_.browse, &QPushButton::clicked, this, [this] { browseLog(); });
    fields_.station = entry(text(cfg.StationName), u"PC Run"_s);
    fields_.grid = entry(text(cfg.Grid), u"GG40ab"_s);
    fields_.lat = entry(text(cfg.Lat), u"-29.68"_s);
    fields_.lon = entry(text(cfg.Lon), u"-51.13"_s);

    auto* form = new QFormLayout;
    addRow(form, u"Indicativo"_s, fields_.call);
    addRow(form, u"Chave de API"_s, fields_.key);
    addRow(form, u"Servidor"_s, fields_.server);
    addRow(form, u"Porta UDP"_s, fields_.port);
    addRow(form, u"Aceitar contatos de"_s, fields_.accept,
           u"Numa rede de hotel ou de evento, aceite só os computadores da estação"_s);
    addRow(form, u"Endereços aceitos"_s, fields_.acceptList,
           u"Separados por vírgulas; faixas como 192.168.1.0/24. Este PC (127.0.0.1) é sempre aceito"_s);
    addRow(form, u"Log do N1MM"_s, fields_.log,
           u"Opcional: recupera os contatos que o N1MM registrou enquanto este programa não escutava"_s,
           fields_.browse);
    addRow(form, u"Nome da estação/PC"_s, fields_.station, u"Identifica de qual PC veio cada contato (multi-op)"_s);
    addRow(form, u"Grid locator"_s, fields_.grid, u"Use o grid OU latitude/longitude"_s);
    addRow(form, u"Latitude"_s, fields_.lat);
    addRow(form, u"Longitude"_s, fields_.lon);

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
    const std::array<QWidget*, 14> order{
        fields_.call,   fields_.key,     fields_.server, fields_.port, fields_.accept, fields_.acceptList, fields_.log,
        fields_.browse, fields_.station, fields_.grid,   fields_.lat,  fields_.lon,    testButton,         saveButton};
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);

    // Not a stop of its own: it scrolls to whichever field takes the focus.
    setFocusPolicy(Qt::NoFocus);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(content);
}

tessaly::Config ConfigTab::readForm() const {
    return tessaly::Config{
        .Callsign = fields_.call->text().toStdString(),
        .APIKey = fields_.key->text().toStdString(),
        .Server = fields_.server->text().toStdString(),
        .UDPPort = readPortText(fields_.port->text()),
        .StationName = fields_.station->text().toStdString(),
        .Grid = fields_.grid->text().toStdString(),
        .Lat = fields_.lat->text().toStdString(),
        .Lon = fields_.lon->text().toStdString(),
        .N1MMLog = fields_.log->text().toStdString(),
        .AcceptFrom = fields_.accept->currentIndex() == acceptThisPC   ? std::string("this_pc")
                      : fields_.accept->currentIndex() == acceptListed ? fields_.acceptList->text().toStdString()
                                                                       : std::string(),
    };
}

void ConfigTab::saveConfig() {
    tessaly::Config cfg = readForm();
    if (fields_.accept->currentIndex() == acceptListed && fields_.acceptList->text().trimmed().isEmpty()) {
        host_.dialogs().error(window(), listedMissing);
        return;
    }
    const QString log = fields_.log->text().trimmed();
    if (log.isEmpty()) {
        apply(std::move(cfg));
        return;
    }
    // A share may be slow to answer: the window waits for nothing, and
    // the check for at most the limit.
    auto closeProgress = host_.dialogs().progress(window(), u"Verificando o log do N1MM…"_s);
    auto settled = std::make_shared<bool>(false);  // touched on the interface thread only
    QTimer::singleShot(logCheckLimit, this, [this, settled, closeProgress] {
        if (std::exchange(*settled, true)) return;
        closeProgress();
        host_.dialogs().error(window(), u"log do N1MM: não respondeu em %1 s; verifique o caminho"_s.arg(
                                            std::chrono::duration_cast<std::chrono::seconds>(logCheckLimit).count()));
    });
    host_.runInBackground([this, path = log.toStdString(), cfg = std::move(cfg), settled, closeProgress] {
        // Refused as catch-up would find it: a log it can open and read the
        // contest of.
        auto checked = LogReader::Open(PathFromText(path), std::chrono::seconds(1));
        std::string why = checked ? std::string() : checked.error().Text();
        if (checked) {
            auto survey = SurveyLog(**checked, NowUTC());
            if (!survey) why = survey.error().Text();
        }
        host_.post([this, why = std::move(why), cfg, settled, closeProgress] {
            if (std::exchange(*settled, true)) return;
            closeProgress();
            if (!why.empty()) {
                host_.dialogs().error(window(), text("log do N1MM: " + why));
                return;
            }
            apply(cfg);
        });
    });
}

void ConfigTab::browseLog() {
    const QString current = fields_.log->text().trimmed();
    const QString folder = current.isEmpty() ? n1mmDatabases() : QFileInfo(current).absolutePath();
    host_.dialogs().chooseFile(window(), u"Log do N1MM"_s, folder, u"Log do N1MM (*.s3db)"_s,
                               [this](const QString& file) { fields_.log->setText(QDir::toNativeSeparators(file)); });
}

void ConfigTab::apply(tessaly::Config cfg) {
    const auto old = agent_.Config();
    if (auto applied = agent_.ApplyConfig(std::move(cfg)); !applied) {
        host_.dialogs().error(window(), text(applied.error().Text()));
        return;
    }
    const auto now = agent_.Config();
    // Show what normalisation did to the two fields where it matters most;
    // the others keep the operator's typing.
    fields_.call->setText(text(now.Callsign));
    fields_.server->setText(text(now.Server));

    const bool positionChanged = now.Grid != old.Grid || now.Lat != old.Lat || now.Lon != old.Lon;
    // A cleared position is not sent: the server keeps the last one.
    const bool sendPosition = positionChanged && (!now.Grid.empty() || !now.Lat.empty());
    host_.runInBackground([this, agent = &agent_, sendPosition] {
        agent->RefreshServer();
        QString message = u"Configuração salva."_s;
        if (sendPosition) {
            if (auto sent = agent->SendPosition(); !sent)
                message += u"\nNão foi possível atualizar a posição no servidor: "_s + text(sent.error().Text());
            else
                message += u"\nPosição da estação atualizada no mapa."_s;
        }
        host_.post([this, message] { host_.dialogs().info(window(), u"Tessaly Agent"_s, message); });
    });
}

void ConfigTab::testConnection() {
    auto cfg = readForm();
    auto closeProgress = host_.dialogs().progress(window(), u"Testando…"_s);
    host_.runInBackground([this, agent = &agent_, cfg = std::move(cfg), closeProgress] {
        const auto started = std::chrono::steady_clock::now();
        auto result = agent->TestConnection(cfg);
        host_.post([this, result = std::move(result), started, closeProgress] {
            closeProgress();
            if (!result) {
                host_.dialogs().error(window(), text(Error::Wrap("falhou: ", result.error()).Text()));
                return;
            }
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            const ServerConfig& station = *result;
            host_.dialogs().info(window(), u"Conexão OK"_s,
                                 u"Conectado como "_s + text(station.Callsign) + u" ("_s + text(station.Name) +
                                     u") em "_s + QString::number(ms.count()) + u" ms.\nMapa: "_s +
                                     text(station.MapURL) + u"\nVisibilidade: "_s +
                                     visibilityLabel(text(station.Visibility)));
        });
    });
}

}  // namespace tessaly::app
