// The Status tab and the observers that keep it current.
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

#include "dialogs.h"
#include "icons.h"
#include "importance.h"
#include "main_window.h"
#include "ui.h"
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

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

QString heldLine(std::int64_t held) {
    return u"⚠ "_s + QString::number(held) + u" contato(s) ainda não gravados no disco"_s;
}

QWidget* Ui::statusTab() {
    auto* top = new QVBoxLayout;

    auto* card = new QFrame;
    card->setFrameShape(QFrame::StyledPanel);
    auto* cardBox = new QVBoxLayout(card);
    status_.udp = plainLabel();
    status_.server = plainLabel();
    // Its own line, apart from the listener's and the server's.
    status_.held = plainLabel();
    status_.held->setObjectName(u"heldLabel"_s);
    setImportance(status_.held, Importance::Danger);
    status_.held->hide();
    cardBox->addWidget(status_.udp);
    cardBox->addWidget(status_.server);
    cardBox->addWidget(status_.held);
    top->addWidget(card);

    status_.received = boldLabel(u"0"_s);
    status_.sent = boldLabel(u"0"_s);
    status_.pending = boldLabel(u"0"_s);
    status_.last = plainLabel(u"—"_s);
    auto* grid = new QGridLayout;
    grid->addLayout(stat(u"Recebidos do N1MM"_s, status_.received), 0, 0, Qt::AlignTop);
    grid->addLayout(stat(u"Enviados"_s, status_.sent), 0, 1, Qt::AlignTop);
    grid->addLayout(stat(u"Na fila"_s, status_.pending), 0, 2, Qt::AlignTop);
    grid->addLayout(stat(u"Último contato"_s, status_.last), 0, 3, Qt::AlignTop);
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
    buttons->addWidget(openMapButton);
    buttons->addWidget(positionButton);
    buttons->addWidget(resendButton_);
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

    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->addLayout(top);
    layout->addWidget(logView, 1);
    return tab;
}

void Ui::onStatus(const Status& status) {
    throttle_.onStatus(status);
}

void Ui::onLog(const std::string& line) {
    throttle_.onLog(line);
}

void Ui::setRefreshInterval(std::chrono::milliseconds interval) {
    throttle_.setInterval(interval);
}

void Ui::refresh(const std::optional<Status>& status, const std::deque<QString>& lines) {
    if (status) renderStatus(*status);
    if (!lines.empty()) prependLog(lines);
}

void Ui::renderStatus(const Status& s) {
    if (status_.udp == nullptr) return;
    // Port, address and callsign as in force now, not as when the status
    // was taken: a save may have changed them since.
    const auto cfg = agent_->Config();

    if (s.Listening) {
        status_.udp->setText(u"✔ N1MM: escutando UDP "_s + QString::number(cfg.UDPPort));
        setImportance(status_.udp, Importance::Success);
    } else {
        status_.udp->setText(u"✖ N1MM: porta UDP fechada — "_s + text(s.ListenErr));
        setImportance(status_.udp, Importance::Danger);
    }

    if (s.Connected) {
        status_.server->setText(u"✔ Servidor: conectado ("_s + text(cfg.Server) + u")"_s);
        setImportance(status_.server, Importance::Success);
    } else if (!s.ServerMsg.empty()) {
        status_.server->setText(u"✖ Servidor: "_s + text(s.ServerMsg));
        setImportance(status_.server, Importance::Danger);
    } else {
        status_.server->setText(u"… Servidor: conectando"_s);
        setImportance(status_.server, Importance::Medium);
    }

    held_ = s.Held;
    status_.held->setText(s.Held > 0 ? heldLine(s.Held) : QString());
    status_.held->setVisible(s.Held > 0);

    status_.received->setText(QString::number(s.Received));
    status_.sent->setText(QString::number(s.Sent));
    status_.pending->setText(QString::number(s.Pending));
    setImportance(status_.pending, s.Pending > 0 ? Importance::Warning : Importance::Medium);

    if (!s.LastContact.empty()) status_.last->setText(text(s.LastContact));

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

    win_->setWindowTitle(u"Tessaly Agent — "_s + text(cfg.Callsign));
    showStateInTray();
}

void Ui::prependLog(const std::deque<QString>& newest) {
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

void Ui::onVisibilitySelected(const QString& label) {
    if (visSetting_ || label.isEmpty()) return;
    runInBackground([this, agent = agent_.get(), value = visibilityValue(label).toStdString()] {
        auto result = agent->SetVisibility(value);
        if (result) return;
        post([this, message = Error::wrap("não foi possível alterar: ", result.error()).text()] {
            dialogs_.error(win_.get(), QString::fromStdString(message));
        });
    });
}

void Ui::resendRejected() {
    runInBackground([this, agent = agent_.get()] {
        auto result = agent->ResendRejected();
        if (result) return;  // the status takes the button away, the log says how many
        post([this, message = Error::wrap("não foi possível reenviar: ", result.error()).text()] {
            dialogs_.error(win_.get(), QString::fromStdString(message));
        });
    });
}

void Ui::sendPosition() {
    const auto cfg = agent_->Config();
    if (cfg.Grid.empty() && cfg.Lat.empty()) {
        dialogs_.info(win_.get(), u"Posição"_s, u"Preencha o grid ou a latitude/longitude na aba Configuração."_s);
        return;
    }
    runInBackground([this, agent = agent_.get()] {
        auto result = agent->SendPosition();
        post([this, failure = result ? std::string() : result.error().text(), ok = result.has_value()] {
            if (!ok)
                dialogs_.error(win_.get(), QString::fromStdString(failure));
            else
                dialogs_.info(win_.get(), u"Posição"_s, u"Posição da estação atualizada no mapa."_s);
        });
    });
}

}  // namespace tessaly::app
