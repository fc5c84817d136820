#include "agent/intake.h"

#include "agent/packet.h"
#include "agent/report.h"
#include "agent/udp_listener.h"
#include "base/error.h"
#include "queue/queue.h"

namespace tessaly {

Intake::Intake(Queue& queue, Report& report, std::function<void()> onQueued)
    : queue_(queue), report_(report), onQueued_(std::move(onQueued)) {}

Intake::~Intake() { close(); }

void Intake::listen(const std::function<std::int64_t()>& port) {
    std::int64_t number = 0;
    Result<void> opened;
    {
        std::lock_guard lock(mu);
        if (closed_) return;
        number = port();
        // The old read thread takes no lock of ours: joined here, it may
        // still be reporting a contact.
        conn_.reset();
        awaitingFirstContact_.store(true);
        auto listener = number >= 1 && number <= 65535
                            ? UDPListener::Open(static_cast<std::uint16_t>(number),
                                                [this](std::vector<Datagram>& batch) { handlePackets(batch); })
                            : std::unexpected(Error("porta fora do intervalo"));
        if (listener) {
            conn_ = std::move(*listener);
        } else {
            opened = std::unexpected(listener.error());
        }
    }
    if (!opened) {
        const std::string text = opened.error().Text();
        report_.update([&](Status& s) {
            s.Listening = false;
            s.ListenErr = text;
        });
        report_.logf("ERRO: não foi possível abrir a porta UDP {}: {}", number, text);
        return;
    }
    report_.update([](Status& s) {
        s.Listening = true;
        s.ListenErr.clear();
    });
    report_.logf("Escutando o N1MM na porta UDP {}", number);
}

void Intake::close() {
    std::lock_guard lock(mu);
    closed_ = true;
    conn_.reset();
}

void Intake::noticeOtherPacket(std::string_view text) {
    // RadioInfo, spots or scores ticked in N1MM's Broadcast Data, and
    // Contacts not: the port looks alive while no contact will ever come.
    if (!awaitingFirstContact_.load(std::memory_order_relaxed)) return;
    std::string_view root = rootElement(text);
    if (root.empty() || !awaitingFirstContact_.exchange(false)) return;
    constexpr std::size_t maxName = 40;
    std::string name(root.substr(0, maxName));
    if (root.size() > maxName) name += "…";
    report_.logf("Chegam pacotes do N1MM ({}), mas ainda nenhum contato: em Broadcast Data, marque Contacts", name);
}

void Intake::handlePacket(std::string_view text) {
    std::vector<Datagram> one;
    one.push_back(Datagram{std::string(text), NowUTC()});
    handlePackets(one);
}

void Intake::handlePackets(std::vector<Datagram>& batch) {
    // Bounds the write, and the wait for the first "(na fila)", in a flood.
    constexpr std::size_t maxGroup = 1000;
    std::vector<Item> items;
    std::vector<std::string> descriptions;
    auto flush = [&] {
        if (items.empty()) return;
        const auto count = static_cast<std::int64_t>(items.size());
        // One write and one flush to disk for the group, before anything is
        // reported: a contact logged as queued survives a crash or power cut.
        // The upload need not wait for the disk; dropping it after does, and
        // so comes after this report in the log and the counts.
        const auto report = [&](const Result<void>& written) {
            report_.update([&](Status& s) {
                s.Received += count;
                s.LastContact = descriptions.back();
            });
            if (written) {
                for (const auto& description : descriptions) report_.logf("{}  (na fila)", description);
            } else {
                // Queued in memory only: said so, and the keeper writes them.
                for (const auto& description : descriptions) report_.logf("{}", description);
                report_.logf("ERRO: não foi possível gravar {} contato(s) no disco: {} — guardados só na memória, "
                             "nova tentativa em instantes",
                             queue_.Held(), written.error().Text());
            }
        };
        (void)queue_.PushAll(std::move(items), onQueued_, report);
        items.clear();
        descriptions.clear();
    };
    for (Datagram& datagram : batch) {
        if (!isContactMessage(datagram.Text)) {
            noticeOtherPacket(datagram.Text);
            continue;
        }
        awaitingFirstContact_.store(false, std::memory_order_relaxed);
        descriptions.push_back(describe(datagram.Text));
        items.push_back(Item{std::move(datagram.Text), datagram.ReceivedAt});
        if (items.size() == maxGroup) flush();
    }
    flush();
}

}  // namespace tessaly
