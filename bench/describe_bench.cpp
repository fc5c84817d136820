// Cost of recognising and describing one datagram, and of making the
// description fit for a log line, for a real logger message
// and for hostile ones; each must stay far below a millisecond.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/visible_text.h"
#include "n1mm/broadcast.h"

namespace {

constexpr std::size_t maxPayload = 65507;

std::string readData(const std::string& name) {
    std::ifstream in(std::string(TESSALY_BENCH_DATA) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

std::string randomBytes(std::size_t size) {
    std::mt19937 random(12060);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(byte(random));
    return s;
}

std::vector<std::pair<std::string, std::string>> datagrams() {
    return {
        {"fixture/contactinfo-1", readData("contactinfo-1.xml")},
        {"fixture/contactdelete-1", readData("contactdelete-1.xml")},
        {"hostile/random-bytes", randomBytes(maxPayload)},
        {"hostile/nul-bytes", "<contactinfo>" + std::string(maxPayload - 13, '\0')},
        {"hostile/invalid-utf8", std::string(maxPayload, '\xFF')},
        {"hostile/unclosed-call-tags", "<contactinfo>" + repeat("<call>", 10000)},
        {"hostile/unclosed-call-60000-letters", "<contactinfo><call>" + std::string(60000, 'A')},
        {"hostile/only-lt", std::string(maxPayload, '<')},
        {"hostile/endless-root-name", "<" + std::string(maxPayload - 1, 'a')},
        {"hostile/escapes-in-call", "<contactinfo><call>" + repeat("\x1b[2J\n", (maxPayload - 32) / 5) + "</call>"},
    };
}

}  // namespace

int main(int argc, char** argv) {
    // The description as the log line and the status carry it.
    for (const auto& [name, datagram] : datagrams()) {
        benchmark::RegisterBenchmark(("visible/" + name).c_str(),
                                     [line = tessaly::Describe(datagram)](benchmark::State& state) {
                                         for (auto _ : state) {
                                             std::string shown = tessaly::VisibleText(line);
                                             benchmark::DoNotOptimize(shown);
                                         }
                                     });
    }
    for (auto& [name, datagram] : datagrams()) {
        benchmark::RegisterBenchmark(name.c_str(), [datagram = std::move(datagram)](benchmark::State& state) {
            for (auto _ : state) {
                bool accepted = tessaly::IsContactMessage(datagram);
                std::string line = tessaly::Describe(datagram);
                benchmark::DoNotOptimize(accepted);
                benchmark::DoNotOptimize(line);
            }
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagram.size()));
        });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
