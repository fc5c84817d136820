#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "agent/agent.h"
#include "base/files.h"

namespace tessaly {
namespace {

constexpr std::size_t batchSize = 100;

// The status of an answer that refuses the contacts themselves (400, 413,
// 422), or 0 for any other failure.
int refusal(const Error& err) {
    const APIError* api = err.api();
    if (api == nullptr || (api->Status != 400 && api->Status != 413 && api->Status != 422)) return 0;
    return api->Status;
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
    RetryPacing pacing(options_.backoffInitial, options_.backoffMax, options_.random);
    std::optional<Clock::time_point> lastContactAt;  // never: longer ago than any interval

    auto afterAttempt = [&](const Result<void>& r, bool drained) {
        if (!r) return pacing.failed();
        lastContactAt = Clock::now();
        pacing.succeeded();
        return drained ? quiet : std::chrono::milliseconds(0);
    };

    for (;;) {
        std::chrono::milliseconds wait = quiet;
        try {
            if (!rejected_->Count()) recountRejected();
            if (rejected_->Untidy()) (void)rejected_->Tidy();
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
            // Out of memory or a throwing observer: the weekend goes on. What
            // the server settled stays settled (setAside_, settledThrough_);
            // the rest of a split starts again from the front of the queue.
            pieces_.clear();
            wait = afterAttempt(std::unexpected(Error(e.what())), true);
            logf("ERRO: {}", e.what());
        }
        if (wait.count() > 0) {
            const WaitEnd end = this->wait(wait, pacing.contactMayWake());
            if (end == WaitEnd::Stop) return;
            pacing.woke(end);
        }
    }
}

// A batch the server refuses is split in halves, each tried at once, and
// refused halves again, oldest first, so a 413 from a body limit or one
// malformed contact costs no good contact; only a contact refused on its
// own is set aside. A refused batch of n so costs at most 2n-1 requests,
// and nothing newer goes out before all of it is settled.
//
// The front of the queue is setAside_, then what the server accepted
// through settledThrough_, then the parts in pieces_, then the rest. An
// accepted part is never sent again: it waits until the contacts set aside
// in front of it are in rejected.jsonl, and then leaves the queue with them.
Result<void> Agent::sendBatch() {
    if (settledThrough_ || (pieces_.empty() && !setAside_.empty())) {
        if (!setAside_.empty()) {
            if (auto kept = keepSetAside(); !kept) return kept;
        }
        dropSettled();
        return {};
    }
    const std::size_t k = setAside_.size();
    const bool splitting = !pieces_.empty();
    const std::size_t want = splitting ? pieces_.front() : batchSize;
    auto batch = queue_->Peek(k + want);
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(std::min(k, batch.size())));
    const auto n = batch.size();
    if (n == 0) {  // nothing left of the split: settle what was set aside
        pieces_.clear();
        return {};
    }
    if (splitting) pieces_.front() = n;
    const auto len = queue_->Len();
    const auto behind = static_cast<std::int64_t>(len > k + n ? len - k - n : 0);

    auto answer = client().SendPackets(batch, behind);
    if (!answer) {
        const Error& err = answer.error();
        const int status = refusal(err);
        if (status == 0) {
            setError(err);
            return std::unexpected(err);
        }
        if (splitting) pieces_.pop_front();
        if (n > 1) {
            pieces_.push_front(n - n / 2);
            pieces_.push_front(n / 2);
            return {};
        }
        // One log line per reason: a group with another is kept first.
        const std::string& detail = err.api()->Msg;
        if (!setAside_.empty() && (setAside_.back().status != status || setAside_.back().detail != detail)) {
            if (auto kept = keepSetAside(); !kept) {
                pieces_.push_front(1);  // tried again once they are kept
                return kept;
            }
            dropSettled();
        }
        setAside_.push_back(RejectedItem{std::move(batch.front()), nowUtc(), status, detail});
        if (!pieces_.empty()) return {};
        if (auto kept = keepSetAside(); !kept) return kept;
        dropSettled();
        return {};
    }

    if (splitting) pieces_.pop_front();
    settledThrough_ = batch.back();
    const auto sentAt = nowUtc();
    const auto sent = [&](tessaly::Status& s) {
        s.Connected = true;
        s.ServerMsg = "Conectado";
        s.Sent += static_cast<std::int64_t>(n);
        s.LastSentAt = sentAt;
    };
    // What was set aside before it stands in front of it in the queue, so
    // it is kept first; the drop through this batch's last settles both.
    if (!setAside_.empty()) {
        if (auto kept = keepSetAside(); !kept) {
            update(sent);
            return kept;
        }
    }
    dropSettled(sent);
    logf("Enviados {} pacote(s): {} salvos, {} excluídos, {} ignorados", answer->Received, answer->Saved,
         answer->Deleted, saturatingSum(answer->Ignored, answer->Invalid));
    return {};
}

// Flushed to rejected.jsonl before they may leave queue.jsonl: a crash in
// between sets them aside twice, never loses them. Once they are in the
// file, they are settled before anything is said that could throw.
Result<void> Agent::keepSetAside() {
    const std::size_t k = setAside_.size();
    if (auto r = rejected_->Append(setAside_); !r) {
        if (!keepFailing_) {
            keepFailing_ = true;
            logf("ERRO: não foi possível guardar {} contato(s) recusado(s): {} — continuam na fila, nova tentativa "
                 "em instantes",
                 k, r.error().text());
        }
        return r;
    }
    // An accepted part behind them, if any, is settled through already.
    if (!settledThrough_) settledThrough_ = std::move(setAside_.back().item);
    const std::string detail = std::move(setAside_.front().detail);
    setAside_.clear();
    keepFailing_ = false;
    logf("ERRO: servidor rejeitou {} pacote(s): {} — descartados", k, detail);
    logf("{} contato(s) recusado(s) guardados em {}; reenvie-os pela aba Status quando o servidor os aceitar", k,
         pathText(rejected_->path()));
    return {};
}

void Agent::dropSettled(const std::function<void(tessaly::Status&)>& change) {
    if (settledThrough_) {
        auto r = queue_->Drop(*settledThrough_);
        settledThrough_.reset();
        if (!r) logf("ERRO ao atualizar a fila: {}", r.error().text());
    }
    const auto rejected = rejectedCount();
    update([&](tessaly::Status& s) {
        s.Rejected = rejected;
        if (change) change(s);
    });
}

void Agent::recountRejected() {
    if (!rejected_->Recount()) return;
    const auto rejected = rejectedCount();
    update([&](tessaly::Status& s) { s.Rejected = rejected; });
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
