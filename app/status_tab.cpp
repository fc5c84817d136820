#include "status_tab.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "dialogs.h"
#include "icons.h"
#include "importance.h"
#include "status_text.h"
#include "tab_host.h"
#include "text.h"
#include "visibility.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

namespace {

QLabel* boldLabel(const QString& text) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// For outside words (the server's message, a system error, a contact's
// call): in Qt's automatic format markup would be acted on, and an <img>
// would make the window read a file.
QLabel* plainLabel(const QString& text = {}) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A line of its own in the warning colour, shown only while it applies.
QLabel* warningLine(const QString& name, const QString& description) {
    auto* label = plainLabel();
    label->setObjectName(name);
    label->setAccessibleDescription(description);
    setImportance(label, Importance::Warning);
    label->hide();
    return label;
}

QFrame* separator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A caption in the subdued colour above its value.
QVBoxLayout* stat(const QString& caption, QLabel* value) {
    auto* box = new QVBoxLayout;
    auto* label = new QLabel(caption);
    setImportance(label, Importance::Low);
    // A reader that lands on the number says what it counts.
    value->setAccessibleDescription(caption);
    box->addWidget(label);
    box->addWidget(value);
    return box;
}

}  // namespace

QString heldLine(std::int64_t held) {
    return u"⚠ "_s + QString::number(held) + u" contato(s) ainda não gravados no disco"_s;
}

QString recordLine() {
    return u"⚠ Registro dos envios não gravado no disco"_s;
}

StatusTab::StatusTab(Agent& agent, TabHost& host) : agent_(agent), host_(host) {
    auto* top = new QVBoxLayout;

    auto* card = new QFrame;
    card->setFrameShape(QFrame::StyledPanel);
    auto* cardBox = new QVBoxLayout(card);
    labels_.udp = plainLabel();
    labels_.server = plainLabel();
    labels_.lastSent = plainLabel();
    labels_.lastSent->setObjectName(u"lastSentLabel"_s);
    labels_.lastSent->setAccessibleDescription(u"Hora do último envio de contatos ao mapa"_s);
    // Its own line, apart from the listener's and the server's.
    labels_.held = plainLabel();
    labels_.held->setObjectName(u"heldLabel"_s);
    setImportance(labels_.held, Importance::Danger);
    labels_.held->hide();
    labels_.log = plainLabel();
    labels_.log->setObjectName(u"n1mmLogLabel"_s);
    labels_.log->hide();
    labels_.broadcast = warningLine(u"broadcastLostLabel"_s, u"Contatos que não chegaram por UDP"_s);
    labels_.clock = warningLine(u"clockLabel"_s, u"Relógio deste computador"_s);
    labels_.computers = plainLabel();
    labels_.computers->setObjectName(u"computersLabel"_s);
    labels_.computers->setAccessibleDescription(u"Computadores que enviam contatos"_s);
    labels_.computers->hide();
    cardBox->addWidget(labels_.udp);
    cardBox->addWidget(labels_.server);
    cardBox->addWidget(labels_.lastSent);
    cardBox->addWidget(labels_.computers);
    cardBox->addWidget(labels_.log);
    cardBox->addWidget(labels_.held);
    cardBox->addWidget(labels_.broadcast);
    cardBox->addWidget(labels_.clock);
    top->addWidget(card);

    labels_.received = boldLabel(u"0"_s);
    labels_.sent = boldLabel(u"0"_s);
    labels_.pending = boldLabel(u"0"_s);
    labels_.last = plainLabel(u"—"_s);
    auto* grid = new QGridLayout;
    grid->addLayout(stat(u"Recebidos do N1MM"_s, labels_.received), 0, 0, Qt::AlignTop);
    grid->addLayout(stat(u"Enviados"_s, labels_.sent), 0, 1, Qt::AlignTop);
    grid->addLayout(stat(u"Na fila"_s, labels_.pending), 0, 2, Qt::AlignTop);
    grid->addLayout(stat(u"Último contato"_s, labels_.last), 0, 3, Qt::AlignTop);
    for (int column = 0; column < 4; ++column) grid->setColumnStretch(column, 1);
    top->addLayout(grid);
    top->addWidget(separator());

    auto* mapRow = new QHBoxLayout;
    mapRow->addWidget(boldLabel(u"Mapa:"_s));
    vis_ = new QButtonGroup(this);
    const QStringList& options = visibilityOptions();
    for (int id = 0; id < options.size(); ++id) {
        auto* option = new QRadioButton(options[id]);
        option->setAccessibleDescription(u"Visibilidade do mapa"_s);
        vis_->addButton(option, id);
        mapRow->addWidget(option);
    }
    mapRow->addStretch();
    connect(vis_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked) onVisibilitySelected(visibilityOptions().value(id));
    });
    top->addLayout(mapRow);

    auto* buttons = new QHBoxLayout;
    auto* openMapButton = new QPushButton(namedIcon(u"computer"_s), u"Abrir meu mapa"_s);
    openMapButton->setObjectName(u"openMapButton"_s);
    connect(openMapButton, &QPushButton::clicked, this, [this] { openMap(); });
    auto* positionButton = new QPushButton(namedIcon(u"upload"_s), u"Enviar posição ao servidor"_s);
    positionButton->setObjectName(u"sendPositionButton"_s);
    connect(positionButton, &QPushButton::clicked, this, [this] { sendPosition(); });
    resendButton_ = new QPushButton(namedIcon(u"upload"_s), QString());
    resendButton_->setObjectName(u"resendRejectedButton"_s);
    resendButton_->setAccessibleDescription(u"Devolve à fila os contatos que o servidor recusou"_s);
    resendButton_->setVisible(false);
    connect(resendButton_, &QPushButton::clicked, this, [this] { resendRejected(); });
    recoverButton_ = new QPushButton(namedIcon(u"upload"_s), u"Recuperar agora"_s);
    recoverButton_->setObjectName(u"recoverButton"_s);
    recoverButton_->setAccessibleDescription(u"Lê agora o log do N1MM e envia os contatos que faltaram"_s);
    recoverButton_->setVisible(false);
    // Only a wake-up: the pass runs on the agent's own thread.
    connect(recoverButton_, &QPushButton::clicked, this, [this] { agent_.RecoverNow(); });
    buttons->addWidget(openMapButton);
    buttons->addWidget(positionButton);
    buttons->addWidget(resendButton_);
    buttons->addWidget(recoverButton_);
    buttons->addStretch();
    top->addLayout(buttons);
    top->addWidget(separator());
    top->addWidget(boldLabel(u"Registro"_s));

    auto* logView = new QListView;
    logView->setObjectName(u"logView"_s);
    logView->setAccessibleName(u"Registro"_s);
    logView->setModel(&logs_);
    logView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    logView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    logView->setSelectionMode(QAbstractItemView::NoSelection);
    logView->setUniformItemSizes(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(logView, 1);
}

void StatusTab::render(const Status& s, TimePoint now) {
    // Port, address and callsign as in force now, not as when the status
    // was taken: a save may have changed them since.
    const auto cfg = agent_.Config();

    if (s.Listening) {
        labels_.udp->setText(u"✔ N1MM: escutando UDP "_s + QString::number(cfg.UDPPort));
        labels_.udp->setToolTip({});
        setImportance(labels_.udp, Importance::Success);
    } else {
        labels_.udp->setText(s.ListenCause.empty()
                                 ? u"✖ N1MM: porta UDP fechada — "_s + text(s.ListenErr)
                                 : u"✖ N1MM: porta UDP %1 fechada — "_s.arg(cfg.UDPPort) + text(s.ListenCause));
        // The system's own words stay at hand. A first line of ours keeps
        // Qt from taking them for rich text.
        labels_.udp->setToolTip(s.ListenErr.empty() ? QString() : u"Erro do sistema:\n"_s + text(s.ListenErr));
        setImportance(labels_.udp, Importance::Danger);
    }

    if (s.Connected) {
        labels_.server->setText(u"✔ Servidor: conectado ("_s + text(cfg.Server) + u")"_s);
        setImportance(labels_.server, Importance::Success);
    } else if (!s.ServerMsg.empty()) {
        labels_.server->setText(u"✖ Servidor: "_s + text(s.ServerMsg));
        setImportance(labels_.server, Importance::Danger);
    } else {
        labels_.server->setText(u"… Servidor: conectando"_s);
        setImportance(labels_.server, Importance::Medium);
    }

    labels_.lastSent->setText(u"Último envio ao mapa: "_s +
                              (happened(s.LastSentAt) ? timeAndAge(s.LastSentAt, now) : u"nenhum desde o início"_s));

    const QString logLine = catchUpLine(s);
    labels_.log->setText(logLine);
    setImportance(labels_.log, !s.LogErr.empty() ? Importance::Warning : Importance::Medium);
    labels_.log->setVisible(s.LogOn);
    recoverButton_->setVisible(s.LogOn);

    held_ = s.Held;
    QStringList disk;
    if (s.Held > 0) disk << heldLine(s.Held);
    if (!s.RecordErr.empty()) disk << recordLine();
    labels_.held->setText(disk.join(u'\n'));
    labels_.held->setVisible(!disk.isEmpty());

    if (s.BroadcastLost > 0)
        labels_.broadcast->setText(
            u"⚠ %1 contato(s) não chegaram por UDP e foram recuperados do log: em Broadcast "
            u"Data, marque Contacts"_s.arg(s.BroadcastLost));
    labels_.broadcast->setVisible(s.BroadcastLost > 0);
    if (s.ClockOffset != 0)
        labels_.clock->setText(u"⚠ Relógio deste PC: "_s + clockOffsetText(s.ClockOffset) +
                               u" em relação ao servidor"_s);
    labels_.clock->setVisible(s.ClockOffset != 0);
    labels_.computers->setText(computersLine(s.Computers));
    labels_.computers->setVisible(!s.Computers.empty());

    labels_.received->setText(QString::number(s.Received));
    labels_.sent->setText(QString::number(s.Sent));
    labels_.pending->setText(QString::number(s.Pending));
    setImportance(labels_.pending, s.Pending > 0 ? Importance::Warning : Importance::Medium);

    if (!s.LastContact.empty())
        labels_.last->setText(text(s.LastContact) +
                              (happened(s.LastContactAt) ? u" · "_s + hourMinute(s.LastContactAt) : QString()));

    if (s.Rejected > 0) {
        const QString resend = u"Reenviar %1 recusado(s)"_s.arg(s.Rejected);
        resendButton_->setText(resend);
        resendButton_->setAccessibleName(resend);
    }
    resendButton_->setVisible(s.Rejected > 0);

    if (s.Server) {
        mapURL_ = text(s.Server->MapURL);
        const QString label = visibilityLabel(text(s.Server->Visibility));
        const QString current = visibilityOptions().value(vis_->checkedId());
        if (!label.isEmpty() && label != current) {
            visSetting_ = true;
            vis_->button(static_cast<int>(visibilityOptions().indexOf(label)))->setChecked(true);
            visSetting_ = false;
            // Tab lands on the selected option, as Qt does once the
            // operator has picked one.
            for (auto* option : vis_->buttons())
                option->setFocusPolicy(option->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
        }
    }
}

void StatusTab::prependLog(const std::deque<QString>& newest) {
    QStringList lines;
    lines.reserve(maxLogLines);
    for (auto it = newest.rbegin(); it != newest.rend() && lines.size() < maxLogLines; ++it) lines.append(*it);
    const QStringList old = logs_.stringList();
    for (const QString& line : old) {
        if (lines.size() >= maxLogLines) break;
        lines.append(line);
    }
    logs_.setStringList(lines);
}

void StatusTab::openMap() {
    const auto fromSettings = [this] {
        const auto cfg = agent_.Config();
        return QUrl(QString::fromStdString(cfg.Server) + u"/m/"_s + QString::fromStdString(cfg.Callsign),
                    QUrl::StrictMode);
    };
    // The server's address goes to the system's opener, which would as
    // gladly run a file: or smb: address, or hand one to any protocol
    // handler: only a web page is opened.
    const auto isWebPage = [](const QUrl& url) {
        return url.isValid() && (url.scheme() == u"https"_s || url.scheme() == u"http"_s) && !url.host().isEmpty();
    };
    QUrl url = mapURL_.isEmpty() ? fromSettings() : QUrl(mapURL_, QUrl::StrictMode);
    if (!url.isValid()) return;
    if (!isWebPage(url)) url = fromSettings();
    if (isWebPage(url)) host_.openURL(url);
}

void StatusTab::openDataFolder() {
    // A path of our own, never an address from outside; absolute, as a file
    // manager needs it.
    std::error_code ec;
    auto dir = std::filesystem::absolute(agent_.DataDir(), ec);
    if (ec) dir = agent_.DataDir();
    host_.openURL(QUrl::fromLocalFile(QString::fromStdString(PathText(dir.lexically_normal()))));
}

void StatusTab::onVisibilitySelected(const QString& label) {
    if (visSetting_ || label.isEmpty()) return;
    host_.runInBackground([this, agent = &agent_, value = visibilityValue(label).toStdString()] {
        auto result = agent->SetVisibility(value);
        if (result) return;
        host_.post([this, message = Error::Wrap("não foi possível alterar: ", result.error()).Text()] {
            host_.dialogs().error(window(), QString::fromStdString(message));
        });
    });
}

void StatusTab::resendRejected() {
    host_.runInBackground([this, agent = &agent_] {
        auto result = agent->ResendRejected();
        if (result) return;  // the status takes the button away, the log says how many
        host_.post([this, message = Error::Wrap("não foi possível reenviar: ", result.error()).Text()] {
            host_.dialogs().error(window(), QString::fromStdString(message));
        });
    });
}

void StatusTab::sendPosition() {
    const auto cfg = agent_.Config();
    if (cfg.Grid.empty() && cfg.Lat.empty()) {
        host_.dialogs().info(window(), u"Posição"_s, u"Preencha o grid ou a latitude/longitude na aba Configuração."_s);
        return;
    }
    host_.runInBackground([this, agent = &agent_] {
        auto result = agent->SendPosition();
        host_.post([this, failure = result ? std::string() : result.error().Text(), ok = result.has_value()] {
            if (!ok)
                host_.dialogs().error(window(), QString::fromStdString(failure));
            else
                host_.dialogs().info(window(), u"Posição"_s, u"Posição da estação atualizada no mapa."_s);
        });
    });
}

}  // namespace tessaly::app
