#include "agent/agent.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "agent/udp_listener.h"
#include "base/files.h"
#include "base/time_text.h"
#include "base/visible_text.h"

namespace tessaly {
namespace {

// A server that echoes the API key in an error must not put it in the
// window, the log or agent.log. A key of a few characters would mask
// ordinary words and numbers instead.
void hideKey(std::string& text, const std::string& key) {
    constexpr std::size_t shortestHidden = 6;
    constexpr std::string_view mask = "********";
    if (key.size() < shortestHidden) return;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + mask.size())) {
        text.replace(at, key.size(), mask);
    }
}

}  // namespace

std::int64_t RejectedShown(const RejectedFile& file) {
    return static_cast<std::int64_t>(file.Count().value_or(0));
}

Agent::Agent(std::string version, std::unique_ptr<Queue> queue, tessaly::Config cfg, StatusObserver onChange,
             LogObserver onLog, AgentOptions options)
    : Version(std::move(version)),
      options_(std::move(options)),
      cfg_(std::move(cfg)),
      queue_(std::move(queue)),
      rejected_(std::make_unique<RejectedFile>(queue_->Path().parent_path() / "rejected.jsonl")),
      record_(std::make_unique<ForwardedRecord>(queue_->Path().parent_path() / "forwarded.jsonl")),
      forwarding_(*queue_, *record_, *this, [this] { keeper_.notify(); }),
      onChange_(std::move(onChange)),
      onLog_(std::move(onLog)),
      problems_([this](const Notice& n) { tell(n); }, ProblemTimes{.FailingFor = options_.ServerFailingFor,
                                                                   .QuietAfterRecovery = options_.QuietAfterRecovery,
                                                                   .Now = {}}),
      canceller_(std::make_shared<Canceller>()),
      keeper_(*queue_, forwarding_, *this, options_.HeldRetryEvery),
      intake_(
          forwarding_, *this, [this] { Wake(); }, [this] { catchUp_.wake(false); }, options_.PortRetryEvery),
      sender_(
          *queue_, *rejected_, *this, [this] { return connect(); }, canceller_,
          Sender::Options{.Times = options_.Retry,
                          .OnWait = options_.OnWait,
                          .Random = options_.Random,
                          .RequestTimeout = options_.RequestTimeout,
                          .FailingFor = options_.ServerFailingFor}),
      catchUp_(
          forwarding_, *this, [this] { return Config().N1MMLog; }, [this] { Wake(); },
          options_.ComputerName.empty() ? ComputerName() : options_.ComputerName, options_.CatchUp,
          [this] { return intake_.opening(); }) {
    status_.Pending = static_cast<std::int64_t>(queue_->Len());
    status_.Rejected = RejectedShown(*rejected_);
    // From whichever write gets them there: an append, a drop's rewrite or
    // the keeper. Only logs: the status follows at the caller's update.
    queue_->OnHeldSaved([this](std::size_t n) {
        logf("{} contato(s) gravados no disco", n);
        problems_.end(Problem::DiskFailing, "Os contatos voltaram a ser gravados no disco.");
        forwarding_.heldSaved();
    });
    // Unreadable, it is read again by the catch-up, which waits for it; the
    // port's contacts need it for nothing.
    (void)record_->Load(NowUTC());
    // Whoever pushed them, the keeper writes them again.
    queue_->OnHeld([this] { keeper_.notify(); });
    // Sent before the disk took them: none is held now, whether or not the
    // disk came back.
    queue_->OnHeldSent(
        [this] { problems_.end(Problem::DiskFailing, "Os contatos que estavam só na memória chegaram ao mapa."); });
}

Agent::~Agent() {
    Stop();
}

Result<std::unique_ptr<Agent>> NewAgent(std::string version, Agent::StatusObserver onChange, Agent::LogObserver onLog,
                                        AgentOptions options) {
    if (options.DataDir.empty()) options.DataDir = DataDir();
    if (auto r = MakePrivateDir(options.DataDir); !r) return std::unexpected(r.error());
    auto queue = std::make_unique<Queue>(options.DataDir, options.Queue);
    // What mostly keeps it unreadable (no rights, a folder in its place)
    // fails here, before the port opens.
    if (auto r = queue->Readable(); !r) return std::unexpected(r.error());
    auto cfg = LoadConfig(options.DataDir);
    return std::make_unique<Agent>(std::move(version), std::move(queue), std::move(cfg), std::move(onChange),
                                   std::move(onLog), std::move(options));
}

tessaly::Config Agent::Config() const {
    std::lock_guard lock(mu);
    return cfg_;
}

tessaly::Status Agent::Status() const {
    std::lock_guard lock(mu);
    return status_;
}

void Agent::update(const std::function<void(tessaly::Status&)>& change) {
    tessaly::Status copy;
    {
        std::lock_guard lock(mu);
        change(status_);
        status_.ListenErr = VisibleText(status_.ListenErr);
        status_.ListenCause = VisibleText(status_.ListenCause);
        hideKey(status_.ServerMsg, cfg_.APIKey);
        status_.ServerMsg = VisibleText(status_.ServerMsg);
        status_.LastContact = VisibleText(status_.LastContact);
        status_.LogErr = VisibleText(status_.LogErr);
        status_.LogContest = VisibleText(status_.LogContest);
        status_.Pending = static_cast<std::int64_t>(queue_->Len());
        status_.Held = static_cast<std::int64_t>(queue_->Held());
        copy = status_;
    }
    if (onChange_) onChange_(copy);
}

void Agent::log(std::string message) {
    if (!onLog_) return;
    {
        std::lock_guard lock(mu);
        hideKey(message, cfg_.APIKey);
    }
    onLog_(LocalClock(std::chrono::system_clock::now()) + "  " + VisibleText(message));
}

// Logged as well, so tessaly-agentd and agent.log keep what the desktop
// shows as a notification.
void Agent::tell(const Notice& notice) {
    Notice shown = notice;
    {
        std::lock_guard lock(mu);
        hideKey(shown.Text, cfg_.APIKey);
    }
    shown.Text = VisibleText(shown.Text);
    log(shown.Ended ? shown.Text : "AVISO: " + shown.Text);
    if (options_.OnNotice) options_.OnNotice(shown);
}

Intake::Listening Agent::listening() const {
    std::lock_guard lock(mu);
    return {.Port = cfg_.UDPPort, .AcceptFrom = cfg_.AcceptFrom};
}

void Agent::Wake(WakeReason reason) {
    sender_.wake(reason);
}

void Agent::RecoverNow() {
    catchUp_.wake(true);
}

void Agent::HandlePacket(std::string_view text) {
    intake_.handlePacket(text);
}

void Agent::HandlePackets(std::vector<Datagram>& batch) {
    intake_.handlePackets(batch);
}

Client Agent::clientFor(tessaly::Config cfg, std::function<void(const AnswerTimes&)> onAnswer) const {
    return NewClient(std::move(cfg), Version,
                     ClientOptions{.Timeout = options_.RequestTimeout,
                                   .Canceller = canceller_,
                                   .CAFile = options_.CAFile,
                                   .OnAnswer = std::move(onAnswer)});
}

std::optional<Client> Agent::connect() {
    tessaly::Config cfg = Config();
    if (!Ready(cfg)) return std::nullopt;
    return clientFor(std::move(cfg), [this](const AnswerTimes& t) { noteServerClock(t); });
}

// This PC's clock against the Date of the server's answers: N1MM stamps
// the contacts with it. The Date is whole seconds, taken at some moment of
// the exchange; only what lies beyond both ends counts.
void Agent::noteServerClock(const AnswerTimes& t) {
    using namespace std::chrono;
    constexpr auto allowed = minutes(2);
    if (!t.ServerDate) return;
    const TimePoint serverEarliest = *t.ServerDate;
    const TimePoint serverLatest = *t.ServerDate + seconds(1);
    std::int64_t offset = 0;
    if (t.SentAt - serverLatest > allowed || serverEarliest - t.AnsweredAt > allowed) {
        const TimePoint local = t.SentAt + (t.AnsweredAt - t.SentAt) / 2;
        offset = round<seconds>(local - (serverEarliest + milliseconds(500))).count();
    }
    bool changed = false;
    {
        std::lock_guard lock(mu);
        changed = status_.ClockOffset != offset;
    }
    if (changed) update([&](tessaly::Status& s) { s.ClockOffset = offset; });
    if (offset == 0) {
        problems_.end(Problem::ClockOff, {});
        return;
    }
    problems_.begin(Problem::ClockOff,
                    fmt::format("O relógio deste PC está {} {} em relação ao servidor, e o N1MM registra os contatos "
                                "com ele: acerte o relógio do Windows (Configurações > Hora e idioma > Sincronizar "
                                "agora).",
                                DurationText(seconds(offset)), offset > 0 ? "adiantado" : "atrasado"));
}

Result<void> Agent::Start() {
    const std::string rejectedUnread = rejected_->Count() ? std::string() : rejected_->ReadError();
    // Open while a long backlog is read: a contact that comes first has
    // the queue read it (what follows waits in the intake's hand-off), so
    // it goes behind the backlog.
    intake_.listen([this] { return listening(); });
    // Counted by the read itself, before the sender can drop anything.
    const auto pending = queue_->Load();
    if (!pending) {
        // What came meanwhile is held, and said by the intake as a failed
        // write; closing hands over all that was read.
        intake_.close();
        logf("ERRO: {}", pending.error().Text());
        update([](tessaly::Status& s) { s.Listening = false; });
        return std::unexpected(pending.error());
    }
    // Said before the threads start, so no line of theirs (a batch already
    // sent) comes before what they were about to do.
    if (*pending > 0) logf("{} contato(s) pendentes da última execução serão enviados", *pending);
    update([](tessaly::Status&) {});
    // Before the sender can drop any of them.
    if (forwarding_.recordQueued() > 0) forwarding_.commit();
#ifdef __GLIBC__
    // A long backlog's read and its record leave tens of MiB freed in the
    // allocator, which glibc keeps: given back, a weekend's agent stays small.
    malloc_trim(0);
#endif
    // Never taken for empty: appends still go to its end, and nothing is
    // put back from it until it can be read whole.
    if (!rejectedUnread.empty()) logf("ERRO: não foi possível ler os contatos recusados: {}", rejectedUnread);
    if (SendsKeyInClearText(Config().Server)) warnClearText();
    sender_.start();
    keeper_.start();
    catchUp_.start();
    return {};
}

void Agent::Stop() {
    sender_.stop();
    intake_.close();
    catchUp_.stop();
    keeper_.stop();
    forwarding_.commit();
}

Result<void> Agent::ApplyConfig(tessaly::Config cfg) {
    Normalize(cfg);
    if (auto r = Validate(cfg); !r) return r;
    if (auto r = SaveConfig(cfg, options_.DataDir); !r) {
        return std::unexpected(Error::Wrap("não foi possível salvar: ", r.error()));
    }
    const bool clearText = SendsKeyInClearText(cfg.Server);
    bool restart = false;
    bool otherLog = false;
    {
        std::lock_guard lock(mu);
        restart = cfg_.UDPPort != cfg.UDPPort || cfg_.AcceptFrom != cfg.AcceptFrom || !status_.Listening;
        otherLog = cfg_.N1MMLog != cfg.N1MMLog;
        cfg_ = std::move(cfg);
    }
    if (restart) intake_.listen([this] { return listening(); });
    catchUp_.wake(otherLog);
    if (clearText) warnClearText();
    Wake(WakeReason::Operator);
    return {};
}

// Plain http stays allowed, for local and test servers; anywhere else the
// operator should know, when the settings are loaded and at every save.
void Agent::warnClearText() {
    logf("AVISO: servidor sem HTTPS; a chave de API trafega sem criptografia");
}

void Agent::RefreshServer() {
    if (auto client = connect()) (void)sender_.ping(*client);
}

Result<ServerConfig> Agent::TestConnection(tessaly::Config cfg) {
    Normalize(cfg);
    if (auto r = Validate(cfg); !r) return std::unexpected(r.error());
    return clientFor(std::move(cfg)).Ping();
}

Result<ServerConfig> Agent::SetVisibility(const std::string& value) {
    auto answer = clientFor(Config()).SetVisibility(value);
    if (!answer) return answer;
    auto record = std::make_shared<const ServerConfig>(*answer);
    update([&](tessaly::Status& s) { s.Server = record; });
    logf("Visibilidade do mapa alterada para: {}", value);
    return answer;
}

Result<ServerConfig> Agent::SendPosition() {
    const tessaly::Config cfg = Config();
    auto answer = clientFor(cfg).SetPosition(cfg.Grid, cfg.Lat, cfg.Lon);
    if (!answer) return answer;
    auto record = std::make_shared<const ServerConfig>(*answer);
    update([&](tessaly::Status& s) { s.Server = record; });
    logf("Posição da estação atualizada no servidor (grid {})", answer->Grid.value_or(""));
    return answer;
}

Result<std::size_t> Agent::ResendRejected() {
    // All or nothing: queued only once on disk, and out of rejected.jsonl
    // from then on, so a second click never sends them twice.
    auto moved = rejected_->TakeBack([this](std::vector<Item> items) { return queue_->PutBack(std::move(items)); });
    const auto rejected = RejectedShown(*rejected_);
    update([&](tessaly::Status& s) { s.Rejected = rejected; });
    if (!moved || *moved == 0) return moved;
    logf("{} contato(s) recusado(s) de volta à fila para reenvio", *moved);
    if (const auto why = rejected_->CutError(); !why.empty()) {
        logf("ERRO: não foi possível tirá-los de {}: {} — não contam mais lá; nova tentativa em instantes",
             PathText(rejected_->Path()), why);
    }
    Wake(WakeReason::Operator);
    return moved;
}

std::size_t Agent::SaveHeld(std::chrono::milliseconds patience) {
    return keeper_.saveHeld(patience);
}

}  // namespace tessaly
