#pragma once

#include <QObject>
#include <QString>
#include <QStringListModel>
#include <QThreadPool>
#include <QUrl>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "refresh_throttle.h"

class QButtonGroup;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QWidget;

namespace tessaly::app {

class Dialogs;
class MainWindow;

// The Status tab's changing labels; none until the tab is built.
struct StatusLabels {
    QLabel* udp = nullptr;
    QLabel* server = nullptr;
    QLabel* received = nullptr;
    QLabel* sent = nullptr;
    QLabel* pending = nullptr;
    QLabel* last = nullptr;
    // Shown only while contacts are held in memory, their write having failed.
    QLabel* held = nullptr;
};

// The Status tab's line for contacts held in memory only.
[[nodiscard]] QString heldLine(std::int64_t held);

// The Configuração tab's fields.
struct FormFields {
    QLineEdit* call = nullptr;
    QLineEdit* key = nullptr;
    QLineEdit* server = nullptr;
    QLineEdit* port = nullptr;
    QLineEdit* station = nullptr;
    QLineEdit* grid = nullptr;
    QLineEdit* lat = nullptr;
    QLineEdit* lon = nullptr;
};

// The one interface object: the window, the tray, the two tabs and the
// agent they show. Lives on the interface thread; the agent's threads and
// the background tasks reach it only by posting.
class Ui final : public QObject {
    Q_OBJECT

public:
    using UrlOpener = std::function<void(const QUrl&)>;

    // The log list exists from here on, before the agent.
    Ui(Dialogs& dialogs, UrlOpener openUrl);
    // Stops the agent and waits for the background tasks before any widget
    // or the agent goes away.
    ~Ui() override;
    Ui(const Ui&) = delete;
    Ui& operator=(const Ui&) = delete;

    // The two observers to hand to NewAgent; callable from any thread.
    [[nodiscard]] Agent::StatusObserver statusObserver();
    [[nodiscard]] Agent::LogObserver logObserver();

    void setAgent(std::unique_ptr<Agent> agent);
    [[nodiscard]] Agent& agent() const { return *agent_; }

    // The main window with both tabs; with a tray, its icon and menu, and
    // closing the window only hides it. Needs the agent.
    void buildWindow(bool withTray);
    // Starts the agent, queues the first status rendering, refreshes the
    // station record in the background and shows the window; minimized:
    // leaves it hidden in the tray, or minimized where there is no tray.
    void start(bool minimized = false);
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
    // The shortest time between two refreshes of the Status tab.
    void setRefreshInterval(std::chrono::milliseconds interval);

    void openMap();
    // The data folder (settings, queue, agent.log) in the file manager.
    void openDataFolder();
    [[nodiscard]] tessaly::Config readForm() const;
    void saveConfig();
    void testConnection();
    void sendPosition();
    // Puts the contacts set aside in rejected.jsonl back in the queue.
    void resendRejected();

    [[nodiscard]] MainWindow* window() const { return win_.get(); }
    [[nodiscard]] QTabWidget* tabs() const { return tabs_; }
    [[nodiscard]] QStringListModel* logs() { return &logs_; }
    [[nodiscard]] const StatusLabels& statusLabels() const { return status_; }
    [[nodiscard]] QButtonGroup* visibility() const { return vis_; }
    // Shown only while rejected.jsonl holds contacts.
    [[nodiscard]] QPushButton* resendButton() const { return resendButton_; }
    [[nodiscard]] const FormFields& form() const { return form_; }
    [[nodiscard]] QSystemTrayIcon* tray() const { return tray_.get(); }
    [[nodiscard]] const QString& mapURL() const { return mapURL_; }

    static constexpr int maxLogLines = 300;

private:
    [[nodiscard]] QWidget* statusTab();
    [[nodiscard]] QWidget* configTab();
    void buildTray();
    void hideToTray(QCloseEvent* event);
    void renderStatus(const Status& status);
    // The tray icon and tooltip after the status lines; without a tray, nothing.
    void showStateInTray();
    void prependLog(const std::deque<QString>& newest);
    void refresh(const std::optional<Status>& status, const std::deque<QString>& lines);
    void onVisibilitySelected(const QString& label);

    // A short task that calls the agent and never touches a widget.
    void runInBackground(std::function<void()> task);
    // Queues work for the interface thread and returns at once.
    void post(std::function<void()> work);

    Dialogs& dialogs_;
    UrlOpener openUrl_;
    QStringListModel logs_;
    RefreshThrottle throttle_;
    std::unique_ptr<Agent> agent_;
    std::unique_ptr<MainWindow> win_;
    QTabWidget* tabs_ = nullptr;
    StatusLabels status_;
    QButtonGroup* vis_ = nullptr;
    bool visSetting_ = false;  // true while the program itself selects in vis_
    QPushButton* resendButton_ = nullptr;
    QString mapURL_;
    FormFields form_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool trayWarns_ = false;  // the tray shows the warning icon
    std::int64_t held_ = 0;   // as last rendered
    QThreadPool tasks_;
};

}  // namespace tessaly::app
