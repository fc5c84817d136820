#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.h"

namespace tessaly::app {

// A flood of contacts calls the agent's observers thousands of times a
// second; rendering each call would freeze the window. This keeps only what
// the next refresh needs (the newest status, the lines not yet shown) and
// runs at most one refresh per interval, on the interface thread.
class RefreshThrottle {
public:
    // The status, if one came, and the new lines, oldest first.
    using Show = std::function<void(const std::optional<Status>& status, const std::deque<QString>& lines)>;

    // Refreshes are posted to `receiver`, which lives on the interface
    // thread; of the lines, only the newest maxLines are kept.
    RefreshThrottle(QObject& receiver, std::size_t maxLines, Show show);
    RefreshThrottle(const RefreshThrottle&) = delete;
    RefreshThrottle& operator=(const RefreshThrottle&) = delete;

    // Callable from any thread; they note what changed and return at once.
    void onStatus(const Status& status);
    void onLog(const std::string& line);
    // The shortest time between two refreshes.
    void setInterval(std::chrono::milliseconds interval);

private:
    // Under mu: posts a refresh unless one is on its way.
    void schedule();
    void refresh();

    QObject& receiver_;
    const std::size_t maxLines_;
    Show show_;
    std::mutex mu;  // keeps log lines in the order their callers took it; guards the three below
    std::optional<Status> pendingStatus_;
    std::deque<QString> pendingLines_;  // oldest first
    bool refreshPosted_ = false;
    std::chrono::milliseconds interval_{40};
    std::chrono::steady_clock::time_point lastRefresh_;
    QTimer timer_;
};

}  // namespace tessaly::app
