#include "agent/catch_up.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent/forwarding.h"
#include "agent/packet.h"
#include "agent/report.h"
#include "agent/status.h"
#include "base/files.h"
#include "n1mm_log/contact_message.h"
#include "n1mm_log/log_reader.h"
#include "queue/contact_identity.h"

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

CatchUp::~CatchUp() { stop(); }

void CatchUp::start() {
    thread_.Wake([this] { due_ = true; });
    if (auto r = thread_.Start([this] { loop(); }); !r) {
        report_.logf("ERRO: não foi possível iniciar a leitura do log do N1MM: {}", r.error().Text());
    }
}

void CatchUp::stop() { thread_.Stop(); }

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

std::int64_t CatchUp::pass(bool full) { return run(full); }

void CatchUp::fail(const std::string& why) {
    report_.update([&](Status& s) {
        s.LogOn = true;
        s.LogChecked = true;
        s.LogErr = why;
    });
}

std::int64_t CatchUp::run(bool full) {
    State& st = *state_;
    st.ended = false;
    const std::string path = logPath_();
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
        return 0;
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
    const TimePoint now = times_.Now();
    // Rows new since the last pass were logged while the port was open if
    // it has stayed open since before that pass: their broadcast should
    // have come. Without clocks, which N1MM's computer may not keep.
    const PortOpening port = port_ ? port_() : PortOpening{};
    const bool broadcastDue = port.Number != 0 && port.Number == st.opening && st.sawOpening;
    const std::int64_t seenBefore = st.maxRowID;
    // Kept only by a pass that read the log: one that failed saw nothing.
    const auto sawLog = [&](const LogExtent& extent) {
        st.opening = port.Number;
        st.sawOpening = port.Number != 0;
        st.maxRowID = extent.MaxRowID;
    };
    ForwardedRecord& record = forwarding_.record();
    if (!record.Loaded()) {
        if (auto r = record.Load(now); !r) {
            fail("não foi possível ler " + PathText(record.Path()) +
                 ", onde fica o que já foi enviado; nada será recuperado até que se possa: " + r.error().Text());
            return 0;
        }
        // Read at last: what the queue held meanwhile counts as forwarded.
        if (forwarding_.recordQueued() > 0) forwarding_.commit();
    }
    std::vector<std::string> stations = record.StationsSince(now - times_.Recent);
    if (!computer_.empty()) stations.push_back(computer_);
    std::ranges::sort(stations);
    stations.erase(std::unique(stations.begin(), stations.end()), stations.end());
    // A computer newly heard from: its rows, passed over before, count now.
    if (!std::ranges::includes(st.stations, stations)) full = true;

    auto opened = LogReader::Open(PathFromText(path), times_.BusyTimeout);
    if (!opened) {
        fail(opened.error().Text());
        return 0;
    }
    LogReader& log = **opened;
    auto extent = log.Extent();
    if (!extent) {
        fail(extent.error().Text());
        return 0;
    }
    // Unchanged since the last pass, and no young row come of age: the
    // periodic pass ends here.
    const bool youngDue = std::ranges::any_of(st.young, [&](const State::Young& y) { return y.due <= now; });
    if (!full && st.known && *extent == st.extent && !youngDue) {
        auto last = log.Row(st.lastRow);
        if (!last) {
            fail(last.error().Text());
            return 0;
        }
        if (st.lastRow == 0 || (*last && rowKey(**last) == st.lastRowKey)) {
            sawLog(*extent);
            st.ended = true;
            report_.update([](Status& s) {
                s.LogChecked = true;
                s.LogErr.clear();
            });
            return 0;
        }
    }

    auto newest = log.Newest();
    if (!newest) {
        fail(newest.error().Text());
        return 0;
    }
    // A row stamped ahead counts as recent: its contest is the current one.
    if (!*newest || (*newest)->At < now - times_.Recent) {
        // Last month's log recovers nothing.
        st.known = true;
        st.recent = false;
        st.extent = *extent;
        st.lastRow = 0;
        st.young.clear();
        st.unreadable = 0;
        st.stations = std::move(stations);
        sawLog(*extent);
        st.ended = true;
        report_.update([](Status& s) {
            s.LogChecked = true;
            s.LogErr.clear();
            s.LogContest.clear();
            s.LogContacts = 0;
            s.LogUnreadable = 0;
        });
        return 0;
    }
    const std::int64_t contest = (*newest)->ContestNR;
    if (!st.known || !st.recent || contest != st.contest || extent->Rows < st.extent.Rows ||
        extent->MaxRowID < st.extent.MaxRowID) {
        full = true;  // another contest, or a compacted or replaced log
    }
    if (!full && st.lastRow > 0) {
        auto last = log.Row(st.lastRow);
        if (!last) {
            fail(last.error().Text());
            return 0;
        }
        if (!*last || rowKey(**last) != st.lastRowKey) full = true;
    }
    auto name = log.ContestName(contest);
    if (!name) {
        fail(name.error().Text());
        return 0;
    }

    std::vector<std::int64_t> missing;  // rows to recover
    std::vector<State::Young> young;
    std::int64_t lastRow = full ? 0 : st.lastRow;
    std::string lastRowKey = full ? std::string() : st.lastRowKey;
    // Counted as read: a pass reads once each row it had not seen, and
    // reads again only rows that could be a contact.
    std::int64_t unreadable = full ? 0 : st.unreadable;
    // When a pass first saw the row, if it was young then.
    const auto youngBefore = [&](const LogRow& row, const std::string& key) -> const State::Young* {
        const auto it = std::ranges::lower_bound(st.young, row.RowID, {}, &State::Young::row);
        return it != st.young.end() && it->row == row.RowID && it->key == key ? &*it : nullptr;
    };
    const auto firstSeen = [&](const LogRow& row, const std::string& key) {
        const State::Young* y = youngBefore(row, key);
        return y != nullptr ? y->seen : now;
    };
    // Whether the row's broadcast should have reached the port.
    const auto broadcastMissed = [&](const LogRow& row, const std::string& key) {
        if (const State::Young* y = youngBefore(row, key)) return y->broadcast;
        return broadcastDue && seenBefore > 0 && row.RowID > seenBefore;
    };
    // The identity of a row to recover, from its identifying columns alone;
    // a row too young for that is kept for a later pass.
    const auto wanted = [&](const LogRow& row) -> std::optional<ContactIdentity> {
        const auto at = ContactTime(row);
        if (!at) {
            ++unreadable;
            return std::nullopt;
        }
        const std::string station = StationKey(row[LogColumn::NetBiosName].Text);
        // Another computer's contact, while its own agent may forward it.
        if (!station.empty() && !std::ranges::binary_search(stations, station)) return std::nullopt;
        if (*at > now - times_.MinAge) {
            std::string key = rowKey(row);
            const TimePoint seen = firstSeen(row, key);
            if (seen > now - times_.MinAge) {
                const bool broadcast = broadcastMissed(row, key);
                young.push_back({.row = row.RowID,
                                 .key = std::move(key),
                                 .seen = seen,
                                 .due = std::min(*at, seen) + times_.MinAge,
                                 .broadcast = broadcast});
                return std::nullopt;
            }
        }
        ContactIdentity identity = IdentityOf(row[LogColumn::ID].Text, row[LogColumn::TS].Text,
                                              row[LogColumn::Call].Text, row[LogColumn::Band].Text,
                                              row[LogColumn::Mode].Text, station);
        if (record.Find(identity)) return std::nullopt;
        return identity;
    };
    const auto consider = [&](const LogRow& row) {
        if (wanted(row)) missing.push_back(row.RowID);
    };
    if (!full) {
        for (const State::Young& y : st.young) {
            auto row = log.Row(y.row);
            if (!row) {
                fail(row.error().Text());
                return 0;
            }
            if (*row && (**row)[LogColumn::ContestNR].Number == static_cast<double>(contest)) consider(**row);
        }
    }
    std::int64_t scanned = 0;
    for (;;) {
        auto read = log.EachRow(contest, lastRow, chunkRows, LogColumns::Identity, [&](const LogRow& row) {
            consider(row);
            lastRow = row.RowID;
        });
        if (!read) {
            fail(read.error().Text());
            return 0;
        }
        scanned += static_cast<std::int64_t>(*read);
        if (*read < chunkRows) break;
    }
    if (lastRow != st.lastRow || full) {
        auto last = log.Row(lastRow);
        if (!last) {
            fail(last.error().Text());
            return 0;
        }
        lastRowKey = *last ? rowKey(**last) : std::string();
    }
    // Whole, only the rows to recover; each checked again, as N1MM may
    // have changed it meanwhile.
    std::ranges::sort(missing);
    auto whole = log.RowsByID(missing);
    if (!whole) {
        fail(whole.error().Text());
        return 0;
    }
    std::vector<Forwarding::Contact> found;
    std::vector<ContactIdentity> missedBroadcasts;
    for (const LogRow& row : *whole) {
        if (row[LogColumn::ContestNR].Number != static_cast<double>(contest)) continue;
        auto identity = wanted(row);
        if (!identity) continue;
        if (broadcastMissed(row, rowKey(row))) missedBroadcasts.push_back(*identity);
        std::string xml = ContactInfoFromRow(row, *name);
        std::string description = describe(xml);
        found.push_back(Forwarding::Contact{.Message = Item{std::move(xml), now},
                                            .What = Forwarding::Kind::Info,
                                            .Identity = std::move(*identity),
                                            .Description = std::move(description)});
    }
    // A full pass has just counted them.
    auto count = full ? Result<std::int64_t>(scanned) : log.CountRows(contest);
    if (!count) {
        fail(count.error().Text());
        return 0;
    }
    opened->reset();  // closed before the queue's writes

    std::int64_t recovered = 0;
    std::int64_t lost = 0;  // of those, what the port should have brought
    for (std::size_t from = 0; from < found.size(); from += contactsPerWrite) {
        std::vector<Forwarding::Contact> group(
            std::make_move_iterator(found.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(found.begin() + static_cast<std::ptrdiff_t>(std::min(found.size(), from + contactsPerWrite))));
        forwarding_.admit(std::move(group), ForwardedVia::Log, onQueued_,
                          [&](const Result<void>& written, const std::vector<Forwarding::Contact>& queued,
                              const std::vector<Forwarding::Contact>&) {
                              if (queued.empty()) return;
                              recovered += static_cast<std::int64_t>(queued.size());
                              for (const auto& c : queued) {
                                  if (std::ranges::find(missedBroadcasts, c.Identity) != missedBroadcasts.end()) ++lost;
                              }
                              report_.update([&](Status& s) {
                                  s.Received += static_cast<std::int64_t>(queued.size());
                                  s.LastContact = queued.back().Description;
                                  s.LastContactAt = now;
                              });
                              for (const auto& c : queued) {
                                  report_.logf("Recuperado do log do N1MM: {}{}", c.Description,
                                               written ? "  (na fila)" : "");
                              }
                              if (!written) forwarding_.heldFailed(written.error());
                          });
    }

    const std::string shown = name->empty() ? "log nº " + std::to_string(contest) : *name;
    st.known = true;
    st.recent = true;
    st.contest = contest;
    st.extent = *extent;
    st.lastRow = lastRow;
    st.lastRowKey = std::move(lastRowKey);
    std::ranges::sort(young, {}, &State::Young::row);
    st.young = std::move(young);
    st.unreadable = unreadable;
    st.stations = std::move(stations);
    sawLog(*extent);
    st.ended = true;
    report_.update([&](Status& s) {
        s.BroadcastLost += lost;
        s.LogChecked = true;
        s.LogErr.clear();
        s.LogContest = shown;
        s.LogContacts = *count;
        s.LogUnreadable = unreadable;
        if (recovered > 0) {
            s.LogRecovered = recovered;
            s.LogRecoveredAt = now;
        }
    });
    if (recovered > 0) report_.logf("{} contato(s) recuperado(s) do log do N1MM ({})", recovered, shown);
    if (lost > 0) {
        report_.problems().begin(Problem::BroadcastLost,
                                 fmt::format("O N1MM registrou {} contato(s) que não chegaram por UDP: em Broadcast "
                                             "Data, marque Contacts e envie para 127.0.0.1:{}. Eles foram "
                                             "recuperados do log.",
                                             lost, port.Port));
    }
    return recovered;
}

std::string CatchUpText(const Status& s) {
    if (!s.LogOn) return {};
    std::string line = "Log do N1MM: ";
    if (!s.LogErr.empty()) return line + s.LogErr;
    if (!s.LogChecked) return line + "verificando…";
    if (s.LogContest.empty()) return line + "nenhum contato nas últimas 48 horas";
    line += std::to_string(s.LogContacts) + " contatos em " + s.LogContest;
    if (s.LogUnreadable > 0) line += "; " + std::to_string(s.LogUnreadable) + " linhas ilegíveis ignoradas";
    if (s.LogRecovered > 0) {
        line += "; " + std::to_string(s.LogRecovered) + " recuperados às " +
                LocalClock(std::chrono::time_point_cast<std::chrono::system_clock::duration>(s.LogRecoveredAt))
                    .substr(0, 5);
    }
    return line;
}

}  // namespace tessaly
