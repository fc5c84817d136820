#include "agent/keeper.h"

#include <algorithm>
#include <system_error>

#include "agent/forwarding.h"
#include "agent/report.h"
#include "queue/queue.h"

namespace tessaly {

Keeper::Keeper(Queue& queue, Forwarding& forwarding, Report& report, std::chrono::milliseconds retryEvery)
    : queue_(queue), forwarding_(forwarding), report_(report), retryEvery_(retryEvery) {}

bool Keeper::owed() const { return queue_.Held() > 0 || forwarding_.recordOwed(); }

Keeper::~Keeper() { stop(); }

void Keeper::start() {
    std::lock_guard lock(mu);
    if (stopped_ || thread_.joinable()) return;
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
        report_.logf("ERRO: não foi possível iniciar a gravação em disco: {}", e.what());
    }
}

void Keeper::stop() {
    std::thread ending;
    {
        std::lock_guard lock(mu);
        stopped_ = true;
        ending = std::move(thread_);
    }
    cv_.notify_all();
    if (ending.joinable()) ending.join();
    // Once more at the end, as the intake has stopped.
    if (owed()) saveNow();
}

void Keeper::notify() {
    { std::lock_guard lock(mu); }
    cv_.notify_all();
}

// A disk that refused a write (full, a scanner holding the file) comes back
// on its own: the held contacts are tried again, at most retryEvery apart,
// whatever the sender is doing.
void Keeper::loop() {
    std::unique_lock lock(mu);
    for (;;) {
        cv_.wait(lock, [&] { return stopped_ || owed(); });
        if (cv_.wait_for(lock, retryEvery_, [&] { return stopped_; })) return;
        lock.unlock();
        try {
            saveNow();
        } catch (const std::exception& e) {  // out of memory: tried again next time
            report_.logf("ERRO: {}", e.what());
        }
        lock.lock();
    }
}

void Keeper::saveNow() {
    if (queue_.Held() == 0) {
        forwarding_.commit();  // says itself when it works again
        return;
    }
    if (!queue_.SaveHeld()) return;  // said once when they were held; quiet until it works
    report_.update([](Status&) {});
}

std::size_t Keeper::saveHeld(std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + patience;
    const auto step = std::min<std::chrono::milliseconds>(retryEvery_, std::chrono::seconds(1));
    for (;;) {
        if (queue_.Held() > 0) saveNow();
        const auto left = queue_.Held();
        if (left == 0) return 0;
        const auto now = Clock::now();
        if (now >= until) {
            report_.logf("ERRO: {} contato(s) não gravados no disco se perdem ao sair", left);
            return left;
        }
        std::unique_lock lock(mu);
        cv_.wait_for(lock, std::min<Clock::duration>(step, until - now));
    }
}

}  // namespace tessaly
