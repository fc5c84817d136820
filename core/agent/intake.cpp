#include "agent/intake.h"

#include <algorithm>
#include <system_error>

#include "agent/forwarding.h"
#include "agent/report.h"
#include "agent/udp_listener.h"
#include "base/error.h"
#include "n1mm/broadcast.h"

namespace tessaly {
namespace {

std::string portClosed(std::int64_t port, const std::string& cause) {
    return fmt::format(
        "A porta UDP {} está fechada ({}): nenhum contato do N1MM chega ao agente. Feche o programa "
        "que a usa ou escolha outra porta em Configuração.",
        port, cause);
}

}  // namespace

Intake::Intake(Forwarding& forwarding, Report& report, std::function<void()> onQueued, std::function<void()> onOpened,
               std::chrono::milliseconds retryEvery)
    : forwarding_(forwarding),
      report_(report),
      onQueued_(std::move(onQueued)),
      onOpened_(std::move(onOpened)),
      retryEvery_(retryEvery) {}

Intake::~Intake() {
    close();
}

void Intake::listen(std::function<std::int64_t()> port) {
    listen(port ? std::function<Listening()>(
                      [port = std::move(port)] { return Listening{.Port = port(), .AcceptFrom = {}}; })
                : std::function<Listening()>());
}

void Intake::listen(std::function<Listening()> settings) {
    // One attempt at a time, told in the order made: a retry's failure never
    // lands after the operator's success.
    std::lock_guard serial(listenMu);
    std::int64_t number = 0;
    std::string badAllowList;
    bool retried = false;
    AllowList allowed;
    Result<void> opened;
    std::string cause;
    bool sameFailure = false;
    {
        std::lock_guard lock(mu);
        if (closed_) return;
        const bool retry = !settings;
        retried = retry;
        if (retry && conn_ && openNumber_.load() != 0) return;  // opened meanwhile, and reading
        if (!retry) settings_ = std::move(settings);
        if (!settings_) return;
        const Listening wanted = settings_();
        number = wanted.Port;
        if (auto parsed = AllowList::Parse(wanted.AcceptFrom)) {
            allowed = std::move(*parsed);
        } else {
            // Hand-written and wrong: nobody else, rather than everybody.
            badAllowList = parsed.error().Text();
            allowed = *AllowList::Parse("127.0.0.1");
        }
        // The old read thread takes no lock of ours: joined here, it may
        // still be reporting a contact.
        conn_.reset();
        openNumber_.store(0);
        awaitingFirstContact_.store(true);
        UDPListener::Options options;
        options.ThisPCAlone = allowed.ThisPCAlone();
        {
            std::lock_guard seen(seenMu);
            allowed_ = allowed;
        }
        options.OnFailed = [this, number](const std::string& why) { failed(number, why); };
        auto listener = number >= 1 && number <= 65535
                            ? UDPListener::Open(
                                  static_cast<std::uint16_t>(number),
                                  [this](std::vector<Datagram>& batch) { handlePackets(batch); }, options, &cause)
                            : std::unexpected(Error("porta fora do intervalo"));
        if (listener) {
            conn_ = std::move(*listener);
            failure_.clear();
            openPort_.store(number);
            openNumber_.store(++openings_);
        } else {
            opened = std::unexpected(listener.error());
            if (cause.empty()) cause = listener.error().Text();
            // The same cause whether or not the holder could be named this
            // time (Wine names it only once it has read from the port).
            std::string failure = std::to_string(number) + '\x1f' + listener.error().Text();
            if (const std::string note = " (" + cause + ")"; failure.ends_with(note)) {
                failure.resize(failure.size() - note.size());
            }
            sameFailure = failure == failure_;
            failure_ = failure;
        }
    }
    if (!badAllowList.empty() && !retried) report_.logf("ERRO: {}; só este PC é aceito", badAllowList);
    if (!opened) {
        const std::string text = opened.error().Text();
        report_.update([&](Status& s) {
            s.Listening = false;
            s.ListenErr = text;
            s.ListenCause = cause;
        });
        // Tried again every few seconds: said once per cause.
        if (!sameFailure) report_.logf("ERRO: não foi possível abrir a porta UDP {}: {}", number, text);
        report_.problems().begin(Problem::PortClosed, portClosed(number, cause));
        retryLater();
        return;
    }
    retry_.Locked([this] { retryWanted_ = false; });
    report_.update([](Status& s) {
        s.Listening = true;
        s.ListenErr.clear();
        s.ListenCause.clear();
    });
    if (allowed.AnyComputer()) {
        report_.logf("Escutando o N1MM na porta UDP {}", number);
    } else {
        report_.logf("Escutando o N1MM na porta UDP {} (aceita contatos de {})", number, allowed.Describe());
    }
    report_.problems().end(Problem::PortClosed,
                           fmt::format("O agente voltou a escutar o N1MM na porta UDP {}.", number));
    if (onOpened_) onOpened_();
}

// On the reader's thread, which a listen under mu may be joining: nothing
// here takes mu.
void Intake::failed(std::int64_t port, const std::string& why) {
    openNumber_.store(0);
    const std::string cause = "parou de receber: " + why;
    report_.update([&](Status& s) {
        s.Listening = false;
        s.ListenErr = why;
        s.ListenCause = cause;
    });
    report_.logf("ERRO: a porta UDP {} parou de receber: {}", port, why);
    report_.problems().begin(Problem::PortClosed, portClosed(port, cause));
    retryLater();
}

void Intake::retryLater() {
    retry_.Wake([this] { retryWanted_ = true; });
    if (auto r = retry_.Start([this] { retryLoop(); }); !r) {
        report_.logf("ERRO: não foi possível tentar a porta UDP de novo sozinho: {}", r.error().Text());
    }
}

void Intake::retryLoop() {
    // Asleep for good while the port is open.
    while (retry_.Wait([this] { return retryWanted_; })) {
        if (!retry_.WaitFor(retryEvery_, [] { return false; })) return;
        if (!retry_.Locked([this] { return retryWanted_; })) continue;
        listen(std::function<Listening()>());
    }
}

void Intake::close() {
    {
        std::lock_guard lock(mu);
        closed_ = true;
        conn_.reset();
        openNumber_.store(0);
    }
    retry_.Stop();
}

PortOpening Intake::opening() const {
    return {openNumber_.load(), openPort_.load()};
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
    std::string_view root = RootElement(text);
    if (root.empty() || !awaitingFirstContact_.exchange(false)) return;
    constexpr std::size_t maxName = 40;
    std::string name(root.substr(0, maxName));
    if (root.size() > maxName) name += "…";
    report_.logf("Chegam pacotes do N1MM ({}), mas ainda nenhum contato: em Broadcast Data, marque Contacts", name);
}

void Intake::handlePacket(std::string_view text) {
    std::vector<Datagram> one;
    one.push_back(Datagram{std::string(text), NowUTC(), ThisPCAddress});
    handlePackets(one);
}

bool Intake::sayRefused(std::uint32_t from, TimePoint at) {
    // Forged senders by the thousand must not grow it without end, nor
    // fill the log.
    constexpr std::size_t most = 256;
    constexpr auto quiet = std::chrono::hours(1);
    if (const auto it = refusedSaid_.find(from); it != refusedSaid_.end()) {
        if (at - it->second < quiet) return false;
        it->second = at;
        return true;
    }
    if (refusedSaid_.size() >= most)
        std::erase_if(refusedSaid_, [&](const auto& said) { return at - said.second >= quiet; });
    if (refusedSaid_.size() >= most) return false;
    refusedSaid_.emplace(from, at);
    return true;
}

std::vector<ComputerSeen> Intake::computers() {
    std::lock_guard seen(seenMu);
    computersChanged_ = false;
    return computers_.Seen();
}

void Intake::handlePackets(std::vector<Datagram>& batch) {
    // Bounds the write, and the wait for the first "(na fila)", in a flood.
    constexpr std::size_t maxGroup = 1000;
    std::vector<Forwarding::Contact> contacts;
    auto flush = [&] {
        if (contacts.empty()) return;
        const std::string last = contacts.back().Description;
        const TimePoint lastAt = contacts.back().Message.ReceivedAt;
        // One write and one flush to disk for the group, before anything is
        // reported: a contact logged as queued survives a crash or power cut.
        // The upload need not wait for the disk; dropping it after does, and
        // so comes after this report in the log and the counts.
        const auto report = [&](const Result<void>& written, const std::vector<Forwarding::Contact>& queued,
                                const std::vector<Forwarding::Contact>& skipped) {
            std::vector<ComputerSeen> seen = computers();
            report_.update([&](Status& s) {
                s.Received += static_cast<std::int64_t>(queued.size());
                s.LastContact = last;
                s.LastContactAt = lastAt;
                s.Computers = std::move(seen);
            });
            for (const auto& c : skipped) {
                report_.logf("{}  (já recuperado do log do N1MM; não reenviado)", c.Description);
            }
            // The broadcast comes again, even of a contact the log brought
            // first: what the log brought was a gap.
            if ((!queued.empty() || !skipped.empty()) && report_.problems().active(Problem::BroadcastLost)) {
                report_.update([](Status& s) { s.BroadcastLost = 0; });
                report_.problems().end(Problem::BroadcastLost, {});
            }
            if (queued.empty()) return;
            if (written) {
                for (const auto& c : queued) report_.logf("{}  (na fila)", c.Description);
            } else {
                // Queued in memory only: said so, and the keeper writes them.
                for (const auto& c : queued) report_.logf("{}", c.Description);
                forwarding_.heldFailed(written.error());
            }
        };
        forwarding_.admit(std::move(contacts), ForwardedVia::UDP, onQueued_, report);
        contacts.clear();
    };
    ForwardedRecord& record = forwarding_.record();
    for (Datagram& datagram : batch) {
        {
            std::unique_lock seen(seenMu);
            if (!allowed_.Allows(datagram.From)) {
                const bool say = sayRefused(datagram.From, datagram.ReceivedAt);
                seen.unlock();
                if (say) {
                    report_.logf("Recusado pacote de {}: não está em Aceitar contatos de (Configuração)",
                                 AddressText(datagram.From));
                }
                continue;
            }
        }
        Broadcast read = ReadBroadcast(datagram.Text);
        if (!read.Contact) {
            noticeOtherPacket(datagram.Text);
            continue;
        }
        awaitingFirstContact_.store(false, std::memory_order_relaxed);
        const ContactFields& fields = read.Fields;
        record.NoteReceived(StationKey(fields.NetBiosName), datagram.ReceivedAt);
        record.NoteReceived(StationKey(fields.StationName), datagram.ReceivedAt);
        // The fields are views of the text: read before it moves.
        const ContactKind kind = read.Kind;
        ContactIdentity identity = IdentityOf(fields);
        std::string description = std::move(read.Description);
        // One another computer logged and this one passes on names that
        // other computer, and bears its clock: neither is the sender's.
        const bool passedOn = read.PassedOn;
        const std::string_view name = passedOn                     ? std::string_view()
                                      : fields.StationName.empty() ? fields.NetBiosName
                                                                   : fields.StationName;
        Heard heard;
        std::string computer;
        {
            std::lock_guard seen(seenMu);
            if (kind == ContactKind::Info) {
                // The station left out: a copy names the computer that passed it on.
                const std::string_view contact =
                    !identity.ID.empty()
                        ? std::string_view(identity.ID)
                        : std::string_view(identity.Key).substr(0, identity.Key.size() - identity.Station.size());
                heard.copy = copies_.IsCopy(contact, read.Digest, datagram.From, datagram.ReceivedAt);
            }
            const bool counted = kind == ContactKind::Info && !heard.copy;
            heard.first = computers_.Note(datagram.From, name, counted, heard.copy, datagram.ReceivedAt);
            computersChanged_ = true;
            const ComputerSeen* sender = computers_.Find(datagram.From);
            if (sender != nullptr && counted && !passedOn)
                heard.clockOff = clocks_.Note(datagram.From, fields.Timestamp, datagram.ReceivedAt);
            if (sender != nullptr && (heard.first || heard.clockOff)) {
                computer = heard.clockOff && !sender->Name.empty() ? sender->Name : ComputerText(*sender);
            }
        }
        // This PC's first says nothing: a station of one computer logs as before.
        if (heard.first && datagram.From != ThisPCAddress) report_.logf("Primeiro contato de {}", computer);
        if (heard.clockOff) {
            const auto off = *heard.clockOff;
            report_.problems().warn(
                Problem::ComputerClockOff,
                fmt::format("O relógio do computador {} parece {} {}: o mapa mostra os contatos "
                            "dele com a hora errada.",
                            computer, DurationText(off), off > std::chrono::seconds(0) ? "adiantado" : "atrasado"));
        }
        if (heard.copy) {
            report_.logf("{}  (repetido pela rede; não reenviado)", description);
            continue;
        }
        contacts.push_back(Forwarding::Contact{.Message = Item{std::move(datagram.Text), datagram.ReceivedAt},
                                               .What = kind,
                                               .Identity = std::move(identity),
                                               .Description = std::move(description)});
        if (contacts.size() == maxGroup) flush();
    }
    flush();
    bool changed = false;
    {
        std::lock_guard seen(seenMu);
        changed = computersChanged_;
    }
    // Copies alone, or contacts none of which was queued: the computers
    // still show.
    if (changed) {
        std::vector<ComputerSeen> seen = computers();
        report_.update([&](Status& s) { s.Computers = std::move(seen); });
    }
}

}  // namespace tessaly
