#include "agent/keeper.h"

#include <algorithm>

#include "agent/forwarding.h"
#include "agent/report.h"
#include "queue/queue.h"

namespace tessaly {

Keeper::Keeper(Queue& queue, Forwarding& forwarding, Report& report, std::chrono::milliseconds retryEvery)
    : queue_(queue), forwarding_(forwarding), report_(report), retryEvery_(retryEvery) {}

bool Keeper::owed() const {
    return queue_.Held() > 0 || forwarding_.recordOwed();
}

Keeper::~Keeper() {
    stop();
}

void Keeper::start() {
    if (auto r = thread_.Start([this] { loop(); }); !r) {
        report_.logf("ERRO: não foi possível iniciar a gravação em disco: {}", r.error().Text());
    }
}

void Keeper::stop() {
    thread_.Stop();
    // Once more at the end, as the intake has stopped.
    if (owed()) saveNow();
}

void Keeper::notify() {
    thread_.Wake();
}

// A disk that refused a write (full, a scanner holding the file) comes back
// on its own: the held contacts are tried again, at most retryEvery apart,
// whatever the sender is doing.
void Keeper::loop() {
    for (;;) {
        if (!thread_.Wait([this] { return owed(); })) return;
        if (!thread_.WaitFor(retryEvery_, [] { return false; })) return;
        try {
            saveNow();
        } catch (const std::exception& e) {  // out of memory: tried again next time
            report_.logf("ERRO: {}", e.what());
        }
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
        thread_.Pause(std::min(step, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
    }
}

}  // namespace tessaly
