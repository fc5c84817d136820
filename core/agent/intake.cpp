#include "agent/intake.h"

#include "agent/forwarding.h"
#include "agent/packet.h"
#include "agent/report.h"
#include "agent/udp_listener.h"
#include "base/error.h"

namespace tessaly {

Intake::Intake(Forwarding& forwarding, Report& report, std::function<void()> onQueued,
               std::function<void()> onOpened)
    : forwarding_(forwarding), report_(report), onQueued_(std::move(onQueued)), onOpened_(std::move(onOpened)) {}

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
    if (onOpened_) onOpened_();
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
    // A setup hint: once contacts have come, radio packets first after a
    // restart in a quiet hour say nothing about the Contacts box.
    if (forwarding_.record().EverReceived()) {
        awaitingFirstContact_.store(false);
        return;
    }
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
    std::vector<Forwarding::Contact> contacts;
    auto flush = [&] {
        if (contacts.empty()) return;
        const std::string last = contacts.back().Description;
        // One write and one flush to disk for the group, before anything is
        // reported: a contact logged as queued survives a crash or power cut.
        // The upload need not wait for the disk; dropping it after does, and
        // so comes after this report in the log and the counts.
        const auto report = [&](const Result<void>& written, const std::vector<Forwarding::Contact>& queued,
                                const std::vector<Forwarding::Contact>& skipped) {
            report_.update([&](Status& s) {
                s.Received += static_cast<std::int64_t>(queued.size());
                s.LastContact = last;
            });
            for (const auto& c : skipped) {
                report_.logf("{}  (já recuperado do log do N1MM; não reenviado)", c.Description);
            }
            if (queued.empty()) return;
            if (written) {
                for (const auto& c : queued) report_.logf("{}  (na fila)", c.Description);
            } else {
                // Queued in memory only: said so, and the keeper writes them.
                for (const auto& c : queued) report_.logf("{}", c.Description);
                report_.logf("ERRO: não foi possível gravar {} contato(s) no disco: {} — guardados só na memória, "
                             "nova tentativa em instantes",
                             forwarding_.held(), written.error().Text());
            }
        };
        forwarding_.admit(std::move(contacts), ForwardedVia::UDP, onQueued_, report);
        contacts.clear();
    };
    ForwardedRecord& record = forwarding_.record();
    for (Datagram& datagram : batch) {
        if (!isContactMessage(datagram.Text)) {
            noticeOtherPacket(datagram.Text);
            continue;
        }
        awaitingFirstContact_.store(false, std::memory_order_relaxed);
        const ContactFields fields = ReadContactFields(datagram.Text);
        record.NoteReceived(StationKey(fields.NetBiosName), datagram.ReceivedAt);
        record.NoteReceived(StationKey(fields.StationName), datagram.ReceivedAt);
        // The fields are views of the text: read before it moves.
        const Forwarding::Kind kind = Forwarding::KindOf(fields.Root);
        ContactIdentity identity = Forwarding::IdentityOfFields(fields);
        std::string description = describe(datagram.Text);
        contacts.push_back(Forwarding::Contact{.Message = Item{std::move(datagram.Text), datagram.ReceivedAt},
                                               .What = kind,
                                               .Identity = std::move(identity),
                                               .Description = std::move(description)});
        if (contacts.size() == maxGroup) flush();
    }
    flush();
}

}  // namespace tessaly
