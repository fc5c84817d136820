#include <algorithm>
#include <system_error>

#include "agent/agent.h"
#include "agent/packet.h"
#include "agent/udp_listener.h"

namespace tessaly {

void Agent::restartListener() {
    std::int64_t port = 0;
    Result<void> opened;
    {
        // Serialises restarts with each other and with Stop; observers are
        // called after it is released.
        std::lock_guard life(lifeMu_);
        {
            std::lock_guard lock(sigMu_);
            if (stopped_) return;  // a stopped agent opens nothing
        }
        std::unique_ptr<UdpListener> old;
        {
            std::lock_guard lock(mu);
            old = std::move(conn_);
            port = cfg_.UDPPort;
        }
        // Joined outside mu: the old read thread may be waiting for mu in update.
        old.reset();
        awaitingFirstContact_.store(true);

        auto listener = port >= 1 && port <= 65535
                            ? UdpListener::open(static_cast<std::uint16_t>(port),
                                                [this](std::vector<Datagram>& batch) { handlePackets(batch); })
                            : std::unexpected(Error("porta fora do intervalo"));
        if (listener) {
            std::lock_guard lock(mu);
            conn_ = std::move(*listener);
        } else {
            opened = std::unexpected(listener.error());
        }
    }
    if (!opened) {
        const std::string text = opened.error().text();
        update([&](tessaly::Status& s) {
            s.Listening = false;
            s.ListenErr = text;
        });
        logf("ERRO: não foi possível abrir a porta UDP {}: {}", port, text);
        return;
    }
    update([](tessaly::Status& s) {
        s.Listening = true;
        s.ListenErr.clear();
    });
    logf("Escutando o N1MM na porta UDP {}", port);
}

void Agent::startKeeper() {
    if (keeper_.joinable()) return;
    try {
        keeper_ = std::thread([this] { keeperLoop(); });
    } catch (const std::system_error& e) {
        logf("ERRO: não foi possível iniciar a gravação em disco: {}", e.what());
    }
}

void Agent::stopKeeper() {
    {
        std::lock_guard lock(keeperMu_);
        keeperStopped_ = true;
    }
    keeperCv_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    // Once more at the end, as the intake has stopped.
    if (queue_->Held() > 0) saveHeldNow();
}

// A disk that refused a write (full, a scanner holding the file) comes back
// on its own: the held contacts are tried again, at most heldRetryEvery
// apart, whatever the sender is doing.
void Agent::keeperLoop() {
    std::unique_lock lock(keeperMu_);
    for (;;) {
        keeperCv_.wait(lock, [&] { return keeperStopped_ || queue_->Held() > 0; });
        if (keeperCv_.wait_for(lock, options_.heldRetryEvery, [&] { return keeperStopped_; })) return;
        lock.unlock();
        try {
            saveHeldNow();
        } catch (const std::exception& e) {  // out of memory: tried again next time
            logf("ERRO: {}", e.what());
        }
        lock.lock();
    }
}

void Agent::saveHeldNow() {
    if (!queue_->SaveHeld()) return;  // said once when they were held; quiet until it works
    update([](tessaly::Status&) {});
}

std::size_t Agent::SaveHeld(std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + patience;
    const auto step = std::min<std::chrono::milliseconds>(options_.heldRetryEvery, std::chrono::seconds(1));
    for (;;) {
        if (queue_->Held() > 0) saveHeldNow();
        const auto left = queue_->Held();
        if (left == 0) return 0;
        const auto now = Clock::now();
        if (now >= until) {
            logf("ERRO: {} contato(s) não gravados no disco se perdem ao sair", left);
            return left;
        }
        std::unique_lock lock(keeperMu_);
        keeperCv_.wait_for(lock, std::min<Clock::duration>(step, until - now));
    }
}

void Agent::noticeOtherPacket(std::string_view text) {
    // RadioInfo, spots or scores ticked in N1MM's Broadcast Data, and
    // Contacts not: the port looks alive while no contact will ever come.
    if (!awaitingFirstContact_.load(std::memory_order_relaxed)) return;
    std::string_view root = rootElement(text);
    if (root.empty() || !awaitingFirstContact_.exchange(false)) return;
    constexpr std::size_t maxName = 40;
    std::string name(root.substr(0, maxName));
    if (root.size() > maxName) name += "…";
    logf("Chegam pacotes do N1MM ({}), mas ainda nenhum contato: em Broadcast Data, marque Contacts", name);
}

void Agent::handlePacket(std::string_view text) {
    std::vector<Datagram> one;
    one.push_back(Datagram{std::string(text), nowUtc()});
    handlePackets(one);
}

void Agent::handlePackets(std::vector<Datagram>& batch) {
    // Bounds the write, and the wait for the first "(na fila)", in a flood.
    constexpr std::size_t maxGroup = 1000;
    std::vector<Item> items;
    std::vector<std::string> descriptions;
    auto flush = [&] {
        if (items.empty()) return;
        const auto count = static_cast<std::int64_t>(items.size());
        // One write and one flush to disk for the group, before anything is
        // reported: a contact logged as queued survives a crash or power cut.
        // The upload need not wait for the disk; dropping it after does.
        const auto written = queue_->PushAll(std::move(items), [this] { Wake(); });
        items.clear();
        update([&](tessaly::Status& s) {
            s.Received += count;
            s.LastContact = descriptions.back();
        });
        if (written) {
            for (const auto& description : descriptions) logf("{}  (na fila)", description);
        } else {
            // Queued in memory only: said so, and the keeper writes them.
            for (const auto& description : descriptions) logf("{}", description);
            logf("ERRO: não foi possível gravar {} contato(s) no disco: {} — guardados só na memória, nova "
                 "tentativa em instantes",
                 queue_->Held(), written.error().text());
        }
        descriptions.clear();
    };
    for (Datagram& datagram : batch) {
        if (!isContactMessage(datagram.text)) {
            noticeOtherPacket(datagram.text);
            continue;
        }
        awaitingFirstContact_.store(false, std::memory_order_relaxed);
        descriptions.push_back(describe(datagram.text));
        items.push_back(Item{std::move(datagram.text), datagram.receivedAt});
        if (items.size() == maxGroup) flush();
    }
    flush();
}

}  // namespace tessaly
