#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "agent/agent.h"

namespace tessaly {
namespace {

constexpr std::size_t batchSize = 100;

bool rejectsBatch(const Error& err) {
    const APIError* api = err.api();
    return api != nullptr && (api->Status == 400 || api->Status == 413 || api->Status == 422);
}

// The server's counts are outside input: two huge ones must not overflow.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (b > 0 && a > Limits::max() - b) return Limits::max();
    if (b < 0 && a < Limits::min() - b) return Limits::min();
    return a + b;
}

}  // namespace

void Agent::senderLoop() {
    using Clock = std::chrono::steady_clock;
    const auto quiet = options_.quietInterval;
    auto backoff = options_.backoffInitial;
    std::optional<Clock::time_point> lastContactAt;  // never: longer ago than any interval

    auto afterAttempt = [&](const Result<void>& r, bool drained) {
        if (!r) {
            const auto wait = backoff;
            backoff = std::min(backoff * 2, options_.backoffMax);
            return wait;
        }
        lastContactAt = Clock::now();
        backoff = options_.backoffInitial;
        return drained ? quiet : std::chrono::milliseconds(0);
    };

    for (;;) {
        std::chrono::milliseconds wait = quiet;
        try {
            const tessaly::Config cfg = Config();
            if (!Ready(cfg)) {
                update([](tessaly::Status& s) {
                    s.Connected = false;
                    s.ServerMsg = "Configure o agente";
                });
            } else if (queue_->Len() > 0) {
                const auto r = sendBatch();
                wait = afterAttempt(r, queue_->Len() == 0);
            } else if (!lastContactAt || Clock::now() - *lastContactAt >= quiet) {
                wait = afterAttempt(ping(), true);
            }
        } catch (const std::exception& e) {
            // Out of memory or a throwing observer: the weekend goes on.
            wait = afterAttempt(std::unexpected(Error(e.what())), true);
            logf("ERRO: {}", e.what());
        }
        if (wait.count() > 0 && !this->wait(wait)) return;
    }
}

Result<void> Agent::sendBatch() {
    const auto batch = queue_->Peek(batchSize);
    const auto n = batch.size();
    const auto behind = static_cast<std::int64_t>(queue_->Len() - n);

    auto answer = client().SendPackets(batch, behind);
    if (!answer) {
        const Error& err = answer.error();
        if (rejectsBatch(err)) {
            logf("ERRO: servidor rejeitou {} pacote(s): {} — descartados", n, err.api()->Msg);
            (void)queue_->Drop(batch.back());
            update([](tessaly::Status&) {});
            return {};
        }
        setError(err);
        return std::unexpected(err);
    }
    if (auto r = queue_->Drop(batch.back()); !r) logf("ERRO ao atualizar a fila: {}", r.error().text());
    const auto sentAt = nowUtc();
    update([&](tessaly::Status& s) {
        s.Connected = true;
        s.ServerMsg = "Conectado";
        s.Sent += static_cast<std::int64_t>(n);
        s.LastSentAt = sentAt;
    });
    logf("Enviados {} pacote(s): {} salvos, {} excluídos, {} ignorados", answer->Received, answer->Saved,
         answer->Deleted, saturatingSum(answer->Ignored, answer->Invalid));
    return {};
}

Result<void> Agent::ping() {
    auto answer = client().Ping();
    if (!answer) {
        setError(answer.error());
        return std::unexpected(answer.error());
    }
    auto record = std::make_shared<const ServerConfig>(std::move(*answer));
    update([&](tessaly::Status& s) {
        s.Connected = true;
        s.ServerMsg = "Conectado";
        s.Server = record;
    });
    return {};
}

void Agent::setError(const Error& err) {
    // A request aborted by Stop says nothing about the server.
    if (canceller_->cancelled()) return;
    const APIError* api = err.api();
    const std::string reason = api ? api->Msg : "Sem conexão com o servidor";
    bool changed = false;
    update([&](tessaly::Status& s) {
        changed = s.Connected || s.ServerMsg != reason;
        s.Connected = false;
        s.ServerMsg = reason;
    });
    if (changed) logf("ERRO: {} ({})", reason, err.text());
}

}  // namespace tessaly
