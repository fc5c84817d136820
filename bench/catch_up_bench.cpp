// Cost of a catch-up pass over N1MM's log of a 20,000-contact contest: the
// first pass that reads it all, a pass after one new row, and the periodic
// pass when nothing changed, which runs every two minutes for a whole
// weekend.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "agent/catch_up.h"
#include "agent/forwarding.h"
#include "agent/report.h"
#include "base/files.h"
#include "n1mm/log_reader.h"
#include "queue/queue.h"
#include "support/n1mm_log_file.h"
#include "support/temp_dir.h"

namespace {

using namespace tessaly;

class Quiet final : public Report {
public:
    void update(const std::function<void(Status&)>& change) override { change(status_); }
    void log(std::string) override {}
    Problems& problems() override { return problems_; }

private:
    Status status_;
    Problems problems_{{}, {}};
};

constexpr int contacts = 20000;

// A data folder and a log whose contest holds `contacts` rows of this
// computer, all forwarded already unless fresh.
struct Station {
    test::TempDir dir;
    std::unique_ptr<test::N1MMLogFile> log = std::make_unique<test::N1MMLogFile>(dir / "ham.s3db");
    std::unique_ptr<Queue> queue = OpenQueue(dir.path()).value();
    ForwardedRecord record{dir / "forwarded.jsonl"};
    Quiet report;
    Forwarding forwarding{*queue, record, report};
    CatchUp catchUp{forwarding, report, [this] { return PathText(log->path()); }, [] {}, "SHACK", {}};
    int next = 0;

    explicit Station(bool forwarded) {
        (void)record.Load(NowUTC());
        log->addContest(1, "CQWWSSB");
        log->exec("BEGIN");
        for (int i = 0; i < contacts; ++i) addRow();
        log->exec("COMMIT");
        if (forwarded) catchUp.pass(true);
    }
    void addRow() {
        const int i = next++;
        log->addRow({{"TS", test::logTimeAgo(3600 + (contacts - i) % 3600)},
                     {"Call", "PY" + std::to_string(i)},
                     {"ContestNR", std::int64_t{1}},
                     {"Band", 14.0},
                     {"Freq", 14195.0 + i % 100},
                     {"Mode", std::string("USB")},
                     {"NetBiosName", std::string("SHACK")},
                     {"SentNr", std::int64_t{i}},
                     {"ID", std::to_string(1000000 + i) + "0f1e2d3c4b5a69788796a5b4c3"}});
    }
};

// Everything recovered: the log read whole, 20,000 messages built, queued
// and recorded, each group forced to disk.
void FirstPassRecoversAll(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto station = std::make_unique<Station>(false);
        state.ResumeTiming();
        benchmark::DoNotOptimize(station->catchUp.pass(true));
        state.PauseTiming();
        station.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(FirstPassRecoversAll)->Unit(benchmark::kMillisecond)->Iterations(3);

// Everything forwarded already (a restart): the log read whole and each
// row checked against the record.
void FullPassNothingMissing(benchmark::State& state) {
    Station station(true);
    for (auto _ : state) benchmark::DoNotOptimize(station.catchUp.pass(true));
}
BENCHMARK(FullPassNothingMissing)->Unit(benchmark::kMillisecond);

// One new contact since the last pass (it is older than a minute: logged
// while the port was closed).
void PassAfterOneNewRow(benchmark::State& state) {
    Station station(true);
    for (auto _ : state) {
        state.PauseTiming();
        station.addRow();
        state.ResumeTiming();
        benchmark::DoNotOptimize(station.catchUp.pass(false));
    }
}
BENCHMARK(PassAfterOneNewRow)->Unit(benchmark::kMicrosecond);

// Of a full pass: only reading the contest's rows, in chunks of 500.
void ReadAllRows(benchmark::State& state) {
    Station station(false);
    for (auto _ : state) {
        auto log = LogReader::Open(station.log->path(), std::chrono::seconds(1));
        std::int64_t after = 0;
        std::size_t rows = 0;
        for (;;) {
            auto chunk = (*log)->Rows(1, after, 500);
            rows += chunk->size();
            if (chunk->size() < 500) break;
            after = chunk->back().RowID;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(ReadAllRows)->Unit(benchmark::kMillisecond);

// The periodic pass when nothing changed.
void PassNothingChanged(benchmark::State& state) {
    Station station(true);
    for (auto _ : state) benchmark::DoNotOptimize(station.catchUp.pass(false));
}
BENCHMARK(PassNothingChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
