#include "ui.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <utility>

#include "config_tab.h"
#include "dialogs.h"
#include "icons.h"
#include "main_window.h"
#include "status_tab.h"
#include "status_text.h"
#include "text.h"
#include "tray_icon.h"
#include "tray_tool_tip.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

UI::UI(Dialogs& dialogs, URLOpener openURL)
    : dialogs_(dialogs),
      openURL_(std::move(openURL)),
      throttle_(
          *this, StatusTab::maxLogLines,
          [this](const std::optional<Status>& status, const std::deque<QString>& lines) { refresh(status, lines); }) {
    // Server calls block up to the request time limit; each click starts one,
    // and none may queue behind others (a test's dialog would outlive its
    // own time limit). Their number is bounded by the operator's clicks.
    tasks_.setMaxThreadCount(1024);
    tasks_.setExpiryTimeout(30000);
    // Minutes are what the age shows: twice a minute keeps it true, and
    // costs next to nothing while the program waits in the tray.
    ageTimer_.setInterval(std::chrono::seconds(30));
    connect(&ageTimer_, &QTimer::timeout, this, &UI::showAge);
}

UI::~UI() {
    // The window outlives the members its filter reads.
    if (win_) win_->removeEventFilter(this);
    stop();
    agent_.reset();
}

Agent::StatusObserver UI::statusObserver() {
    return [this](const Status& status) { onStatus(status); };
}

Agent::LogObserver UI::logObserver() {
    return [this](const std::string& line) { onLog(line); };
}

std::function<void(const Notice&)> UI::noticeObserver() {
    return [this](const Notice& notice) { post([this, notice] { onNotice(notice); }); };
}

void UI::setAgent(std::unique_ptr<Agent> agent) {
    agent_ = std::move(agent);
}

void UI::buildWindow(bool withTray) {
    win_ = std::make_unique<MainWindow>();
    win_->setWindowTitle(u"Tessaly Agent "_s + QString::fromStdString(agent_->Version));
    win_->setWindowIcon(appIcon());
    win_->resize(620, 640);

    tabs_ = new QTabWidget;
    statusTab_ = new StatusTab(*agent_, *this);
    statusTab_->prependLog(earlyLines_);
    earlyLines_.clear();
    tabs_->addTab(statusTab_, namedIcon(u"info"_s), u"Status"_s);
    configTab_ = new ConfigTab(*agent_, *this);
    tabs_->addTab(configTab_, namedIcon(u"settings"_s), u"Configuração"_s);
    if (!Validate(agent_->Config())) tabs_->setCurrentWidget(configTab_);
    win_->setCentralWidget(tabs_);
    win_->installEventFilter(this);

    if (withTray) {
        buildTray();
        win_->setCloseHandler([this](QCloseEvent* event) { hideToTray(event); });
    } else {
        win_->setCloseHandler([this](QCloseEvent* event) {
            if (agent_->Status().Held > 0) {
                event->ignore();  // the question decides
                requestQuit();
                return;
            }
            event->accept();
            QCoreApplication::exit(0);
        });
    }
    for (const Notice& notice : std::exchange(earlyNotices_, {})) onNotice(notice);
}

void UI::buildTray() {
    trayMenu_ = std::make_unique<QMenu>();
    QAction* label = trayMenu_->addAction(u"Tessaly Agent"_s);
    label->setEnabled(false);
    connect(trayMenu_->addAction(u"Abrir"_s), &QAction::triggered, this, &UI::showWindow);
    connect(trayMenu_->addAction(u"Abrir pasta de dados"_s), &QAction::triggered, this,
            [this] { statusTab_->openDataFolder(); });
    connect(trayMenu_->addAction(u"Abrir meu mapa"_s), &QAction::triggered, this, [this] { statusTab_->openMap(); });
    trayMenu_->addSeparator();
    // exit(), not quit(): Qt 6's quit() first asks every window to close,
    // and the main window refuses while it hides to the tray.
    connect(trayMenu_->addAction(u"Sair"_s), &QAction::triggered, this, &UI::requestQuit);

    tray_ = std::make_unique<QSystemTrayIcon>(appIcon());
    tray_->setToolTip(u"Tessaly Agent"_s);
    tray_->setContextMenu(trayMenu_.get());
    // A left click shows the window, as tray programs on Windows do; the
    // menu stays on the right click.
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) showWindow();
    });
    tray_->show();
    // Dialogs may outlive a hidden window; only the tray's quit entry ends
    // the program.
    QApplication::setQuitOnLastWindowClosed(false);
}

void UI::hideToTray(QCloseEvent* event) {
    event->ignore();
    win_->hide();
    dialogs_.notify(*tray_, u"Tessaly Agent"_s,
                    u"Continua rodando na bandeja do sistema. Para sair, clique com o botão direito no ícone."_s,
                    NotifyIcon::Program);
}

Result<void> UI::start(bool minimized) {
    if (auto started = agent_->Start(); !started) return started;
    onStatus(agent_->Status());
    runInBackground([agent = agent_.get()] { agent->RefreshServer(); });
    // Started with the session: in the tray, without a word; never out of
    // reach where there is no tray.
    if (!minimized)
        win_->show();
    else if (!tray_)
        win_->showMinimized();
    return {};
}

void UI::stop() {
    if (agent_) agent_->Stop();
    tasks_.clear();
    tasks_.waitForDone();
}

void UI::waitForTasks() {
    tasks_.waitForDone();
}

void UI::requestQuit() {
    const auto held = agent_->Status().Held;
    if (held == 0) {
        QCoreApplication::exit(0);
        return;
    }
    dialogs_.confirm(win_.get(), u"Tessaly Agent"_s, heldLine(held) + u"\n\nSair mesmo assim?"_s,
                     [] { QCoreApplication::exit(0); });
}

void UI::showWindow() {
    if (!win_) return;
    win_->setWindowState(win_->windowState() & ~Qt::WindowMinimized);
    win_->show();
    win_->raise();
    win_->activateWindow();
}

void UI::onStatus(const Status& status) {
    throttle_.onStatus(status);
}

void UI::onLog(const std::string& line) {
    throttle_.onLog(line);
}

void UI::onNotice(const Notice& notice) {
    if (!win_) {
        earlyNotices_.push_back(notice);
        return;
    }
    if (tray_) {
        dialogs_.notify(*tray_, u"Tessaly Agent"_s, text(notice.Text),
                        notice.Ended ? NotifyIcon::Information : NotifyIcon::Warning);
    } else {
        // The window is the program's only presence.
        dialogs_.attention(*win_);
    }
}

void UI::setRefreshInterval(std::chrono::milliseconds interval) {
    throttle_.setInterval(interval);
}

void UI::setClock(std::function<TimePoint()> now) {
    now_ = std::move(now);
}

void UI::setAgeInterval(std::chrono::milliseconds interval) {
    ageTimer_.setInterval(interval);
}

void UI::refresh(const std::optional<Status>& status, const std::deque<QString>& lines) {
    if (statusTab_ == nullptr) {
        // Kept for the log list: nothing the agent said is lost to the
        // order in which the window is built.
        earlyLines_.insert(earlyLines_.end(), lines.begin(), lines.end());
        while (earlyLines_.size() > static_cast<std::size_t>(StatusTab::maxLogLines)) earlyLines_.pop_front();
        return;
    }
    if (status) {
        lastStatus_ = status;
        statusTab_->render(*status, now_());
        win_->setWindowTitle(u"Tessaly Agent — "_s + QString::fromStdString(agent_->Config().Callsign));
        showStateInTray(*status);
        updateAgeTimer();
    }
    if (!lines.empty()) statusTab_->prependLog(lines);
}

void UI::showStateInTray(const Status& status) {
    if (!tray_) return;
    const bool warns = trayWarns(status);
    if (warns != trayWarns_) {
        tray_->setIcon(warns ? warningIcon() : appIcon());
        trayWarns_ = warns;
    }
    const QString tip = trayToolTip(status, agent_->Config().UDPPort, now_());
    if (tip != tray_->toolTip()) tray_->setToolTip(tip);
}

void UI::showAge() {
    if (!lastStatus_) return;
    // A hidden tab is brought up to date when it shows.
    if (win_->isVisible() && !win_->isMinimized()) statusTab_->render(*lastStatus_, now_());
    showStateInTray(*lastStatus_);
}

void UI::updateAgeTimer() {
    // The tray's tooltip may be read at any time; the tab only while seen.
    const bool shown =
        lastStatus_ && happened(lastStatus_->LastSentAt) && (tray_ || (win_->isVisible() && !win_->isMinimized()));
    if (shown == ageTimer_.isActive()) return;
    if (shown)
        ageTimer_.start();
    else
        ageTimer_.stop();
}

bool UI::eventFilter(QObject* watched, QEvent* event) {
    if (watched == win_.get()) {
        const auto type = event->type();
        if (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange) {
            // Back in view: the age as of now, not as of the last tick.
            if (type != QEvent::Hide) showAge();
            updateAgeTimer();
        }
    }
    return QObject::eventFilter(watched, event);
}

void UI::runInBackground(std::function<void()> task) {
    tasks_.start(std::move(task));
}

void UI::post(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

}  // namespace tessaly::app
