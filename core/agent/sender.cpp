#include "agent/sender.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "agent/report.h"
#include "api/answers.h"
#include "api/failure_text.h"
#include "base/files.h"
#include "base/time_text.h"
#include "queue/queue.h"

namespace tessaly {
namespace {

// The server's counts are outside input: two huge ones must not overflow.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (b > 0 && a > Limits::max() - b) return Limits::max();
    if (b < 0 && a < Limits::min() - b) return Limits::min();
    return a + b;
}

}  // namespace

Sender::Sender(Queue& queue, RejectedFile& rejected, Report& report, Connect connect,
               std::shared_ptr<Canceller> canceller, Options options)
    : queue_(queue),
      rejected_(rejected),
      report_(report),
      connect_(std::move(connect)),
      canceller_(std::move(canceller)),
      options_(std::move(options)) {}

Sender::~Sender() {
    stop();
}

void Sender::start() {
    if (auto r = thread_.Start([this] { loop(); }); !r) {
        report_.logf("ERRO: não foi possível iniciar o envio: {}", r.error().Text());
    }
}

void Sender::stop() {
    // The thread only sees stop while waiting; abort what it may be sending.
    thread_.Stop([this] { canceller_->Cancel(); });
}

void Sender::wake(WakeReason reason) {
    thread_.Wake([&] { (reason == WakeReason::Operator ? operatorWakePending_ : wakePending_) = true; });
}

WaitEnd Sender::wait(std::chrono::milliseconds d, bool contactWakes) {
    if (options_.OnWait) options_.OnWait(d);
    using Clock = OwnedThread::Clock;
    const auto deadline = Clock::now() + d;
    const auto woken = [&] { return operatorWakePending_ || (contactWakes && wakePending_); };
    for (;;) {
        const auto due = report_.problems().check();
        const auto until = due ? std::min(deadline, *due) : deadline;
        if (!thread_.WaitUntil(until, woken)) return WaitEnd::Stop;
        if (Clock::now() >= deadline || thread_.Locked(woken)) break;
    }
    return thread_.Locked([&] {
        const bool byOperator = operatorWakePending_;
        const bool byContact = contactWakes && wakePending_;
        // The pass that follows takes whatever was queued meanwhile.
        operatorWakePending_ = false;
        wakePending_ = false;
        if (byOperator) return WaitEnd::Operator;
        return byContact ? WaitEnd::Contact : WaitEnd::Elapsed;
    });
}

void Sender::loop() {
    RetryPolicy policy(options_.Times, options_.Random);
    for (;;) {
        std::chrono::milliseconds wait = policy.quiet();
        try {
            if (!rejected_.Count()) recountRejected();
            if (rejected_.Untidy()) (void)rejected_.Tidy();
            auto client = connect_();
            if (!client) {
                report_.update([](Status& s) {
                    s.Connected = false;
                    s.ServerMsg = "Configure o agente";
                });
            } else if (queue_.Len() > 0) {
                const auto r = sendBatch(*client);
                wait = r ? policy.succeeded(queue_.Len() == 0) : policy.failed(RetryPolicy::keyRefusal(r.error()));
            } else if (policy.pingDue()) {
                const auto r = ping(*client);
                wait = r ? policy.succeeded() : policy.failed(RetryPolicy::keyRefusal(r.error()));
            }
        } catch (const std::exception& e) {
            // Out of memory or a throwing observer: the weekend goes on. What
            // the server settled stays settled (setAside_, settledThrough_);
            // the rest of a split starts again from the front of the queue.
            pieces_.clear();
            wait = policy.failed();
            report_.logf("ERRO: {}", e.what());
        }
        if (wait.count() > 0) {
            const WaitEnd end = this->wait(wait, policy.contactMayWake());
            if (end == WaitEnd::Stop) return;
            policy.woke(end);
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
Result<void> Sender::sendBatch(Client& client) {
    if (settledThrough_ || (pieces_.empty() && !setAside_.empty())) {
        if (!setAside_.empty()) {
            if (auto kept = keepSetAside(); !kept) return kept;
        }
        dropSettled();
        return {};
    }
    const std::size_t k = setAside_.size();
    const bool splitting = !pieces_.empty();
    const std::size_t want = splitting ? pieces_.front() : RetryPolicy::BatchSize;
    auto peeked = queue_.Peek(k + want);
    if (!peeked) {
        // Once until a read succeeds, not at every wait.
        if (!std::exchange(peekFailing_, true)) report_.logf("ERRO: {}", peeked.error().Text());
        return std::unexpected(peeked.error());
    }
    peekFailing_ = false;
    auto& batch = *peeked;
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(std::min(k, batch.size())));
    const auto n = batch.size();
    if (n == 0) {  // nothing left of the split: settle what was set aside
        pieces_.clear();
        return {};
    }
    if (splitting) pieces_.front() = n;
    const auto len = queue_.Len();
    const auto behind = static_cast<std::int64_t>(len > k + n ? len - k - n : 0);

    auto answer = client.SendPackets(batch, behind);
    if (!answer) {
        const Error& err = answer.error();
        const int status = RetryPolicy::refusal(err);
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
        const std::string& detail = err.API()->Msg;
        if (!setAside_.empty() && (setAside_.back().Status != status || setAside_.back().Detail != detail)) {
            if (auto kept = keepSetAside(); !kept) {
                pieces_.push_front(1);  // tried again once they are kept
                return kept;
            }
            dropSettled();
        }
        setAside_.push_back(RejectedItem{std::move(batch.front()), NowUTC(), status, detail});
        if (!pieces_.empty()) return {};
        if (auto kept = keepSetAside(); !kept) return kept;
        dropSettled();
        return {};
    }

    if (splitting) pieces_.pop_front();
    settledThrough_ = batch.back();
    const auto sentAt = NowUTC();
    const auto sent = [&](Status& s) {
        s.Connected = true;
        s.ServerMsg = "Conectado";
        s.Sent += static_cast<std::int64_t>(n);
        s.LastSentAt = sentAt;
    };
    // What was set aside before it stands in front of it in the queue, so
    // it is kept first; the drop through this batch's last settles both.
    const std::string back = fmt::format("Os contatos voltaram a chegar ao mapa: {} enviado(s) da fila.", n);
    if (!setAside_.empty()) {
        if (auto kept = keepSetAside(); !kept) {
            report_.update(sent);
            report_.problems().serverAnswered(back);  // the server took them all the same
            return kept;
        }
    }
    dropSettled(sent);
    report_.logf("Enviados {} pacote(s): {} salvos, {} excluídos, {} ignorados", answer->Received, answer->Saved,
                 answer->Deleted, saturatingSum(answer->Ignored, answer->Invalid));
    report_.problems().serverAnswered(back);
    return {};
}

// Flushed to rejected.jsonl before they may leave queue.jsonl: a crash in
// between sets them aside twice, never loses them. Once they are in the
// file, they are settled before anything is said that could throw.
Result<void> Sender::keepSetAside() {
    const std::size_t k = setAside_.size();
    if (auto r = rejected_.Append(setAside_); !r) {
        if (!keepFailing_) {
            keepFailing_ = true;
            report_.logf(
                "ERRO: não foi possível guardar {} contato(s) recusado(s): {} — continuam na fila, nova tentativa "
                "em instantes",
                k, r.error().Text());
        }
        return r;
    }
    // An accepted part behind them, if any, is settled through already.
    if (!settledThrough_) settledThrough_ = std::move(setAside_.back().Message);
    const std::string detail = std::move(setAside_.front().Detail);
    setAside_.clear();
    keepFailing_ = false;
    report_.logf("ERRO: servidor rejeitou {} pacote(s): {} — descartados", k, detail);
    report_.logf("{} contato(s) recusado(s) guardados em {}; reenvie-os pela aba Status quando o servidor os aceitar",
                 k, PathText(rejected_.Path()));
    return {};
}

void Sender::dropSettled(const std::function<void(Status&)>& change) {
    if (settledThrough_) {
        auto r = queue_.Drop(*settledThrough_);
        settledThrough_.reset();
        if (!r) report_.logf("ERRO ao atualizar a fila: {}", r.error().Text());
    }
    const auto rejected = RejectedShown(rejected_);
    report_.update([&](Status& s) {
        s.Rejected = rejected;
        if (change) change(s);
    });
}

void Sender::recountRejected() {
    if (!rejected_.Recount()) return;
    const auto rejected = RejectedShown(rejected_);
    report_.update([&](Status& s) { s.Rejected = rejected; });
}

Result<void> Sender::ping(Client& client) {
    auto answer = client.Ping();
    if (!answer) {
        setError(answer.error());
        return std::unexpected(answer.error());
    }
    auto record = std::make_shared<const ServerConfig>(std::move(*answer));
    report_.update([&](Status& s) {
        s.Connected = true;
        s.ServerMsg = "Conectado";
        s.Server = record;
    });
    report_.problems().serverAnswered("Os contatos voltaram a chegar ao mapa.");
    return {};
}

void Sender::setError(const Error& err) {
    // A request aborted by Stop says nothing about the server.
    if (canceller_->Cancelled()) return;
    const APIError* api = err.API();
    const std::string reason = ServerReason(err);
    const std::string cause = FailureCause(err, options_.RequestTimeout);
    bool changed = false;
    report_.update([&](Status& s) {
        changed = s.Connected || s.ServerMsg != reason;
        s.Connected = false;
        s.ServerMsg = reason;
    });
    if (changed) {
        // The library's own words only after ours, and the status once.
        if (api != nullptr && api->FromServer) {
            report_.logf("ERRO: {} ({})", reason, err.Text());
        } else if (api != nullptr) {
            const std::string_view phrase = ReasonPhrase(api->Status);
            if (phrase.empty()) {
                report_.logf("ERRO: {}", reason);
            } else {
                report_.logf("ERRO: {} ({})", reason, phrase);
            }
        } else {
            report_.logf("ERRO: {} ({}: {})", reason, cause, err.Text());
        }
    }
    if (RetryPolicy::keyRefusal(err)) {
        report_.problems().keyRefused(
            "O servidor recusou a chave de API: os contatos ficam na fila. Gere uma nova chave no site do mapa "
            "(Config) e cole em Configuração.");
        return;
    }
    report_.problems().serverFailed(
        [cause, since = DurationText(std::chrono::ceil<std::chrono::seconds>(options_.FailingFor))] {
            return fmt::format(
                "Os contatos não chegam ao mapa há {}: {}. Eles ficam na fila e seguem sozinhos quando o "
                "servidor voltar.",
                since, cause);
        });
}

}  // namespace tessaly
