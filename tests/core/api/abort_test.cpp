#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "api/client.h"
#include "station.h"
#include "support/fake_server.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeServer;

TEST(ApiClientAbort, ServerThatNeverAnswersEndsAtTheTimeLimit) {
    FakeServer server;
    server.hang("GET", "/api/agent/v1/ping");
    Client client(test::stationConfig(server.url()), test::agentVersion, test::timeLimit(200ms));

    const auto start = Clock::now();
    const auto result = client.Ping();
    const auto took = Clock::now() - start;

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().API(), nullptr);
    EXPECT_NE(result.error().Text().find("/api/agent/v1/ping"), std::string::npos) << result.error().Text();
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s);  // however loaded the machine: half the default limit
}

TEST(ApiClientAbort, CancelEndsEveryRequestInFlightAndEveryLaterOne) {
    FakeServer server;
    server.hang("GET", "/api/agent/v1/ping");
    server.hang("POST", "/api/agent/v1/packets");
    auto canceller = std::make_shared<Canceller>();
    const ClientOptions options = test::cancelledBy(canceller);
    const Config cfg = test::stationConfig(server.url());

    // Two requests at once, as the sender and an operator's action can be.
    auto ping = std::async(std::launch::async, [&] { return Client(cfg, test::agentVersion, options).Ping(); });
    auto upload =
        std::async(std::launch::async, [&] { return Client(cfg, test::agentVersion, options).SendPackets({}, 0); });
    ASSERT_TRUE(server.waitForRequests(2));

    const auto cancelledAt = Clock::now();
    canceller->Cancel();
    const auto pinged = ping.get();
    const auto uploaded = upload.get();
    EXPECT_LT(Clock::now() - cancelledAt, 10s);  // not the default limit of 20 s
    EXPECT_TRUE(canceller->Cancelled());
    ASSERT_FALSE(pinged.has_value());
    EXPECT_EQ(pinged.error().Text(), "requisição cancelada");
    EXPECT_EQ(pinged.error().Kind(), FailureKind::Other);  // says nothing about the server
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().Text(), "requisição cancelada");

    server.reply("GET", "/api/agent/v1/ping", {200, test::stationAnswer});
    const auto later = Client(cfg, test::agentVersion, options).Ping();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().Text(), "requisição cancelada");
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(ApiClientAbort, RefusedConnectionIsATransportError) {
    FakeServer server;
    const std::string address = server.url();
    server.stop();

    const auto result = Client(test::stationConfig(address), test::agentVersion).Ping();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().API(), nullptr);
    EXPECT_TRUE(result.error().Text().starts_with("GET " + address + "/api/agent/v1/ping: ")) << result.error().Text();
    EXPECT_EQ(result.error().Kind(), FailureKind::NoConnection);
}

TEST(ApiClientAbort, MalformedAddressFailsWithoutSending) {
    for (const char* address : {"http://exa mple.com", "mapa.example", "ftp://127.0.0.1", ""}) {
        const auto result = Client(test::stationConfig(address), test::agentVersion).Ping();
        ASSERT_FALSE(result.has_value()) << address;
        EXPECT_EQ(result.error().API(), nullptr);
        EXPECT_FALSE(result.error().Text().empty());
    }
}

}  // namespace
}  // namespace tessaly
