#include <system_error>

#include "agent/agent.h"
#include "agent/udp_listener.h"
#include "base/files.h"

namespace tessaly {

void Agent::Start() {
    // Counted before the sender can drop anything or the listener add to it.
    const auto pending = queue_->Len();
    const std::string rejectedUnread = rejected_->Count() ? std::string() : rejected_->ReadError();
    restartListener();
    {
        std::lock_guard life(lifeMu_);
        if (!sender_.joinable()) {
            try {
                sender_ = std::thread([this] { senderLoop(); });
            } catch (const std::system_error& e) {
                logf("ERRO: não foi possível iniciar o envio: {}", e.what());
            }
        }
        startKeeper();
    }
    if (pending > 0) logf("{} contato(s) pendentes da última execução serão enviados", pending);
    // Never taken for empty: appends still go to its end, and nothing is
    // put back from it until it can be read whole.
    if (!rejectedUnread.empty()) logf("ERRO: não foi possível ler os contatos recusados: {}", rejectedUnread);
    if (sendsKeyInClearText(Config().Server)) warnClearText();
}

void Agent::Stop() {
    std::lock_guard life(lifeMu_);
    {
        std::lock_guard lock(sigMu_);
        stopped_ = true;
    }
    sigCv_.notify_all();
    // The sender only sees stop while waiting; abort what it may be sending.
    canceller_->cancel();
    if (sender_.joinable()) sender_.join();
    std::unique_ptr<UdpListener> old;
    {
        std::lock_guard lock(mu);
        old = std::move(conn_);
    }
    old.reset();
    stopKeeper();
}

Result<void> Agent::ApplyConfig(tessaly::Config cfg) {
    Normalize(cfg);
    if (auto r = Validate(cfg); !r) return r;
    if (auto r = SaveConfig(cfg, options_.dataDir); !r) {
        return std::unexpected(Error::wrap("não foi possível salvar: ", r.error()));
    }
    const bool clearText = sendsKeyInClearText(cfg.Server);
    bool restart = false;
    {
        std::lock_guard lock(mu);
        restart = cfg_.UDPPort != cfg.UDPPort || !status_.Listening;
        cfg_ = std::move(cfg);
    }
    if (restart) restartListener();
    if (clearText) warnClearText();
    Wake(WakeReason::Operator);
    return {};
}

// Plain http stays allowed, for local and test servers; anywhere else the
// operator should know, when the settings are loaded and at every save.
void Agent::warnClearText() { logf("AVISO: servidor sem HTTPS; a chave de API trafega sem criptografia"); }

void Agent::RefreshServer() {
    if (Ready(Config())) (void)ping();
}

Result<ServerConfig> Agent::TestConnection(tessaly::Config cfg) {
    Normalize(cfg);
    if (auto r = Validate(cfg); !r) return std::unexpected(r.error());
    return clientFor(std::move(cfg)).Ping();
}

Result<ServerConfig> Agent::SetVisibility(const std::string& value) {
    auto answer = client().SetVisibility(value);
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

}  // namespace tessaly

namespace tessaly {

Result<std::size_t> Agent::ResendRejected() {
    // All or nothing: queued only once on disk, and out of rejected.jsonl
    // from then on, so a second click never sends them twice.
    auto moved = rejected_->TakeBack([this](std::vector<Item> items) { return queue_->PutBack(std::move(items)); });
    const auto rejected = rejectedCount();
    update([&](tessaly::Status& s) { s.Rejected = rejected; });
    if (!moved || *moved == 0) return moved;
    logf("{} contato(s) recusado(s) de volta à fila para reenvio", *moved);
    if (const auto why = rejected_->CutError(); !why.empty()) {
        logf("ERRO: não foi possível tirá-los de {}: {} — não contam mais lá; nova tentativa em instantes",
             pathText(rejected_->path()), why);
    }
    Wake(WakeReason::Operator);
    return moved;
}

}  // namespace tessaly
