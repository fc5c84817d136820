// Power cuts at every point of a run of the queue, the contacts set aside
// and put back, catch-up passes over N1MM's log, and the settings, with some
// of the run's writes failing:
// every state the disk could be left in after each file operation is
// rebuilt and opened. Every contact reported queued is there, at most the
// batch in flight comes back, nothing comes twice or out of order, every
// contact set aside stays in rejected.jsonl until it is put back, a contact
// is in both files only while it moves from one to the other, a contact
// is in the record of what was forwarded only once its queue line is on
// disk, none the queue holds is brought again by catch-up after a restart,
// and config.json is the old or the new file, whole.
#include "power_cut.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <sstream>

#include "agent/catch_up.h"
#include "agent/forwarding.h"
#include "config/config.h"
#include "core/agent/agent_harness.h"
#include "n1mm/broadcast.h"
#include "queue/queue.h"
#include "queue/rejected_file.h"
#include "record/forwarded_record.h"
#include "support/n1mm_log_file.h"
#include "support/temp_dir.h"

namespace tessaly::test {
namespace {

using namespace std::chrono;

constexpr std::size_t never = std::size_t(-1);

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A contact's name in a fault: the run's own before the bar, the call of one
// recovered from N1MM's log.
std::string name(const std::string& xml) {
    if (const auto bar = xml.find('|'); bar != std::string::npos) return xml.substr(0, bar);
    const auto at = xml.find("<call>") + 6;
    return xml.substr(at, xml.find("</call>") - at);
}

// The identity the agent gives a queued contact message.
ContactIdentity identity(const std::string& xml) {
    return IdentityOf(ReadContactFields(xml));
}

// What the queue promised, and when (in file operations). A contact put
// back comes in again at the end: each coming is a generation of its own.
class QueueExpectations {
public:
    void pushing(const std::vector<std::string>& xmls, std::size_t at) {
        for (const auto& xml : xmls) gens_[xml].push_back(Gen{next_++, at});
    }
    void queued(const std::vector<std::string>& xmls, std::size_t at) {
        for (const auto& xml : xmls) gens_[xml].back().queuedAt = at;
    }
    void dropping(const std::vector<std::string>& xmls, std::size_t at) {
        for (const auto& xml : xmls) gens_[xml].back().droppingAt = at;
    }
    void dropped(const std::vector<std::string>& xmls, std::size_t at) {
        for (const auto& xml : xmls) gens_[xml].back().droppedAt = at;
    }

    // Whether its line was on disk by the cut, at least once.
    [[nodiscard]] bool queuedBy(const std::string& xml, std::size_t cut) const {
        const auto it = gens_.find(xml);
        return it != gens_.end() && std::ranges::any_of(it->second, [&](const Gen& g) { return g.queuedAt <= cut; });
    }

    [[nodiscard]] std::string check(const std::vector<Item>& loaded, std::size_t cut) const {
        std::set<std::string> seen;
        std::size_t last = 0;
        for (const Item& item : loaded) {
            const Gen* g = at(item.XML, cut);
            if (g == nullptr) return "an item never pushed: " + item.XML.substr(0, 40);
            if (!seen.insert(item.XML).second) return "twice: " + name(item.XML);
            if (seen.size() > 1 && g->order < last) return "out of order: " + name(item.XML);
            last = g->order;
            if (g->droppedAt <= cut) return "accepted before the cut, yet back: " + name(item.XML);
        }
        for (const auto& [xml, gens] : gens_) {
            const Gen* g = at(xml, cut);
            if (g == nullptr || g->queuedAt > cut || seen.contains(xml)) continue;
            if (g->droppingAt <= cut) continue;  // accepted or set aside (or in flight) by then
            return "reported queued, yet lost: " + name(xml);
        }
        return {};
    }

private:
    struct Gen {
        std::size_t order;
        std::size_t pushStart;
        std::size_t queuedAt = never;
        std::size_t droppingAt = never;
        std::size_t droppedAt = never;
    };
    // The generation a cut finds: the newest begun by then.
    const Gen* at(const std::string& xml, std::size_t cut) const {
        const auto it = gens_.find(xml);
        if (it == gens_.end()) return nullptr;
        const Gen* found = nullptr;
        for (const Gen& g : it->second) {
            if (g.pushStart <= cut) found = &g;
        }
        return found;
    }

    std::map<std::string, std::vector<Gen>> gens_;
    std::size_t next_ = 0;
};

// rejected.jsonl line by line (each set-aside has a time of its own, so its
// line is unique): a line kept (its append returned) is there until it is
// put back, and gone once it is cut; a line whose append failed may be
// there until the file is next written whole, and is gone after. The file
// keeps the order of the appends.
class RejectedExpectations {
public:
    std::size_t appending(const std::string& line, const std::string& xml) {
        index_[line] = lines_.size();
        lines_.push_back(Line{xml});
        return lines_.size() - 1;
    }
    void kept(std::size_t line, std::size_t at) { lines_[line].keptAt = at; }
    void cutting(std::size_t line, std::size_t at) { lines_[line].cutFrom = at; }
    void gone(std::size_t line, std::size_t at) {
        if (lines_[line].goneAt == never) lines_[line].goneAt = at;
    }

    // Adds the contacts found to `in`.
    [[nodiscard]] std::string check(const RejectedContents& found, std::size_t cut, std::set<std::string>& in) const {
        if (!found.OtherLines.empty())
            return "rejected.jsonl holds a damaged line: " + found.OtherLines[0].substr(0, 40);
        std::set<std::size_t> present;
        std::size_t last = 0;
        for (const auto& r : found.Items) {
            const auto it = index_.find(EncodeRejected(r));
            if (it == index_.end()) return "rejected.jsonl holds a line never appended: " + name(r.Message.XML);
            const std::size_t i = it->second;
            if (!present.empty() && i < last) return "rejected.jsonl out of order at " + name(r.Message.XML);
            last = i;
            present.insert(i);
            if (lines_[i].goneAt <= cut) return "put back or void, yet still set aside: " + name(r.Message.XML);
            if (!in.insert(r.Message.XML).second) return "twice in rejected.jsonl: " + name(r.Message.XML);
        }
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const Line& l = lines_[i];
            if (l.keptAt <= cut && cut < l.cutFrom && !present.contains(i))
                return "set aside, yet lost: " + name(l.xml);
        }
        return {};
    }

private:
    struct Line {
        std::string xml;
        std::size_t keptAt = never;
        std::size_t cutFrom = never;
        std::size_t goneAt = never;
    };
    std::vector<Line> lines_;
    std::map<std::string, std::size_t> index_;
};

// Where a contact may be in both files: while it moves from one to the
// other (set aside: appended, then dropped from the queue; put back: queued,
// then cut from rejected.jsonl), and after a failed write of either until
// the next whole write of that file. A restart in such a window sends it
// twice at worst; anywhere else, being in both is a fault.
class BothFilesExpectations {
public:
    std::size_t open(const std::vector<std::string>& xmls, std::size_t at) {
        windows_.push_back(Window{xmls, at, never});
        return windows_.size() - 1;
    }
    void close(std::size_t window, std::size_t at) {
        if (windows_[window].to == never) windows_[window].to = at;
    }
    [[nodiscard]] std::string check(const std::set<std::string>& rejected, const std::vector<Item>& queued,
                                    std::size_t cut) const {
        for (const Item& item : queued) {
            if (!rejected.contains(item.XML)) continue;
            const bool moving = std::ranges::any_of(windows_, [&](const Window& w) {
                return w.from <= cut && cut < w.to && std::ranges::count(w.xmls, item.XML) > 0;
            });
            if (!moving) return "in both files, not moving: " + name(item.XML);
        }
        return {};
    }

private:
    struct Window {
        std::vector<std::string> xmls;
        std::size_t from;
        std::size_t to;
    };
    std::vector<Window> windows_;
};

// config.json: each version saved, from when its save began and ended.
class ConfigExpectations {
public:
    explicit ConfigExpectations(std::string first) { versions_.push_back({std::move(first), 0, 0}); }
    void saved(std::string text, std::size_t began, std::size_t ended) {
        versions_.push_back({std::move(text), began, ended});
    }
    [[nodiscard]] std::string check(bool exists, const std::string& found, std::size_t cut) const {
        if (!exists) return "config.json is gone";
        // The newest one saved whole by then, or one being saved.
        std::size_t newest = 0;
        for (std::size_t i = 0; i < versions_.size(); ++i) {
            if (versions_[i].ended <= cut) newest = i;
        }
        for (std::size_t i = newest; i < versions_.size() && versions_[i].began <= cut; ++i) {
            if (found == versions_[i].text) return {};
        }
        return "config.json is neither the old nor the new file: " + found.substr(0, 60);
    }

private:
    struct Version {
        std::string text;
        std::size_t began;
        std::size_t ended;
    };
    std::vector<Version> versions_;
};

PowerCutLimits limits() {
    PowerCutLimits l;
    // Fewer states where each costs more; TESSALY_POWER_CUT_SECONDS for a
    // longer search.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
    l.budget = milliseconds(1500);
    l.maxStates = 8000;
#endif
    if (const char* seconds = std::getenv("TESSALY_POWER_CUT_SECONDS")) {
        l.budget = milliseconds(std::atoi(seconds) * 1000);
        l.maxStates = std::size_t(-1);
    }
    if (const char* seed = std::getenv("TESSALY_POWER_CUT_SEED")) l.seed = std::strtoull(seed, nullptr, 10);
    return l;
}

TEST(PowerCut, EveryStateAfterEveryFileOperationKeepsWhatWasPromised) {
    const PowerCutLimits lim = limits();
    TempDir dir;
    const TimePoint t0 = TimePoint{sys_days{2024y / 5 / 1}} + 12h;
    std::mt19937_64 rng(lim.seed);
    std::size_t made = 0;
    // The queue rewrites a small rest at once and names a large accepted
    // part in the checkpoint; the threshold is scaled down with the
    // contacts, so each state is quick to open. Mostly small contacts, now
    // and then one large enough that a drop is named before the file is cut.
    QueueOptions small;
    small.RewriteBelow = 4 * 1024;
    const auto contact = [&] {
        std::string id = "c";  // appended: GCC 12 at -O3 sees a false overlap in "c" + string
        id += std::to_string(made++);
        const std::size_t pad = rng() % 16 == 0 ? 750 + rng() % 750 : rng() % 120;
        return id + "|<contactinfo><call>PY" + id + "</call>" + std::string(pad, ' ') + "</contactinfo>";
    };

    // The start: a queue whose last line, which decodes, lacks its line
    // feed (a crash of an older version), and settings.
    QueueExpectations queue;
    const std::vector<std::string> first{contact(), contact()};
    queue.pushing(first, 0);
    queue.queued(first, 0);
    writeFile(dir / "queue.jsonl", EncodeItem({first[0], t0}) + "\n" + EncodeItem({first[1], t0}));
    Config cfg = DefaultConfig();
    cfg.StationName = "v0";
    ASSERT_TRUE(SaveConfig(cfg, dir.path()));
    ConfigExpectations config(readAll(dir / "config.json"));

    OpRecorder recorder(dir.path());
    auto running = OpenQueue(dir.path(), small);
    ASSERT_TRUE(running) << running.error().Text();
    Queue& q = **running;
    // Contacts enter through the gate that records them, as the agent's do.
    ForwardedRecord record(dir / "forwarded.jsonl");
    ASSERT_TRUE(record.Load(NowUTC()));
    RecordingReport quiet;
    Forwarding forwarding(q, record, quiet);
    // N1MM's log, outside the folder whose operations count: a catch-up
    // pass now and then queues what it holds through the same gate.
    TempDir n1mm;
    N1MMLogFile log(n1mm / "log.s3db");
    log.addContest(7, "CQWWCW");
    std::size_t logQueuedAt = never;
    RecordingReport heard([&](const std::string& line) {
        if (line.starts_with("Recuperado do log do N1MM: ") && line.ends_with("(na fila)"))
            logQueuedAt = recorder.now();
    });
    CatchUp catchUp(
        forwarding, heard, [&] { return PathText(log.path()); }, [] {}, "shack",
        CatchUpTimes{.Every = 1h, .BusyTimeout = 1s, .Now = NowUTC});
    std::vector<std::string> held;  // pushed, not yet on disk
    // Held contacts are on disk once this is called, before their record.
    q.OnHeldSaved([&](std::size_t) {
        if (!held.empty()) queue.queued(held, recorder.now());
        held.clear();
        forwarding.heldSaved();
    });
    std::vector<std::string> pushed;  // every contact that went through it
    RejectedFile rejectedFile(dir / "rejected.jsonl");
    RejectedExpectations rejected;
    BothFilesExpectations both;

    std::vector<std::size_t> counted;             // lines of rejected.jsonl the put-back takes
    std::vector<std::size_t> voidLines;           // lines of rejected.jsonl that do not count
    std::vector<std::size_t> untilQueueWrite;     // windows the next whole write of queue.jsonl closes
    std::vector<std::size_t> untilRejectedWrite;  // and of rejected.jsonl
    std::map<std::string, int> failures;          // by what failed
    std::size_t setAsideCount = 0;

    // After a queue operation that wrote: what was held is on disk once
    // nothing is, and a failed write's leftovers are gone.
    const auto queueWritten = [&] {
        for (const std::size_t w : untilQueueWrite) both.close(w, recorder.now());
        untilQueueWrite.clear();
        if (q.Held() == 0 && !held.empty()) {
            queue.queued(held, recorder.now());
            held.clear();
        }
    };
    // After an operation on rejected.jsonl: once no line is void, the file
    // was written whole without them.
    const auto rejectedWritten = [&] {
        if (rejectedFile.Untidy()) return;
        for (const std::size_t w : untilRejectedWrite) both.close(w, recorder.now());
        untilRejectedWrite.clear();
        for (const std::size_t l : voidLines) rejected.gone(l, recorder.now());
        voidLines.clear();
    };
    const auto forget = [&](const std::vector<std::string>& xmls) {
        std::erase_if(held, [&](const std::string& x) { return std::ranges::count(xmls, x) > 0; });
    };
    // Now and then one write fails, as the system would fail it: contacts
    // held in memory, whole rewrites after a write of unknown outcome,
    // put-backs that move nothing, cuts that fail.
    using Kind = FileOp::Kind;
    const auto maybeFail = [&](std::initializer_list<std::pair<Kind, const char*>> choices) {
        if (rng() % 3 != 0) return;
        const auto& [kind, file] = *(choices.begin() + static_cast<std::ptrdiff_t>(rng() % choices.size()));
        recorder.failNext(kind, file);
    };
    const auto failedIn = [&](const char* what) {
        if (recorder.clearFailures() > 0) ++failures[what];
    };
    // Shorter where every flush to disk costs more (Wine).
#ifdef _WIN32
    constexpr int steps = 70;  // enough to meet every failing path once
#else
    constexpr int steps = 100;
#endif
    for (int step = 0; step < steps; ++step) {
        if (step % 10 == 9) {
            // Two rows N1MM logged while the port missed them; every other
            // pass with a write that fails, its own kind in turn.
            for (int i = 0; i < 2; ++i) {
                log.addRow({{"Call", "LG" + std::to_string(step) + "X" + std::to_string(i)},
                            {"TS", logTimeAgo(600)},
                            {"ContestNR", std::int64_t{7}},
                            {"Band", 14.0},
                            {"Mode", std::string("CW")},
                            {"ID", fmt::format("{:032x}", step * 2 + i)}});
            }
            if (step % 20 == 9)
                recorder.failNext(step % 40 == 9 ? Kind::Write : Kind::Open,
                                  step % 40 == 9 ? "queue.jsonl" : "forwarded.jsonl");
            const std::size_t from = recorder.now();
            const std::size_t before = q.Len();
            logQueuedAt = never;
            ASSERT_EQ(catchUp.pass(false), 2);
            failedIn("catch-up");
            std::vector<std::string> xmls;
            for (const auto& item : std::vector<Item>(q.Peek(q.Len()).value()) | std::views::drop(before))
                xmls.push_back(item.XML);
            ASSERT_EQ(xmls.size(), 2u);
            queue.pushing(xmls, from);
            pushed.insert(pushed.end(), xmls.begin(), xmls.end());
            if (logQueuedAt != never) {
                queue.queued(xmls, logQueuedAt);
                queueWritten();
            } else {
                held.insert(held.end(), xmls.begin(), xmls.end());
            }
        }
        const auto action = rng() % 16;
        if (action < 6) {
            std::vector<Item> items;
            std::vector<std::string> xmls;
            for (std::size_t i = 0, n = 1 + rng() % 4; i < n; ++i) {
                xmls.push_back(contact());
                items.push_back({xmls.back(), t0});
            }
            queue.pushing(xmls, recorder.now());
            maybeFail({{Kind::Open, "queue.jsonl"},
                       {Kind::Write, "queue.jsonl"},
                       {Kind::Flush, "queue.jsonl"},
                       {Kind::Flush, "queue.jsonl.tmp"},
                       {Kind::Rename, "queue.jsonl.tmp"},
                       {Kind::Write, "forwarded.jsonl"},
                       {Kind::Flush, "forwarded.jsonl"}});
            std::vector<Forwarding::Contact> contacts;
            for (auto& item : items) {
                Forwarding::Contact c;
                c.Identity = identity(item.XML);
                c.Message = std::move(item);
                contacts.push_back(std::move(c));
            }
            pushed.insert(pushed.end(), xmls.begin(), xmls.end());
            bool ok = false;
            // On disk when this is called, before their record is written.
            forwarding.admit(std::move(contacts), ForwardedVia::UDP, {},
                             [&](const Result<void>& written, const auto&, const auto&) {
                                 ok = written.has_value();
                                 if (ok) queue.queued(xmls, recorder.now());
                             });
            failedIn("push");
            if (ok) {
                queueWritten();
            } else {
                held.insert(held.end(), xmls.begin(), xmls.end());
            }
        } else if (action < 10) {
            const auto batch = q.Peek(1 + rng() % 6).value();
            if (batch.empty()) continue;
            std::vector<std::string> xmls;
            for (const auto& item : batch) xmls.push_back(item.XML);
            queue.dropping(xmls, recorder.now());
            ASSERT_TRUE(q.Drop(batch.back()));
            queue.dropped(xmls, recorder.now());
            forget(xmls);
            queueWritten();
        } else if (action < 13) {
            // Refused on their own: kept in rejected.jsonl, then out of the
            // queue, as the sender does; when the append fails, still
            // queued for the next try.
            const auto batch = q.Peek(1 + rng() % 3).value();
            if (batch.empty()) continue;
            std::vector<RejectedItem> aside;
            std::vector<std::string> xmls;
            std::vector<std::size_t> lines;
            for (const auto& item : batch) {
                aside.push_back({item, t0 + nanoseconds(++setAsideCount), 422, "recusado"});
                xmls.push_back(item.XML);
                lines.push_back(rejected.appending(EncodeRejected(aside.back()), item.XML));
            }
            const std::size_t window = both.open(xmls, recorder.now());
            maybeFail({{Kind::Open, "rejected.jsonl"},
                       {Kind::Write, "rejected.jsonl"},
                       {Kind::Flush, "rejected.jsonl"},
                       {Kind::Flush, "rejected.jsonl.tmp"},
                       {Kind::Rename, "rejected.jsonl.tmp"}});
            const bool ok = rejectedFile.Append(aside).has_value();
            failedIn("set aside");
            if (!ok) {
                untilRejectedWrite.push_back(window);
                voidLines.insert(voidLines.end(), lines.begin(), lines.end());
                continue;
            }
            for (const std::size_t l : lines) rejected.kept(l, recorder.now());
            counted.insert(counted.end(), lines.begin(), lines.end());
            rejectedWritten();
            queue.dropping(xmls, recorder.now());
            ASSERT_TRUE(q.Drop(batch.back()));
            queue.dropped(xmls, recorder.now());
            forget(xmls);
            both.close(window, recorder.now());
            queueWritten();
        } else if (action < 14) {
            // The operator puts them back: queued on disk first, then cut.
            const std::size_t from = recorder.now();
            std::optional<std::size_t> window;
            bool queued = false;
            std::size_t queuedAt = never;
            maybeFail({{Kind::Open, "queue.jsonl"},
                       {Kind::Write, "queue.jsonl"},
                       {Kind::Flush, "queue.jsonl"},
                       {Kind::Remove, "rejected.jsonl"},
                       {Kind::Rename, "rejected.jsonl.tmp"},
                       {Kind::Flush, "rejected.jsonl.tmp"}});
            const auto moved = rejectedFile.TakeBack([&](std::vector<Item> items) -> Result<void> {
                std::vector<std::string> xmls;
                for (const auto& item : items) xmls.push_back(item.XML);
                window = both.open(xmls, from);
                queue.pushing(xmls, from);
                auto r = q.PutBack(std::move(items));
                if (!r) return r;
                queued = true;
                queuedAt = recorder.now();
                queue.queued(xmls, queuedAt);
                return {};
            });
            failedIn(!window ? "put back, nothing to move" : queued ? "put back" : "put back, not queued");
            if (!queued) {
                ASSERT_EQ(moved.has_value(), !window.has_value());
                if (window) untilQueueWrite.push_back(*window);  // a write of unknown outcome may linger
                rejectedWritten();
                continue;
            }
            ASSERT_TRUE(moved) << moved.error().Text();
            ASSERT_EQ(*moved, counted.size());
            queueWritten();
            // Their lines no longer count; they leave with the cut, or at
            // the file's next whole write.
            for (const std::size_t l : counted) rejected.cutting(l, queuedAt);
            voidLines.insert(voidLines.end(), counted.begin(), counted.end());
            counted.clear();
            untilRejectedWrite.push_back(*window);
            rejectedWritten();
        } else if (action < 15 && !held.empty()) {
            if (q.SaveHeld()) queueWritten();
        } else {
            cfg.StationName = "v" + std::to_string(step);
            const std::size_t began = recorder.now();
            ASSERT_TRUE(SaveConfig(cfg, dir.path()));
            config.saved(readAll(dir / "config.json"), began, recorder.now());
        }
    }
    recorder.stop();

    TempDir scratch;
    struct Opened {
        std::string error;
        std::vector<Item> items;
        bool hasConfig = false;
        std::string config;
        RejectedContents rejected;
        std::vector<std::string> recorded;  // contacts the record holds
        std::string again;                  // one queued that catch-up would bring again
    };
    std::map<std::size_t, Opened> opened;
    std::map<std::string, Result<RejectedContents>> rejectedRead;
    const auto report = checkPowerCuts(
        recorder, scratch.path(),
        [&](const std::filesystem::path& state, std::size_t cut, std::size_t filesKey) -> std::string {
            auto it = opened.find(filesKey);
            if (it == opened.end()) {
                QueueOptions once;
                once.ReadAttempts = 1;
                Opened o;
                auto reopened = OpenQueue(state, once);
                if (reopened) {
                    o.items = (*reopened)->Peek((*reopened)->Len()).value();
                } else {
                    o.error = "the queue does not open: " + reopened.error().Text();
                }
                // Most states share rejected.jsonl.
                const auto rejectedPath = state / "rejected.jsonl";
                std::string rejectedKey = std::filesystem::exists(rejectedPath) ? "+" + readAll(rejectedPath) : "-";
                auto r = rejectedRead.find(rejectedKey);
                if (r == rejectedRead.end())
                    r = rejectedRead.emplace(std::move(rejectedKey), ReadRejected(rejectedPath)).first;
                if (r->second) {
                    o.rejected = *r->second;
                } else if (o.error.empty()) {
                    o.error = "rejected.jsonl does not read: " + r->second.error().Text();
                }
                ForwardedRecord reread(state / "forwarded.jsonl");
                if (auto loaded = reread.Load(NowUTC()); !loaded && o.error.empty()) {
                    o.error = "forwarded.jsonl does not read: " + loaded.error().Text();
                }
                for (const auto& xml : pushed) {
                    if (reread.Find(identity(xml))) o.recorded.push_back(xml);
                }
                // The restart notes what the queue holds: catch-up leaves all
                // of it alone, however the cut fell between the two writes.
                if (reopened && reread.Loaded()) {
                    RecordingReport restartedReport;
                    Forwarding restarted(**reopened, reread, restartedReport);
                    (void)restarted.recordQueued();
                    for (const Item& item : o.items) {
                        if (!reread.Find(identity(item.XML))) {
                            o.again = name(item.XML);
                            break;
                        }
                    }
                }
                o.config = readAll(state / "config.json");
                o.hasConfig = std::filesystem::exists(state / "config.json");
                it = opened.emplace(filesKey, std::move(o)).first;
            }
            const Opened& o = it->second;
            if (!o.error.empty()) return o.error;
            if (auto fault = queue.check(o.items, cut); !fault.empty()) return fault;
            std::set<std::string> setAside;
            if (auto fault = rejected.check(o.rejected, cut, setAside); !fault.empty()) return fault;
            if (auto fault = both.check(setAside, o.items, cut); !fault.empty()) return fault;
            if (!o.again.empty()) return "queued, yet catch-up would bring it again after a restart: " + o.again;
            for (const auto& xml : o.recorded) {
                if (!queue.queuedBy(xml, cut))
                    return "recorded as forwarded before its queue line was on disk: " + name(xml);
            }
            return config.check(o.hasConfig, o.config, cut);
        },
        lim);
    std::printf("power cuts: %zu file operations, %zu states (%zu distinct) in %zu rounds, %zu faults (seed %llu)\n",
                report.operations, report.states, report.distinct, report.rounds, report.faultCount,
                static_cast<unsigned long long>(lim.seed));
    std::printf("power cuts: writes failed in the run:");
    for (const auto& [what, n] : failures) std::printf(" %s %d;", what.c_str(), n);
    std::printf("\n");
    RecordProperty("states", static_cast<int>(report.distinct));
    EXPECT_GT(report.operations, 100u);
    // The run took both ways of dropping: naming the accepted part, and
    // cutting the file.
    const auto renamedTo = [&](const std::string& name) {
        return std::ranges::count_if(
            recorder.ops(), [&](const RecordedOp& op) { return op.kind == FileOp::Kind::Rename && op.to == name; });
    };
    EXPECT_GT(renamedTo("queue.checkpoint"), 0);
    EXPECT_GT(renamedTo("queue.jsonl"), 0);
    EXPECT_TRUE(std::ranges::any_of(recorder.ops(), [](const RecordedOp& op) {
        return op.kind == FileOp::Kind::Write && op.name == "rejected.jsonl";
    }));
    // And the paths only a failed write takes.
    for (const char* what : {"push", "set aside", "put back", "put back, not queued", "catch-up"}) {
        EXPECT_GT(failures[what], 0) << what;
    }
    EXPECT_EQ(report.faultCount, 0u);
    for (const auto& fault : report.faults) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace tessaly::test
