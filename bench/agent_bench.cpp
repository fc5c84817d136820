// Measures the agent core end to end against a local HTTP(S) server that
// keeps connections open as real servers do: datagram to POST latency, a
// burst of datagrams, a large backlog, and idle cost.
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

using namespace std::chrono;
using Clock = steady_clock;

namespace {

// Answers every upload with success and notes when each contact arrived.
class Server {
public:
    explicit Server(bool https = false, bool keep = true)
        : fake_(https ? tessaly::test::FakeServer::Transport::Https : tessaly::test::FakeServer::Transport::Http,
                keep ? tessaly::test::FakeServer::Connections::Keep : tessaly::test::FakeServer::Connections::CloseEach) {
        fake_.reply("GET", "/api/agent/v1/ping",
                    tessaly::test::Reply(200, R"({"callsign":"PY3XXX","visibility":"public","map_url":"x"})"));
        fake_.on("POST", "/api/agent/v1/packets", [this](const tessaly::test::ReceivedRequest& req) {
            const auto now = Clock::now();
            const auto body = nlohmann::json::parse(req.body);
            const auto n = body["packets"].size();
            {
                std::lock_guard lock(mu_);
                for (const auto& p : body["packets"]) arrivals_[p["xml"].get<std::string>()] = now;
                received_ += n;
                ++posts_;
            }
            cv_.notify_all();
            return tessaly::test::Reply(
                200, nlohmann::json{{"received", n}, {"saved", n}, {"deleted", 0}, {"ignored", 0}, {"invalid", 0}}.dump());
        });
    }
    std::string base() const { return fake_.url(); }
    const std::string& caFile() const { return fake_.caFile(); }
    bool waitReceived(std::size_t n, seconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return received_ >= n; });
    }
    std::optional<Clock::time_point> arrival(const std::string& xml) {
        std::lock_guard lock(mu_);
        auto it = arrivals_.find(xml);
        if (it == arrivals_.end()) return std::nullopt;
        return it->second;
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
    std::map<std::string, Clock::time_point> arrivals_;
    std::size_t received_ = 0;
    std::size_t posts_ = 0;
    tessaly::test::FakeServer fake_;  // last: stops before the rest goes
};

std::string contact(int i) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<contactinfo>\r\n\t<call>PY" + std::to_string(i) +
           "AA</call>\r\n\t<band>14</band>\r\n\t<mode>CW</mode>\r\n" + std::string(1000, ' ') + "</contactinfo>";
}

std::unique_ptr<tessaly::Agent> startAgent(const std::filesystem::path& dir, const Server& server, std::uint16_t port) {
    tessaly::Config c = tessaly::DefaultConfig();
    c.Callsign = "PY3XXX";
    c.APIKey = "tsk_bench";
    c.Server = server.base();
    c.UDPPort = port;
    if (!tessaly::SaveConfig(c, dir)) std::abort();
    tessaly::AgentOptions o;
    o.dataDir = dir;
    o.caFile = server.caFile();
    auto agent = tessaly::NewAgent("0.1.0", nullptr, nullptr, o);
    if (!agent) std::abort();
    (*agent)->Start();
    return std::move(*agent);
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void latency(bool https) {
    tessaly::test::TempDir dir;
    Server server(https);
    const auto port = tessaly::test::freeUdpPort();
    auto agent = startAgent(dir.path(), server, port);
    server.waitReceived(0, 1s);
    std::vector<double> ms;
    for (int i = 0; i < 300; ++i) {
        const auto xml = contact(i);
        const auto sent = Clock::now();
        tessaly::test::sendUdp(port, xml);
        if (!server.waitReceived(static_cast<std::size_t>(i + 1), 10s)) break;
        if (auto at = server.arrival(xml)) ms.push_back(duration<double, std::milli>(*at - sent).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("datagram -> %s POST latency over %zu datagrams: median %.2f ms, p99 %.2f ms\n",
                https ? "HTTPS" : "HTTP", ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
    agent->Stop();
}

// interval 0: as fast as the sender can; otherwise one datagram per interval.
void burst(microseconds interval) {
    tessaly::test::TempDir dir;
    Server server;
    const auto port = tessaly::test::freeUdpPort();
    auto agent = startAgent(dir.path(), server, port);
    constexpr int n = 5000;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (interval.count() > 0) std::this_thread::sleep_until(start + interval * i);
        tessaly::test::sendUdp(port, contact(i));
    }
    const auto sentIn = duration<double>(Clock::now() - start).count();
    server.waitReceived(n, 20s);
    const auto took = duration<double>(Clock::now() - start).count();
    std::printf("burst of %d datagrams sent in %.2f s: %zu reached the server after %.2f s (%zu POSTs)\n", n,
                sentIn, server.received(), took, server.posts());
    agent->Stop();
}

void backlog(bool https) {
    tessaly::test::TempDir dir;
    constexpr int n = 20000;
    {
        auto q = tessaly::OpenQueue(dir.path());
        for (int i = 0; i < n; ++i) (void)(*q)->Push(contact(i), tessaly::nowUtc());
    }
    Server server(https);
    const auto start = Clock::now();
    auto agent = startAgent(dir.path(), server, tessaly::test::freeUdpPort());
    server.waitReceived(n, 300s);
    std::printf("backlog of %d items drained over %s in %.2f s (%zu POSTs)\n", n, https ? "HTTPS" : "HTTP",
                duration<double>(Clock::now() - start).count(), server.posts());
    agent->Stop();
}

void idle() {
    tessaly::test::TempDir dir;
    // The local server polls a kept connection every few milliseconds; that
    // would be measured here instead of the agent.
    Server server(false, false);
    auto agent = startAgent(dir.path(), server, tessaly::test::freeUdpPort());
    std::this_thread::sleep_for(1s);  // let the first ping settle
    const double before = cpuSeconds();
    std::this_thread::sleep_for(10s);
    std::printf("CPU time used in 10 idle seconds (agent and local server): %.4f s\n", cpuSeconds() - before);
    agent->Stop();
}

}  // namespace

int main() {
    latency(false);
    latency(true);
    burst(microseconds(0));
    burst(microseconds(500));
    backlog(false);
    backlog(true);
    idle();
}
