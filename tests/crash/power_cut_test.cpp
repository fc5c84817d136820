// Power cuts at every point of a run of the queue, the contacts set aside
// and the settings: every state the disk could be left in after each file
// operation is rebuilt and opened. Every contact reported queued is there,
// at most the batch in flight comes back, nothing comes twice or out of
// order, every contact set aside stays in rejected.jsonl, and config.json
// is the old or the new file, whole.
#include "power_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "config/config.h"
#include "queue/queue.h"
#include "queue/rejected.h"
#include "support/temp_dir.h"

namespace tessaly::test {
namespace {

using namespace std::chrono;

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the queue promised, and when (in file operations).
class QueueExpectations {
public:
    // Pushed items in order; a contact's text names its number.
    void pushing(const std::vector<std::string>& xmls) {
        for (const auto& xml : xmls) {
            order_[xml] = order_.size();
        }
    }
    void queued(const std::vector<std::string>& xmls, std::size_t at) {
        for (const auto& xml : xmls) queuedAt_[xml] = at;
    }
    void dropping(const std::vector<std::string>& xmls, std::size_t at) {
        for (const auto& xml : xmls) droppingAt_[xml] = at;
    }
    void dropped(const std::vector<std::string>& xmls, std::size_t at) {
        for (const auto& xml : xmls) droppedAt_[xml] = at;
    }

    [[nodiscard]] std::string check(const std::vector<Item>& loaded, std::size_t cut) const {
        std::set<std::string> seen;
        std::size_t last = 0;
        for (const Item& item : loaded) {
            const auto at = order_.find(item.XML);
            if (at == order_.end()) return "an item never pushed: " + item.XML.substr(0, 40);
            if (!seen.insert(item.XML).second) return "twice: " + name(item.XML);
            if (!seen.empty() && seen.size() > 1 && at->second < last) return "out of order: " + name(item.XML);
            last = at->second;
            if (const auto d = droppedAt_.find(item.XML); d != droppedAt_.end() && d->second <= cut) {
                return "accepted before the cut, yet back: " + name(item.XML);
            }
        }
        for (const auto& [xml, at] : queuedAt_) {
            if (at > cut || seen.contains(xml)) continue;
            const auto d = droppingAt_.find(xml);
            if (d != droppingAt_.end() && d->second <= cut) continue;  // accepted (or in flight) by then
            return "reported queued, yet lost: " + name(xml);
        }
        return {};
    }

private:
    static std::string name(const std::string& xml) { return xml.substr(0, xml.find('|')); }

    std::map<std::string, std::size_t> order_;
    std::map<std::string, std::size_t> queuedAt_;
    std::map<std::string, std::size_t> droppingAt_;
    std::map<std::string, std::size_t> droppedAt_;
};

// rejected.jsonl: each contact set aside, from when its append returned.
// A contact leaves the queue only after that, so a set-aside one is always
// in one of the two files.
class RejectedExpectations {
public:
    void kept(const std::vector<std::string>& xmls, std::size_t at) {
        for (const auto& xml : xmls) kept_.push_back({xml, at});
    }
    [[nodiscard]] std::string check(const RejectedContents& found, std::size_t cut) const {
        if (!found.otherLines.empty())
            return "rejected.jsonl holds a damaged line: " + found.otherLines[0].substr(0, 40);
        // What is there is the start of what was appended, in order, and
        // holds at least what was appended before the cut.
        if (found.items.size() > kept_.size()) return "rejected.jsonl holds more than was set aside";
        for (std::size_t i = 0; i < found.items.size(); ++i) {
            if (found.items[i].item.XML != kept_[i].xml)
                return "rejected.jsonl out of order at line " + std::to_string(i);
        }
        for (std::size_t i = found.items.size(); i < kept_.size(); ++i) {
            if (kept_[i].at <= cut) return "set aside, yet lost: " + kept_[i].xml.substr(0, kept_[i].xml.find('|'));
        }
        return {};
    }

private:
    struct Kept {
        std::string xml;
        std::size_t at;
    };
    std::vector<Kept> kept_;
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
    small.rewriteBelow = 4 * 1024;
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
    queue.pushing(first);
    queue.queued(first, 0);
    writeFile(dir / "queue.jsonl", encodeItem({first[0], t0}) + "\n" + encodeItem({first[1], t0}));
    Config cfg = DefaultConfig();
    cfg.StationName = "v0";
    ASSERT_TRUE(SaveConfig(cfg, dir.path()));
    ConfigExpectations config(readAll(dir / "config.json"));

    OpRecorder recorder(dir.path());
    auto running = OpenQueue(dir.path(), small);
    ASSERT_TRUE(running) << running.error().text();
    Queue& q = **running;
    RejectedFile rejectedFile(dir / "rejected.jsonl");
    RejectedExpectations rejected;
    // Shorter where every flush to disk costs more (Wine).
#ifdef _WIN32
    constexpr int steps = 40;
#else
    constexpr int steps = 80;
#endif
    for (int step = 0; step < steps; ++step) {
        const auto action = rng() % 12;
        if (action < 5) {
            std::vector<Item> items;
            std::vector<std::string> xmls;
            for (std::size_t i = 0, n = 1 + rng() % 4; i < n; ++i) {
                xmls.push_back(contact());
                items.push_back({xmls.back(), t0});
            }
            queue.pushing(xmls);
            ASSERT_TRUE(q.PushAll(std::move(items)));
            queue.queued(xmls, recorder.now());
        } else if (action < 9) {
            const auto batch = q.Peek(1 + rng() % 6);
            if (batch.empty()) continue;
            std::vector<std::string> xmls;
            for (const auto& item : batch) xmls.push_back(item.XML);
            queue.dropping(xmls, recorder.now());
            ASSERT_TRUE(q.Drop(batch.back()));
            queue.dropped(xmls, recorder.now());
        } else if (action >= 10) {
            // Refused on their own: kept in rejected.jsonl, then out of the
            // queue, as the sender does.
            const auto batch = q.Peek(1 + rng() % 3);
            if (batch.empty()) continue;
            std::vector<RejectedItem> aside;
            std::vector<std::string> xmls;
            for (const auto& item : batch) {
                aside.push_back({item, t0, 422, "recusado"});
                xmls.push_back(item.XML);
            }
            ASSERT_TRUE(rejectedFile.Append(aside));
            rejected.kept(xmls, recorder.now());
            queue.dropping(xmls, recorder.now());
            ASSERT_TRUE(q.Drop(batch.back()));
            queue.dropped(xmls, recorder.now());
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
    };
    std::map<std::size_t, Opened> opened;
    std::map<std::string, Result<RejectedContents>> rejectedRead;
    const auto report = checkPowerCuts(
        recorder, scratch.path(),
        [&](const std::filesystem::path& state, std::size_t cut, std::size_t filesKey) -> std::string {
            auto it = opened.find(filesKey);
            if (it == opened.end()) {
                QueueOptions once;
                once.readAttempts = 1;
                Opened o;
                if (auto reopened = OpenQueue(state, once); reopened) {
                    o.items = (*reopened)->Peek((*reopened)->Len());
                } else {
                    o.error = "the queue does not open: " + reopened.error().text();
                }
                // rejected.jsonl only grows, and most states share it.
                const auto rejectedPath = state / "rejected.jsonl";
                std::string rejectedKey = std::filesystem::exists(rejectedPath) ? "+" + readAll(rejectedPath) : "-";
                auto r = rejectedRead.find(rejectedKey);
                if (r == rejectedRead.end())
                    r = rejectedRead.emplace(std::move(rejectedKey), ReadRejected(rejectedPath)).first;
                if (r->second) {
                    o.rejected = *r->second;
                } else if (o.error.empty()) {
                    o.error = "rejected.jsonl does not read: " + r->second.error().text();
                }
                o.config = readAll(state / "config.json");
                o.hasConfig = std::filesystem::exists(state / "config.json");
                it = opened.emplace(filesKey, std::move(o)).first;
            }
            const Opened& o = it->second;
            if (!o.error.empty()) return o.error;
            if (auto fault = queue.check(o.items, cut); !fault.empty()) return fault;
            if (auto fault = rejected.check(o.rejected, cut); !fault.empty()) return fault;
            return config.check(o.hasConfig, o.config, cut);
        },
        lim);
    std::printf("power cuts: %zu file operations, %zu states (%zu distinct) in %zu rounds, %zu faults (seed %llu)\n",
                report.operations, report.states, report.distinct, report.rounds, report.faultCount,
                static_cast<unsigned long long>(lim.seed));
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
    EXPECT_EQ(report.faultCount, 0u);
    for (const auto& fault : report.faults) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace tessaly::test
