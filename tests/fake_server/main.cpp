// The fake map server for scripts that run whole programs against it (the
// smoke test, the crash test, bench/program_latency.py). It listens on
// 127.0.0.1 and writes JSON lines on standard output:
//   {"port":N}                                  first, once listening
//   {"seq":N,"at":NS,"method":..,"path":..,"callsign":..,"api_key":..,
//    "status":N,"held":B,"body":..}             each request as it arrives
//   {"answered":N}                              once request N's answer is out
//   {"done":"COMMAND"} or {"error":"..."}       once a command is in force
// "at" is CLOCK_MONOTONIC in nanoseconds, Python's time.monotonic_ns().
// Commands, one a line on standard input:
//   hold                  the next upload waits, once saved, for release
//   release               lets held uploads go, forgets a hold not yet used
//   fail STATUS           uploads are answered STATUS and not saved
//   succeed               uploads are saved again
//   slow PERCENT MIN MAX  that share of uploads answered after MIN..MAX ms
// It ends when its standard input does, so it never outlives its caller.
// Usage: fake_server [--seed N]   (N seeds the choice of slow answers)
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "fake_server/fake_map_server.h"

namespace {

using tessaly::test::FakeMapServer;

// Applies one command line; the error's text otherwise.
std::optional<std::string> run(FakeMapServer& server, const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    int a = 0;
    int b = 0;
    int c = 0;
    if (command == "hold") {
        server.hold();
    } else if (command == "release") {
        server.release();
    } else if (command == "fail" && in >> a && a >= 100 && a <= 599) {
        server.fail(a);
    } else if (command == "succeed") {
        server.fail(0);
    } else if (command == "slow" && in >> a >> b >> c && a >= 0 && a <= 100 && b >= 0 && b <= c) {
        server.slow(a, std::chrono::milliseconds(b), std::chrono::milliseconds(c));
    } else {
        return "not understood: " + line;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t seed = std::random_device()();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seed" && i + 1 < argc) {
            seed = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: fake_server [--seed N]\n");
            return 2;
        }
    }

    std::mutex mu;
    const auto print = [&mu](const nlohmann::ordered_json& value) {
        // Bodies are the client's bytes: not always UTF-8.
        const std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::lock_guard lock(mu);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
    FakeMapServer::Observer observer;
    observer.arrived = [&print](const FakeMapServer::Arrival& a) {
        print({{"seq", a.seq},
               {"at", std::chrono::duration_cast<std::chrono::nanoseconds>(a.at.time_since_epoch()).count()},
               {"method", a.request.method},
               {"path", a.request.path},
               {"callsign", a.request.header("X-Callsign").value_or("")},
               {"api_key", a.request.header("X-Api-Key").value_or("")},
               {"status", a.status},
               {"held", a.held},
               {"body", a.request.body}});
    };
    observer.answered = [&print](std::uint64_t seq) { print({{"answered", seq}}); };
    FakeMapServer server(std::move(observer), seed);
    print({{"port", server.port()}});

    std::string line;
    while (std::getline(std::cin, line)) {
        if (const auto error = run(server, line)) {
            print({{"error", *error}});
        } else {
            print({{"done", line}});
        }
    }
}
