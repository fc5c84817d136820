#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "api/client.h"
#include "station.h"
#include "support/fake_server.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::ReceivedRequest;
using test::Reply;

// The last answer closes the connection, so the server stops at once.
Reply closing(Reply r) {
    r.headers.emplace_back("Connection", "close");
    return r;
}

TEST(ApiConnection, NextClientReusesTheConnectionOfTheLast) {
    FakeServer server(FakeServer::Transport::Http, FakeServer::Connections::Keep);
    server.reply("GET", "/api/agent/v1/ping", {200, test::stationAnswer});
    server.reply("POST", "/api/agent/v1/packets", closing({200, test::ingestAnswer}));
    const Config cfg = test::stationConfig(server.url());

    ASSERT_TRUE(Client(cfg, test::agentVersion).Ping());
    ASSERT_TRUE(Client(cfg, test::agentVersion).Ping());
    ASSERT_TRUE(Client(cfg, test::agentVersion).SendPackets({}, 0));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
    EXPECT_EQ(requests[2].remotePort, requests[0].remotePort);
}

TEST(ApiConnection, RequestsAtOnceEachHaveTheirOwn) {
    FakeServer server(FakeServer::Transport::Http, FakeServer::Connections::Keep);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    server.on("POST", "/api/agent/v1/packets", [&](const ReceivedRequest&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return closing({200, test::ingestAnswer});
    });
    server.reply("GET", "/api/agent/v1/ping", {200, test::stationAnswer});
    const Config cfg = test::stationConfig(server.url());
    ASSERT_TRUE(Client(cfg, test::agentVersion).Ping());  // leaves one connection to reuse
    server.reply("GET", "/api/agent/v1/ping", closing({200, test::stationAnswer}));

    auto upload = std::async(std::launch::async, [&] { return Client(cfg, test::agentVersion).SendPackets({}, 0); });
    ASSERT_TRUE(server.waitForRequests(2));
    // Answered while the upload still waits for its own.
    const auto pinged = Client(cfg, test::agentVersion).Ping();
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(pinged) << pinged.error().Text();
    const auto uploaded = upload.get();
    EXPECT_TRUE(uploaded) << uploaded.error().Text();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
    EXPECT_NE(requests[2].remotePort, requests[1].remotePort);
}

TEST(ApiConnection, FailedRequestLeavesNothingBehind) {
    FakeServer server(FakeServer::Transport::Http, FakeServer::Connections::Keep);
    server.hang("GET", "/api/agent/v1/ping");
    const Config cfg = test::stationConfig(server.url());
    // Ended once it has reached the server, however long that took.
    auto canceller = std::make_shared<Canceller>();
    auto failed = std::async(std::launch::async,
                             [&] { return Client(cfg, test::agentVersion, test::cancelledBy(canceller)).Ping(); });
    ASSERT_TRUE(server.waitForRequests(1));
    canceller->Cancel();
    ASSERT_FALSE(failed.get());

    server.reply("GET", "/api/agent/v1/ping", closing({200, test::stationAnswer}));
    const auto pinged = Client(cfg, test::agentVersion).Ping();
    EXPECT_TRUE(pinged) << pinged.error().Text();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].remotePort, requests[0].remotePort);
}

#ifndef _WIN32
TEST(ApiConnection, KeptConnectionIsNotInheritedByChildPrograms) {
    FakeServer server(FakeServer::Transport::Http, FakeServer::Connections::Keep);
    server.reply("GET", "/api/agent/v1/ping", {200, test::stationAnswer});
    const Config cfg = test::stationConfig(server.url());
    ASSERT_TRUE(Client(cfg, test::agentVersion).Ping());

    int kept = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) != server.port()) continue;  // not a connection to this server
        ++kept;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_EQ(kept, 1);

    server.reply("GET", "/api/agent/v1/ping", closing({200, test::stationAnswer}));
    ASSERT_TRUE(Client(cfg, test::agentVersion).Ping());
}
#endif

}  // namespace
}  // namespace tessaly
