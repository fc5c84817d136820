#include "refresh_throttle.h"

namespace tessaly::app {

RefreshThrottle::RefreshThrottle(QObject& receiver, std::size_t maxLines, Show show)
    : receiver_(receiver), maxLines_(maxLines), show_(std::move(show)) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, &receiver_, [this] { refresh(); });
}

void RefreshThrottle::onStatus(const Status& status) {
    std::lock_guard lock(mu);
    pendingStatus_ = status;
    schedule();
}

void RefreshThrottle::onLog(const std::string& line) {
    std::lock_guard lock(mu);
    pendingLines_.push_back(QString::fromStdString(line));
    // Older ones would be pushed out of the list by these anyway.
    if (pendingLines_.size() > maxLines_) pendingLines_.pop_front();
    schedule();
}

void RefreshThrottle::setInterval(std::chrono::milliseconds interval) {
    interval_ = interval;
}

void RefreshThrottle::schedule() {
    if (refreshPosted_) return;
    refreshPosted_ = true;
    QMetaObject::invokeMethod(
        &receiver_,
        [this] {
            const auto due = lastRefresh_ + interval_;
            const auto now = std::chrono::steady_clock::now();
            if (due <= now) {
                refresh();
            } else {
                timer_.start(std::chrono::ceil<std::chrono::milliseconds>(due - now));
            }
        },
        Qt::QueuedConnection);
}

void RefreshThrottle::refresh() {
    std::optional<Status> status;
    std::deque<QString> lines;
    {
        std::lock_guard lock(mu);
        status.swap(pendingStatus_);
        lines.swap(pendingLines_);
        refreshPosted_ = false;
    }
    lastRefresh_ = std::chrono::steady_clock::now();
    show_(status, lines);
}

}  // namespace tessaly::app
