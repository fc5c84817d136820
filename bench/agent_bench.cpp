// Measures the agent core end to end, as a new user would meet it: UDP
// floods and bursts against the intake, seeded backlogs drained to a local
// server that keeps connections open, datagram-to-POST latency against
// servers with and without Nagle's algorithm, memory with a long queue, and
// idle cost. `agent_bench <scenario> [args]` runs one (bench/compare.sh
// runs two builds side by side); without arguments it runs a short set.
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "queue/queue.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

using namespace std::chrono;
using Clock = steady_clock;

namespace {

using tessaly::test::FakeServer;

// Answers every upload with success and counts the contacts.
class Server {
public:
    // Each upload's body as it arrives, with the moment it did.
    using Arrival = std::function<void(Clock::time_point, const std::string& body)>;

    explicit Server(bool https = false, FakeServer::Connections connections = FakeServer::Connections::Keep,
                    FakeServer::Nagle nagle = FakeServer::Nagle::Off, Arrival onArrival = nullptr)
        : onArrival_(std::move(onArrival)),
          fake_(https ? FakeServer::Transport::Https : FakeServer::Transport::Http, connections, nagle) {
        fake_.reply("GET", "/api/agent/v1/ping",
                    tessaly::test::Reply(200, R"({"callsign":"PY3XXX","visibility":"public","map_url":"x"})"));
        fake_.on("POST", "/api/agent/v1/packets", [this](const tessaly::test::ReceivedRequest& req) {
            if (onArrival_) onArrival_(Clock::now(), req.body);
            std::size_t n = 0;
            for (auto at = req.body.find("\"xml\""); at != std::string::npos; at = req.body.find("\"xml\"", at + 1))
                ++n;
            {
                std::lock_guard lock(mu_);
                received_ += n;
                ++posts_;
            }
            cv_.notify_all();
            return tessaly::test::Reply(
                200,
                nlohmann::json{{"received", n}, {"saved", n}, {"deleted", 0}, {"ignored", 0}, {"invalid", 0}}.dump());
        });
    }
    std::string base() const { return fake_.url(); }
    const std::string& caFile() const { return fake_.caFile(); }
    bool waitReceived(std::size_t n, seconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return received_ >= n; });
    }
    std::size_t received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    std::size_t posts() {
        std::lock_guard lock(mu_);
        return posts_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t received_ = 0;
    std::size_t posts_ = 0;
    const Arrival onArrival_;
    FakeServer fake_;  // last: stops before the rest goes
};

// A real logger's contact (1.26 KB), its call numbered.
std::string contact(int i) {
    static const std::string before =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<contactinfo>\r\n\t<app>N1MM</app>\r\n"
        "\t<contestname>CQWWCW</contestname>\r\n\t<contestnr>73</contestnr>\r\n"
        "\t<timestamp>2024-11-23 12:00:00</timestamp>\r\n\t<mycall>PY2AA</mycall>\r\n\t<band>14</band>\r\n"
        "\t<rxfreq>1402500</rxfreq>\r\n\t<txfreq>1402500</txfreq>\r\n\t<operator>PY2AA</operator>\r\n"
        "\t<mode>CW</mode>\r\n\t<call>";
    static const std::string after =
        "</call>\r\n\t<countryprefix>PY</countryprefix>\r\n\t<wpxprefix>PY2</wpxprefix>\r\n"
        "\t<stationprefix>PY2AA</stationprefix>\r\n\t<continent>SA</continent>\r\n\t<snt>599</snt>\r\n"
        "\t<sntnr>1</sntnr>\r\n\t<rcv>599</rcv>\r\n\t<rcvnr>0</rcvnr>\r\n\t<gridsquare></gridsquare>\r\n"
        "\t<exchange1></exchange1>\r\n\t<section></section>\r\n\t<comment></comment>\r\n\t<qth></qth>\r\n"
        "\t<name></name>\r\n\t<power></power>\r\n\t<misctext></misctext>\r\n\t<zone>11</zone>\r\n"
        "\t<prec></prec>\r\n\t<ck>0</ck>\r\n\t<ismultiplier1>1</ismultiplier1>\r\n"
        "\t<ismultiplier2>0</ismultiplier2>\r\n\t<ismultiplier3>0</ismultiplier3>\r\n\t<points>3</points>\r\n"
        "\t<radionr>1</radionr>\r\n\t<run1run2>1</run1run2>\r\n\t<RoverLocation></RoverLocation>\r\n"
        "\t<RadioInterfaced>1</RadioInterfaced>\r\n\t<NetworkedCompNr>0</NetworkedCompNr>\r\n"
        "\t<IsOriginal>True</IsOriginal>\r\n\t<NetBiosName>CONTEST-PC</NetBiosName>\r\n"
        "\t<IsRunQSO>1</IsRunQSO>\r\n\t<StationName>CONTEST-PC</StationName>\r\n"
        "\t<ID>5f2c0e4a9d8b4c7e8f1a2b3c4d5e6f70</ID>\r\n\t<IsClaimedQso>1</IsClaimedQso>\r\n";
    std::string xml = before + "T" + std::to_string(i) + after;
    if (xml.size() < 1245) xml.append(1245 - xml.size(), ' ');
    return xml + "</contactinfo>";
}

// Counts what the agent logs as queued.
struct Counter {
    std::atomic<std::size_t> queued{0};
    tessaly::Agent::LogObserver observer() {
        return [this](const std::string& line) {
            if (line.ends_with("(na fila)")) ++queued;
        };
    }
};

std::unique_ptr<tessaly::Agent> startAgent(const std::filesystem::path& dir, const std::string& base,
                                           const std::string& caFile, std::uint16_t port,
                                           tessaly::Agent::LogObserver onLog = nullptr) {
    tessaly::Config c = tessaly::DefaultConfig();
    c.Callsign = "PY3XXX";
    c.APIKey = "tsk_bench";
    c.Server = base;
    c.UDPPort = port;
    if (!tessaly::SaveConfig(c, dir)) std::abort();
    tessaly::AgentOptions o;
    o.DataDir = dir;
    o.CAFile = caFile;
    auto agent = tessaly::NewAgent("0.1.0", nullptr, std::move(onLog), o);
    if (!agent) {
        std::fprintf(stderr, "NewAgent: %s\n", agent.error().Text().c_str());
        std::exit(1);
    }
    if (auto started = (*agent)->Start(); !started) {
        std::fprintf(stderr, "Start: %s\n", started.error().Text().c_str());
        std::exit(1);
    }
    return std::move(*agent);
}

// One socket for many datagrams, as a logger sends them.
class UDPSender {
public:
    explicit UDPSender(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(port);
    }
    ~UDPSender() { ::close(fd_); }
    void send(const std::string& d) {
        (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    int fd_;
    sockaddr_in to_{};
};

// Waits until count() stops growing for a second or reaches target.
std::size_t settle(const std::function<std::size_t()>& count, std::size_t target, seconds limit) {
    const auto end = Clock::now() + limit;
    std::size_t last = count();
    auto lastChange = Clock::now();
    while (Clock::now() < end && last < target && Clock::now() - lastChange < 1s) {
        std::this_thread::sleep_for(20ms);
        const auto now = count();
        if (now != last) lastChange = Clock::now();
        last = now;
    }
    return last;
}

void result(const std::string& key, const std::string& text) {
    std::printf("RESULT %s | %s\n", key.c_str(), text.c_str());
    std::fflush(stdout);
}

std::string fmt(const char* format, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// perSecond datagrams for the given seconds; 0 per second: all at once.
void flood(int perSecond, int total) {
    tessaly::test::TempDir dir;
    Server server;
    const auto port = tessaly::test::freeUDPPort();
    Counter counter;
    auto agent = startAgent(dir.path(), server.base(), server.caFile(), port, counter.observer());
    std::vector<std::string> datagrams;
    for (int i = 0; i < total; ++i) datagrams.push_back(contact(i));
    std::this_thread::sleep_for(300ms);  // the first ping settles
    UDPSender sender(port);
    const auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
        if (perSecond > 0) {
            // Paced in small steps: a sleep per datagram is coarser than 50 µs.
            const auto due = start + microseconds(static_cast<long>(1e6 * i / perSecond));
            while (Clock::now() < due) std::this_thread::sleep_for(due - Clock::now() > 200us ? 100us : 0us);
        }
        sender.send(datagrams[static_cast<std::size_t>(i)]);
    }
    const double sentIn = duration<double>(Clock::now() - start).count();
    const auto queued = settle([&] { return counter.queued.load(); }, static_cast<std::size_t>(total), 60s);
    server.waitReceived(queued, 120s);
    const double lost = 100.0 * static_cast<double>(static_cast<std::size_t>(total) - queued) / total;
    const std::string key = perSecond > 0 ? fmt("%d datagrams/s for %d s", perSecond, total / perSecond)
                                          : fmt("%d datagrams at once", total);
    result(key,
           fmt("sent in %.3f s; %zu queued, %.1f %% lost; %zu at the server", sentIn, queued, lost, server.received()));
    agent->Stop();
}

// Writes a queue.jsonl of n items as the agent would have.
void seed(const std::filesystem::path& dir, int n) {
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "queue.jsonl", std::ios::binary);
    const auto at = tessaly::NowUTC();
    for (int i = 0; i < n; ++i) out << tessaly::EncodeItem(tessaly::Item{contact(i), at}) << '\n';
}

void backlog(int n) {
    tessaly::test::TempDir dir;
    seed(dir.path(), n);
    const auto size = std::filesystem::file_size(dir / "queue.jsonl");
    Server server;
    const auto start = Clock::now();
    auto agent = startAgent(dir.path(), server.base(), server.caFile(), tessaly::test::freeUDPPort());
    const bool done = server.waitReceived(static_cast<std::size_t>(n), 600s);
    const double took = duration<double>(Clock::now() - start).count();
    result(fmt("seeded backlog of %d items", n),
           fmt("%s in %.1f s (%.0f MiB queue.jsonl, %zu POSTs)", done ? "drained" : "NOT drained", took,
               static_cast<double>(size) / (1 << 20), server.posts()));
    agent->Stop();
}

// Resident memory in MiB.
double rssMiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
    }
    return 0;
}

void memory(int n) {
    tessaly::test::TempDir dir;
    seed(dir.path(), n);
    const double before = rssMiB();
    auto q = tessaly::OpenQueue(dir.path());
    if (!q || (*q)->Len() != static_cast<std::size_t>(n)) std::abort();
    const double after = rssMiB();
    result(fmt("RSS with %d items queued", n), fmt("%.0f MiB (the queue: %.0f MiB)", after, after - before));
}

// A server with Nagle's algorithm on (an answer's body waits for the ACK of
// its headers, as with Python's http.server), or with TCP_NODELAY; either
// keeps its connection for as long as the agent does.
void latency(bool nodelay) {
    std::mutex mu;
    std::map<std::string, Clock::time_point> arrivals;
    Server server(false, FakeServer::Connections::KeepOpen, nodelay ? FakeServer::Nagle::Off : FakeServer::Nagle::On,
                  [&](Clock::time_point at, const std::string& body) {
                      const auto doc = nlohmann::json::parse(body, nullptr, false);
                      if (!doc.is_object() || !doc.contains("packets")) return;
                      std::lock_guard lock(mu);
                      for (const auto& packet : doc["packets"]) {
                          const auto xml = packet.value("xml", std::string());
                          const auto from = xml.find("<call>");
                          const auto to = xml.find("</call>");
                          if (from == std::string::npos || to == std::string::npos || to < from) continue;
                          arrivals[xml.substr(from + 6, to - from - 6)] = at;
                      }
                  });

    tessaly::test::TempDir dir;
    const auto port = tessaly::test::freeUDPPort();
    auto agent = startAgent(dir.path(), server.base(), server.caFile(), port);
    std::this_thread::sleep_for(500ms);
    UDPSender sender(port);
    constexpr int n = 200;
    std::vector<Clock::time_point> sent;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_until(start + 20ms * i);
        sent.push_back(Clock::now());
        sender.send(contact(i));
    }
    std::this_thread::sleep_for(1s);
    agent->Stop();
    std::vector<double> ms;
    {
        std::lock_guard lock(mu);
        for (int i = 0; i < n; ++i) {
            auto it = arrivals.find("T" + std::to_string(i));
            if (it != arrivals.end())
                ms.push_back(duration<double, std::milli>(it->second - sent[static_cast<std::size_t>(i)]).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) ms.push_back(-1);
    result(fmt("datagram -> POST, %d datagrams 20 ms apart, %s", n,
               nodelay ? "server with TCP_NODELAY" : "server with Nagle on"),
           fmt("median %.2f ms, p99 %.2f ms (%zu arrived)", ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.size()));
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void idle() {
    tessaly::test::TempDir dir;
    // The local server polls a kept connection every few milliseconds; that
    // would be measured here instead of the agent.
    Server server(false, FakeServer::Connections::CloseEach);
    auto agent = startAgent(dir.path(), server.base(), server.caFile(), tessaly::test::freeUDPPort());
    std::this_thread::sleep_for(1s);  // let the first ping settle
    const double before = cpuSeconds();
    std::this_thread::sleep_for(10s);
    result("idle", fmt("%.4f s CPU in 10 s (agent and local server), RSS %.0f MiB", cpuSeconds() - before, rssMiB()));
    agent->Stop();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto arg = [&](std::size_t i, int fallback) {
        return args.size() > i ? std::atoi(args[i].c_str()) : fallback;
    };
    const std::string scenario = args.empty() ? "" : args[0];
    if (scenario == "rate") {
        const int perSecond = arg(1, 10000);
        flood(perSecond, perSecond * arg(2, 5));
    } else if (scenario == "burst") {
        flood(0, arg(1, 5000));
    } else if (scenario == "backlog") {
        backlog(arg(1, 20000));
    } else if (scenario == "memory") {
        memory(arg(1, 100000));
    } else if (scenario == "latency") {
        latency(args.size() > 1 && args[1] == "nodelay");
    } else if (scenario == "idle") {
        idle();
    } else if (scenario.empty()) {
        flood(2000, 10000);
        flood(0, 5000);
        backlog(20000);
        latency(false);
        latency(true);
        memory(100000);
    } else {
        std::fprintf(stderr,
                     "usage: agent_bench [rate N S | burst N | backlog N | memory N | latency [nodelay] | idle]\n");
        return 2;
    }
}
