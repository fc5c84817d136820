#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "refresh_throttle.h"
#include "tab_host.h"

class QCloseEvent;
class QMenu;
class QSystemTrayIcon;
class QTabWidget;

namespace tessaly::app {

class ConfigTab;
class MainWindow;
class StatusTab;

// The one interface object: the window with its tabs, the tray, and the
// agent they show. Lives on the interface thread; the agent's threads and
// the background tasks reach it only by posting.
class UI final : public QObject, private TabHost {
    Q_OBJECT

public:
    using URLOpener = std::function<void(const QUrl&)>;

    UI(Dialogs& dialogs, URLOpener openURL);
    // Stops the agent and waits for the background tasks before any widget
    // or the agent goes away.
    ~UI() override;
    UI(const UI&) = delete;
    UI& operator=(const UI&) = delete;

    // The observers to hand to NewAgent (the notices' as
    // AgentOptions::OnNotice); callable from any thread.
    [[nodiscard]] Agent::StatusObserver statusObserver();
    [[nodiscard]] Agent::LogObserver logObserver();
    [[nodiscard]] std::function<void(const Notice&)> noticeObserver();

    void setAgent(std::unique_ptr<Agent> agent);
    [[nodiscard]] Agent& agent() const { return *agent_; }

    // The main window with its tabs; with a tray, its icon and menu, and
    // closing the window only hides it. Needs the agent.
    void buildWindow(bool withTray);
    // Starts the agent, queues the first status rendering, refreshes the
    // station record in the background and shows the window; minimized:
    // leaves it hidden in the tray, or minimized where there is no tray.
    // Fails when the agent cannot start (its queue unreadable): nothing runs.
    Result<void> start(bool minimized = false);
    // Stops the agent, then waits for the background tasks, which end
    // quickly once the agent's requests are aborted. Idempotent.
    void stop();
    // Blocks until every background task has ended (and posted its result).
    void waitForTasks();
    // What the tray's "Abrir" does, and a second start of the program asks
    // for: shows the window (restored if minimised), raises and activates it.
    void showWindow();
    // What the tray's "Sair" does: asks first while contacts are held in
    // memory only, then ends the event loop.
    void requestQuit();

    // Observers' bodies: they note what changed and return at once; the
    // window shows it at the next refresh.
    void onStatus(const Status& status);
    void onLog(const std::string& line);
    // A problem that began or ended, told where the operator looks while
    // working in another program: the tray's message, or without a tray the
    // taskbar entry asking for attention. Never a dialog, never the focus.
    // Before the window is built, kept until it is.
    void onNotice(const Notice& notice);
    // The shortest time between two refreshes of the Status tab.
    void setRefreshInterval(std::chrono::milliseconds interval);
    // The clock the age of the last upload is read by ("há 9 min"), and how
    // often it is read again while the window or the tray shows it.
    void setClock(std::function<TimePoint()> now);
    void setAgeInterval(std::chrono::milliseconds interval);
    // Whether that reading runs now.
    [[nodiscard]] bool ageTicking() const { return ageTimer_.isActive(); }

    [[nodiscard]] MainWindow* window() const { return win_.get(); }
    [[nodiscard]] QTabWidget* tabs() const { return tabs_; }
    // None until the window is built.
    [[nodiscard]] StatusTab* statusTab() const { return statusTab_; }
    [[nodiscard]] ConfigTab* configTab() const { return configTab_; }
    [[nodiscard]] QSystemTrayIcon* tray() const { return tray_.get(); }

private:
    void buildTray();
    void hideToTray(QCloseEvent* event);
    void refresh(const std::optional<Status>& status, const std::deque<QString>& lines);
    // The tray icon and tooltip after the status; without a tray, nothing.
    void showStateInTray(const Status& status);
    // Shows the last status again with its ages as of now.
    void showAge();
    // Runs the age's timer only while an age is on show.
    void updateAgeTimer();
    bool eventFilter(QObject* watched, QEvent* event) override;

    void runInBackground(std::function<void()> task) override;
    void post(std::function<void()> work) override;
    Dialogs& dialogs() override { return dialogs_; }
    void openURL(const QUrl& url) override { openURL_(url); }

    Dialogs& dialogs_;
    URLOpener openURL_;
    RefreshThrottle throttle_;
    std::unique_ptr<Agent> agent_;
    std::unique_ptr<MainWindow> win_;
    QTabWidget* tabs_ = nullptr;
    StatusTab* statusTab_ = nullptr;
    std::deque<QString> earlyLines_;    // logged before the Status tab existed, oldest first
    std::vector<Notice> earlyNotices_;  // told before the window existed, oldest first
    std::optional<Status> lastStatus_;  // as last rendered
    std::function<TimePoint()> now_ = NowUTC;
    QTimer ageTimer_;
    ConfigTab* configTab_ = nullptr;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool trayWarns_ = false;  // the tray shows the warning icon
    QThreadPool tasks_;
};

}  // namespace tessaly::app
