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

        auto listener = port >= 1 && port <= 65535
                            ? UdpListener::open(static_cast<std::uint16_t>(port),
                                                [this](std::string_view datagram) { handlePacket(datagram); })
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

void Agent::handlePacket(std::string_view text) {
    if (!isContactMessage(text)) return;
    // Queued before anything else, so a crash after this point loses nothing.
    if (auto r = queue_->Push(std::string(text), nowUtc()); !r) {
        logf("ERRO ao gravar na fila: {}", r.error().text());
    }
    const std::string description = describe(text);
    update([&](tessaly::Status& s) {
        s.Received += 1;
        s.LastContact = description;
    });
    logf("{}  (na fila)", description);
    Wake();
}

}  // namespace tessaly
