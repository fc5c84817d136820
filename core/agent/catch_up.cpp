#include "agent/catch_up.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent/forwarding.h"
#include "agent/report.h"
#include "agent/status.h"
#include "base/files.h"
#include "n1mm/broadcast.h"
#include "n1mm/contact_identity.h"
#include "n1mm/contact_message.h"
#include "n1mm/log_reader.h"

namespace tessaly {
namespace {

// Rows per query: each query is a read transaction, and N1MM's commits
// wait for none.
constexpr std::size_t chunkRows = 500;
// Contacts per write to the queue, as the intake groups them.
constexpr std::size_t contactsPerWrite = 1000;

// What the identifying columns of a row hold, to notice the row replaced.
std::string rowKey(const LogRow& row) {
    std::string key;
    for (const LogColumn c : IdentifyingColumns) {
        key += row[c].Text;
        // The separator keeps neighbouring columns apart: "AB" then "C" would otherwise give the
        // same key as "A" then "BC".
        key += '\x1f';
    }
    return key;
}

}  // namespace

// What the passes know of the log between them.
struct CatchUp::State {
    std::string path;
    bool known = false;   // a pass read it whole since it was set
    bool recent = false;  // and found a recent contest
    std::int64_t contest = 0;
    LogExtent extent;
    std::int64_t lastRow = 0;  // the contest's highest rowid read
    std::string lastRowKey;    // and what that row was, to notice it replaced
    // Rows left to their broadcast, by rowid: what each was, when a pass
    // first saw it, and when it comes of age.
    struct Young {
        std::int64_t row = 0;
        std::string key;
        TimePoint seen;
        TimePoint due;
        bool broadcast = false;  // first seen while its broadcast should have come
    };
    std::vector<Young> young;
    std::int64_t unreadable = 0;        // the contest's rows that cannot be a contact
    std::vector<std::string> stations;  // whose rows were taken, sorted
    // The last pass read all it had to: young rows it could not read stay
    // for the ordinary rhythm, not for a pass at once.
    bool ended = false;
    std::uint64_t opening = 0;  // of the port, at the last pass
    std::int64_t maxRowID = 0;  // of the whole log, at the last pass
    bool sawOpening = false;    // a pass has run since that opening
};

CatchUp::CatchUp(Forwarding& forwarding, Report& report, std::function<std::string()> logPath,
                 std::function<void()> onQueued, std::string computerName, CatchUpTimes times,
                 std::function<PortOpening()> port)
    : forwarding_(forwarding),
      report_(report),
      logPath_(std::move(logPath)),
      onQueued_(std::move(onQueued)),
      computer_(StationKey(computerName)),
      times_(std::move(times)),
      port_(std::move(port)),
      state_(std::make_unique<State>()) {
    if (!times_.Now) times_.Now = NowUTC;
}

CatchUp::~CatchUp() {
    stop();
}

void CatchUp::start() {
    thread_.Wake([this] { due_ = true; });
    if (auto r = thread_.Start([this] { loop(); }); !r) {
        report_.logf("ERRO: não foi possível iniciar a leitura do log do N1MM: {}", r.error().Text());
    }
}

void CatchUp::stop() {
    thread_.Stop();
}

void CatchUp::wake(bool full) {
    thread_.Wake([&] {
        due_ = true;
        dueFull_ = dueFull_ || full;
    });
}

void CatchUp::loop() {
    std::chrono::milliseconds wait = times_.Every;
    while (thread_.WaitFor(wait, [this] { return due_; })) {
        const bool full = thread_.Locked([this] {
            due_ = false;
            return std::exchange(dueFull_, false);
        });
        try {
            (void)run(full);
        } catch (const std::exception& e) {  // out of memory: the next pass tries again
            report_.logf("ERRO: log do N1MM: {}", e.what());
        }
        wait = untilNextPass();
    }
}

std::chrono::milliseconds CatchUp::untilNextPass() const {
    if (!state_->ended || state_->young.empty()) return times_.Every;
    const TimePoint due = std::ranges::min_element(state_->young, {}, &State::Young::due)->due;
    // Rounded up, so the pass that follows finds the row of age.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - times_.Now());
    return std::clamp(left, std::chrono::milliseconds::zero(), times_.Every);
}

std::int64_t CatchUp::pass(bool full) {
    return run(full);
}

// Leaves State alone, and the contest and counts in the status keep their last values; CatchUpText
// shows the error in their place.
void CatchUp::fail(const std::string& why) {
    report_.update([&](Status& s) {
        s.LogOn = true;
        s.LogChecked = true;
        s.LogErr = why;
    });
}

Result<std::optional<LogNewest>> ContestCatchUpTakes(LogReader& log, TimePoint now, std::chrono::milliseconds recent) {
    auto newest = log.Newest();
    if (!newest) return std::unexpected(newest.error());
    // A row stamped ahead counts as recent: its contest is the current one.
    // Last month's log recovers nothing.
    if (!*newest || (*newest)->At < now - recent) return std::nullopt;
    return *newest;
}

std::string ContestShown(const std::string& name, std::int64_t contestNR) {
    return name.empty() ? "log nº " + std::to_string(contestNR) : name;
}

Result<LogSurvey> SurveyLog(LogReader& log, TimePoint now) {
    LogSurvey survey;
    auto taken = ContestCatchUpTakes(log, now);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return survey;
    const std::int64_t contest = (*taken)->ContestNR;
    auto name = log.ContestName(contest);
    if (!name) return std::unexpected(name.error());
    auto rows = log.CountRows(contest);
    if (!rows) return std::unexpected(rows.error());
    constexpr std::size_t perRead = 500;
    for (std::int64_t after = 0;;) {
        auto read = log.EachRow(contest, after, perRead, LogColumns::Identity, [&](const LogRow& row) {
            if (!ContactTime(row)) ++survey.Unreadable;
            after = row.RowID;
        });
        if (!read) return std::unexpected(read.error());
        if (*read < perRead) break;
    }
    survey.Taken = *taken;
    survey.Contest = ContestShown(*name, contest);
    survey.Rows = *rows;
    return survey;
}

// One pass, in the order of its rules: choose the contest, read what is
// new, decide what is recovered, queue it, record what was seen. Any step
// that cannot read the log ends the pass with nothing kept: one that
// failed saw nothing.
class CatchUp::Pass {
public:
    Pass(CatchUp& owner, bool full)
        : c_(owner),
          st_(*owner.state_),
          record_(owner.forwarding_.record()),
          full_(full),
          now_(owner.times_.Now()),
          port_(owner.port_ ? owner.port_() : PortOpening{}),
          // Rows new since the last pass were logged while the port was
          // open if it has stayed open since before that pass: their
          // broadcast should have come. Without clocks, which N1MM's
          // computer may not keep.
          broadcastDue_(port_.Number != 0 && port_.Number == st_.opening && st_.sawOpening),
          seenBefore_(st_.maxRowID) {}

    Result<std::int64_t> run(const std::string& path) {
        if (auto r = loadRecord(); !r) return std::unexpected(r.error());
        takeStations();
        auto opened = LogReader::Open(PathFromText(path), c_.times_.BusyTimeout);
        if (!opened) return std::unexpected(opened.error());
        LogReader& log = **opened;
        auto extent = log.Extent();
        if (!extent) return std::unexpected(extent.error());
        auto unchanged = unchangedSince(log, *extent);
        if (!unchanged) return std::unexpected(unchanged.error());
        if (*unchanged) {
            endUnchanged(*extent);
            return 0;
        }

        auto chosen = ContestCatchUpTakes(log, now_, c_.times_.Recent);
        if (!chosen) return std::unexpected(chosen.error());
        if (!*chosen) {
            endWithoutContest(*extent);
            return 0;
        }
        contest_ = (*chosen)->ContestNR;
        if (auto r = decideFullRead(log, *extent); !r) return std::unexpected(r.error());
        auto name = log.ContestName(contest_);
        if (!name) return std::unexpected(name.error());

        if (auto r = readNew(log); !r) return std::unexpected(r.error());
        auto found = recoverable(log, *name);
        if (!found) return std::unexpected(found.error());
        // A full pass has just counted them.
        auto count = full_ ? Result<std::int64_t>(scanned_) : log.CountRows(contest_);
        if (!count) return std::unexpected(count.error());
        opened->reset();  // closed before the queue's writes

        const Queued queued = queue(std::move(*found));
        remember(*extent, ContestShown(*name, contest_), *count, queued);
        return queued.recovered;
    }

private:
    struct Queued {
        std::int64_t recovered = 0;
        std::int64_t lost = 0;  // of those, what the port should have brought
    };

    Result<void> loadRecord() {
        if (record_.Loaded()) return {};
        if (auto r = record_.Load(now_); !r) {
            return Fail("não foi possível ler " + PathText(record_.Path()) +
                        ", onde fica o que já foi enviado; "
                        "nada será recuperado até que se possa: " +
                        r.error().Text());
        }
        // Read at last: what the queue held meanwhile counts as forwarded.
        if (c_.forwarding_.recordQueued() > 0) c_.forwarding_.commit();
        return {};
    }

    // Whose rows are taken: this computer's, and those of the computers
    // heard from by UDP lately.
    void takeStations() {
        stations_ = record_.StationsSince(now_ - c_.times_.Recent);
        if (!c_.computer_.empty()) stations_.push_back(c_.computer_);
        std::ranges::sort(stations_);
        stations_.erase(std::unique(stations_.begin(), stations_.end()), stations_.end());
        // A computer newly heard from: its rows, passed over before, count now.
        if (!std::ranges::includes(st_.stations, stations_)) full_ = true;
    }

    // Whether the highest row read last time is still what it was.
    Result<bool> lastRowKept(LogReader& log) const {
        auto last = log.Row(st_.lastRow);
        if (!last) return std::unexpected(last.error());
        return *last && rowKey(**last) == st_.lastRowKey;
    }

    // Unchanged since the last pass, and no young row come of age: the
    // periodic pass ends here.
    Result<bool> unchangedSince(LogReader& log, const LogExtent& extent) const {
        const bool youngDue = std::ranges::any_of(st_.young, [&](const State::Young& y) { return y.due <= now_; });
        if (full_ || !st_.known || extent != st_.extent || youngDue) return false;
        auto kept = lastRowKept(log);
        if (!kept) return kept;
        return st_.lastRow == 0 || *kept;
    }

    // Another contest, or a compacted or replaced log, is read whole.
    Result<void> decideFullRead(LogReader& log, const LogExtent& extent) {
        if (!st_.known || !st_.recent || contest_ != st_.contest || extent.Rows < st_.extent.Rows ||
            extent.MaxRowID < st_.extent.MaxRowID) {
            full_ = true;
        }
        if (full_ || st_.lastRow <= 0) return {};
        auto kept = lastRowKept(log);
        if (!kept) return std::unexpected(kept.error());
        if (!*kept) full_ = true;
        return {};
    }

    // Reads the rows new since the last pass, and again those left for
    // being young, noting which may be recovered.
    Result<void> readNew(LogReader& log) {
        lastRow_ = full_ ? 0 : st_.lastRow;
        lastRowKey_ = full_ ? std::string() : st_.lastRowKey;
        // Counted as read: a pass reads once each row it had not seen, and
        // reads again only rows that could be a contact.
        unreadable_ = full_ ? 0 : st_.unreadable;
        if (!full_) {
            for (const State::Young& y : st_.young) {
                auto row = log.Row(y.row);
                if (!row) return std::unexpected(row.error());
                if (*row && inContest(**row)) consider(**row);
            }
        }
        for (;;) {
            auto read = log.EachRow(contest_, lastRow_, chunkRows, LogColumns::Identity, [&](const LogRow& row) {
                consider(row);
                lastRow_ = row.RowID;
            });
            if (!read) return std::unexpected(read.error());
            scanned_ += static_cast<std::int64_t>(*read);
            if (*read < chunkRows) break;
        }
        if (lastRow_ != st_.lastRow || full_) {
            auto last = log.Row(lastRow_);
            if (!last) return std::unexpected(last.error());
            lastRowKey_ = *last ? rowKey(**last) : std::string();
        }
        return {};
    }

    // Whole, only the rows to recover; each checked again, as N1MM may
    // have changed it meanwhile.
    Result<std::vector<Forwarding::Contact>> recoverable(LogReader& log, const std::string& name) {
        std::ranges::sort(missing_);
        auto whole = log.RowsByID(missing_);
        if (!whole) return std::unexpected(whole.error());
        std::vector<Forwarding::Contact> found;
        for (const LogRow& row : *whole) {
            if (!inContest(row)) continue;
            auto identity = wanted(row);
            if (!identity) continue;
            if (broadcastMissed(row, rowKey(row))) missedBroadcasts_.push_back(*identity);
            std::string xml = ContactInfoFromRow(row, name);
            std::string description = Describe(xml);
            found.push_back(Forwarding::Contact{.Message = Item{std::move(xml), now_},
                                                .What = ContactKind::Info,
                                                .Identity = std::move(*identity),
                                                .Description = std::move(description)});
        }
        return found;
    }

    // Queued as the intake groups them, each group told as written.
    Queued queue(std::vector<Forwarding::Contact> found) {
        Queued out;
        for (std::size_t from = 0; from < found.size(); from += contactsPerWrite) {
            const auto first = found.begin() + static_cast<std::ptrdiff_t>(from);
            const auto last =
                found.begin() + static_cast<std::ptrdiff_t>(std::min(found.size(), from + contactsPerWrite));
            std::vector<Forwarding::Contact> group(std::make_move_iterator(first), std::make_move_iterator(last));
            c_.forwarding_.admit(
                std::move(group), ForwardedVia::Log, c_.onQueued_,
                [&](const Result<void>& written, const std::vector<Forwarding::Contact>& queued,
                    const std::vector<Forwarding::Contact>&) {
                    if (queued.empty()) return;
                    out.recovered += static_cast<std::int64_t>(queued.size());
                    for (const auto& contact : queued) {
                        if (std::ranges::find(missedBroadcasts_, contact.Identity) != missedBroadcasts_.end()) {
                            ++out.lost;
                        }
                    }
                    c_.report_.update([&](Status& s) {
                        s.Received += static_cast<std::int64_t>(queued.size());
                        s.LastContact = queued.back().Description;
                        s.LastContactAt = now_;
                    });
                    for (const auto& contact : queued) {
                        c_.report_.logf("Recuperado do log do N1MM: {}{}", contact.Description,
                                        written ? "  (na fila)" : "");
                    }
                    if (!written) c_.forwarding_.heldFailed(written.error());
                });
        }
        return out;
    }

    // What the next pass starts from, and what the Status tab shows.
    void remember(const LogExtent& extent, const std::string& shown, std::int64_t count, const Queued& queued) {
        st_.known = true;
        st_.recent = true;
        st_.contest = contest_;
        st_.extent = extent;
        st_.lastRow = lastRow_;
        st_.lastRowKey = std::move(lastRowKey_);
        std::ranges::sort(young_, {}, &State::Young::row);
        st_.young = std::move(young_);
        st_.unreadable = unreadable_;
        st_.stations = std::move(stations_);
        sawLog(extent);
        c_.report_.update([&](Status& s) {
            s.BroadcastLost += queued.lost;
            s.LogChecked = true;
            s.LogErr.clear();
            s.LogContest = shown;
            s.LogContacts = count;
            s.LogUnreadable = unreadable_;
            if (queued.recovered > 0) {
                s.LogRecovered = queued.recovered;
                s.LogRecoveredAt = now_;
            }
        });
        if (queued.recovered > 0) {
            c_.report_.logf("{} contato(s) recuperado(s) do log do N1MM ({})", queued.recovered, shown);
        }
        if (queued.lost > 0) {
            c_.report_.problems().begin(
                Problem::BroadcastLost,
                fmt::format("O N1MM registrou {} contato(s) que não chegaram por UDP: em Broadcast "
                            "Data, marque Contacts e envie para 127.0.0.1:{}. Eles foram "
                            "recuperados do log.",
                            queued.lost, port_.Port));
        }
    }

    void endUnchanged(const LogExtent& extent) {
        sawLog(extent);
        c_.report_.update([](Status& s) {
            s.LogChecked = true;
            s.LogErr.clear();
        });
    }

    void endWithoutContest(const LogExtent& extent) {
        st_.known = true;
        st_.recent = false;
        st_.extent = extent;
        st_.lastRow = 0;
        st_.young.clear();
        st_.unreadable = 0;
        st_.stations = std::move(stations_);
        sawLog(extent);
        c_.report_.update([](Status& s) {
            s.LogChecked = true;
            s.LogErr.clear();
            s.LogContest.clear();
            s.LogContacts = 0;
            s.LogUnreadable = 0;
        });
    }

    // Kept only by a pass that read the log.
    void sawLog(const LogExtent& extent) {
        st_.opening = port_.Number;
        st_.sawOpening = port_.Number != 0;
        st_.maxRowID = extent.MaxRowID;
        st_.ended = true;
    }

    [[nodiscard]] bool inContest(const LogRow& row) const {
        return row[LogColumn::ContestNR].Number == static_cast<double>(contest_);
    }

    // When a pass first saw the row, if it was young then.
    [[nodiscard]] const State::Young* youngBefore(const LogRow& row, const std::string& key) const {
        const auto it = std::ranges::lower_bound(st_.young, row.RowID, {}, &State::Young::row);
        return it != st_.young.end() && it->row == row.RowID && it->key == key ? &*it : nullptr;
    }

    // Whether the row's broadcast should have reached the port.
    [[nodiscard]] bool broadcastMissed(const LogRow& row, const std::string& key) const {
        if (const State::Young* y = youngBefore(row, key)) return y->broadcast;
        return broadcastDue_ && seenBefore_ > 0 && row.RowID > seenBefore_;
    }

    // The identity of a row to recover, from its identifying columns alone;
    // a row too young for that is kept for a later pass.
    std::optional<ContactIdentity> wanted(const LogRow& row) {
        const auto at = ContactTime(row);
        if (!at) {
            ++unreadable_;
            return std::nullopt;
        }
        const std::string station = StationKey(row[LogColumn::NetBiosName].Text);
        // Another computer's contact, while its own agent may forward it.
        if (!station.empty() && !std::ranges::binary_search(stations_, station)) return std::nullopt;
        const auto minAge = c_.times_.MinAge;
        if (*at > now_ - minAge) {
            std::string key = rowKey(row);
            const State::Young* before = youngBefore(row, key);
            const TimePoint seen = before != nullptr ? before->seen : now_;
            if (seen > now_ - minAge) {
                const bool broadcast = broadcastMissed(row, key);
                young_.push_back({.row = row.RowID,
                                  .key = std::move(key),
                                  .seen = seen,
                                  .due = std::min(*at, seen) + minAge,
                                  .broadcast = broadcast});
                return std::nullopt;
            }
        }
        ContactIdentity identity =
            IdentityOf(row[LogColumn::ID].Text, row[LogColumn::TS].Text, row[LogColumn::Call].Text,
                       row[LogColumn::Band].Text, row[LogColumn::Mode].Text, station);
        if (record_.Find(identity)) return std::nullopt;
        return identity;
    }

    void consider(const LogRow& row) {
        if (wanted(row)) missing_.push_back(row.RowID);
    }

    CatchUp& c_;
    State& st_;  // what the last pass left
    ForwardedRecord& record_;
    bool full_;  // everything read again
    const TimePoint now_;
    const PortOpening port_;
    const bool broadcastDue_;
    const std::int64_t seenBefore_;      // the log's highest rowid at the last pass
    std::vector<std::string> stations_;  // whose rows are taken, sorted
    std::int64_t contest_ = 0;
    // What this pass read, kept by remember:
    std::vector<std::int64_t> missing_;  // rows to recover
    std::vector<State::Young> young_;
    std::int64_t lastRow_ = 0;
    std::string lastRowKey_;
    std::int64_t unreadable_ = 0;
    std::int64_t scanned_ = 0;
    std::vector<ContactIdentity> missedBroadcasts_;
};

std::int64_t CatchUp::run(bool full) {
    state_->ended = false;
    const std::string path = logPath_();
    if (!follow(path)) return 0;
    auto recovered = Pass(*this, full).run(path);
    if (!recovered) {
        fail(recovered.error().Text());
        return 0;
    }
    return *recovered;
}

// The setting read at this pass: off forgets all, another log starts over.
bool CatchUp::follow(const std::string& path) {
    State& st = *state_;
    if (path.empty()) {
        if (!st.path.empty()) {
            st = State{};
            report_.update([](Status& s) {
                s.LogOn = false;
                s.LogChecked = false;
                s.LogErr.clear();
                s.LogContest.clear();
                s.LogContacts = 0;
                s.LogUnreadable = 0;
            });
        }
        return false;
    }
    if (path != st.path) {
        st = State{};
        st.path = path;
        report_.update([](Status& s) {
            s.LogOn = true;
            s.LogChecked = false;
            s.LogErr.clear();
        });
    }
    return true;
}

}  // namespace tessaly
