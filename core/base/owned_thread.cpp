#include "base/owned_thread.h"

#include <system_error>
#include <utility>

namespace tessaly {

OwnedThread::~OwnedThread() {
    Stop();
}

Result<void> OwnedThread::Start(std::function<void()> body) {
    std::lock_guard lock(mu);
    if (stopped_ || thread_.joinable()) return {};
    try {
        thread_ = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return Fail(e.what());
    }
    return {};
}

void OwnedThread::Stop(const std::function<void()>& interrupt) {
    std::thread ending;
    {
        std::lock_guard lock(mu);
        stopped_ = true;
        ending = std::move(thread_);
    }
    cv_.notify_all();
    if (interrupt) interrupt();
    if (ending.joinable()) ending.join();
}

void OwnedThread::Wake(const std::function<void()>& change) {
    {
        std::lock_guard lock(mu);
        if (change) change();
    }
    cv_.notify_all();
}

void OwnedThread::Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv_.wait_for(lock, d);
}

}  // namespace tessaly
