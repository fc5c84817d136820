#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "api/client.h"
#include "station.h"
#include "support/fake_server.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::ReceivedRequest;
using test::Reply;

constexpr const char* movedPath = "/api/agent/v1/moved";

struct FollowCase {
    const char* name;
    int status;
    const char* method;  // of the first request
    const char* path;
    bool relative;  // Location without scheme and host
    const char* methodAfter;
    bool keepsBody;
};

// Shown in test names and failures.
void PrintTo(const FollowCase& c, std::ostream* os) {
    *os << c.name;
}

class ApiRedirectSameHost : public ::testing::TestWithParam<FollowCase> {};

TEST_P(ApiRedirectSameHost, IsFollowedAsABrowserWould) {
    const FollowCase& c = GetParam();
    FakeServer server;
    const std::string location = c.relative ? movedPath : server.url() + movedPath;
    server.reply(c.method, c.path, FakeServer::redirect(c.status, location));
    server.reply(c.methodAfter, movedPath,
                 {200, std::string(c.method) == "POST" ? test::ingestAnswer : test::stationAnswer});
    Client client(test::stationConfig(server.url()), test::agentVersion);

    const std::string method = c.method;
    const bool ok = method == "POST"  ? client.SendPackets({}, 4).has_value()
                    : method == "PUT" ? client.SetVisibility("private").has_value()
                                      : client.Ping().has_value();
    EXPECT_TRUE(ok);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const ReceivedRequest& first = requests[0];
    const ReceivedRequest& second = requests[1];
    EXPECT_EQ(second.method, c.methodAfter);
    EXPECT_EQ(second.path, movedPath);
    EXPECT_EQ(second.header("X-Api-Key"), first.header("X-Api-Key"));
    EXPECT_EQ(second.header("X-Callsign"), "PY2ABC");
    if (c.keepsBody) {
        EXPECT_EQ(second.body, first.body);
        EXPECT_EQ(second.header("Content-Type"), "application/json");
    } else {
        EXPECT_EQ(second.body, "");
        EXPECT_EQ(second.header("Content-Type"), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ApiRedirectSameHost,
    ::testing::Values(FollowCase{"MovedGet", 301, "GET", "/api/agent/v1/ping", false, "GET", false},
                      FollowCase{"FoundGet", 302, "GET", "/api/agent/v1/ping", true, "GET", false},
                      FollowCase{"SeeOtherGet", 303, "GET", "/api/agent/v1/ping", true, "GET", false},
                      FollowCase{"TemporaryKeepsPost", 307, "POST", "/api/agent/v1/packets", false, "POST", true},
                      FollowCase{"PermanentKeepsPut", 308, "PUT", "/api/agent/v1/config", true, "PUT", true}));

// Followed as a browser would, 301, 302 and 303 turn an upload into a GET
// without body, and whatever answers that GET would pass for the server's
// verdict on contacts it never received.
TEST(ApiRedirect, NeverTurnsARequestWithABodyIntoAGet) {
    for (const int status : {301, 302, 303}) {
        for (const Reply& afterwards : {Reply(200, "{}"), Reply(405, R"({"detail":"Method Not Allowed"})")}) {
            for (const std::string method : {"POST", "PUT"}) {
                SCOPED_TRACE(method + " answered " + std::to_string(status) + ", then " +
                             std::to_string(afterwards.status));
                FakeServer server;
                const std::string path = method == "POST" ? "/api/agent/v1/packets" : "/api/agent/v1/config";
                const std::string location = server.url() + movedPath;
                server.reply(method, path, FakeServer::redirect(status, location));
                server.reply("GET", movedPath, afterwards);
                Client client(test::stationConfig(server.url()), test::agentVersion);

                const auto error =
                    method == "POST" ? client.SendPackets({}, 0).error() : client.SetVisibility("private").error();
                EXPECT_EQ(error.API(), nullptr);
                EXPECT_EQ(error.Text(), "o servidor redirecionou para outro endereço (" + location +
                                            "); corrija o endereço do servidor nas configurações");
                EXPECT_EQ(server.requestCount(), 1u);
            }
        }
    }
}

TEST(ApiRedirect, HostNamesCompareWithoutCase) {
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping", FakeServer::redirect(308, server.url("LocalHost") + movedPath));
    server.reply("GET", movedPath, {200, test::stationAnswer});
    const auto result = Client(test::stationConfig(server.url("localhost")), test::agentVersion).Ping();
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(ApiRedirect, KeyNeverReachesAnotherHost) {
    FakeServer other;
    other.reply("GET", movedPath, {200, test::stationAnswer});
    // 127.0.0.1 and localhost are the same machine but not the same host name.
    for (const std::string& location :
         {other.url("localhost") + movedPath, "ftp://127.0.0.1" + std::string(movedPath)}) {
        FakeServer server;
        server.reply("GET", "/api/agent/v1/ping", FakeServer::redirect(302, location));
        const auto result = Client(test::stationConfig(server.url()), test::agentVersion).Ping();

        ASSERT_FALSE(result.has_value()) << location;
        EXPECT_EQ(result.error().API(), nullptr);
        EXPECT_EQ(result.error().Text(), "o servidor redirecionou para outro endereço (" + location +
                                             "); corrija o endereço do servidor nas configurações");
        EXPECT_EQ(server.requestCount(), 1u);
    }
    EXPECT_EQ(other.requestCount(), 0u);
}

// The key goes with every hop; another port of the same host may be
// another program.
TEST(ApiRedirect, KeyNeverReachesAnotherPortOfTheHost) {
    FakeServer other;
    other.reply("GET", movedPath, {200, test::stationAnswer});
    const std::string otherPort = ":" + std::to_string(other.port());
    for (const std::string& location :
         {other.url() + movedPath, "https://127.0.0.1" + otherPort + movedPath, other.url("localhost") + movedPath}) {
        SCOPED_TRACE(location);
        FakeServer server;
        server.reply("GET", "/api/agent/v1/ping", FakeServer::redirect(307, location));
        const auto result = Client(test::stationConfig(server.url()), test::agentVersion).Ping();

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Text(), "o servidor redirecionou para outro endereço (" + location +
                                             "); corrija o endereço do servidor nas configurações");
    }
    EXPECT_EQ(other.requestCount(), 0u);
}

// http to https on its usual port is the one port change allowed. Nothing
// listens there in the tests: the attempt shows as a failed connection.
TEST(ApiRedirect, MayMoveToHttpsOnItsUsualPort) {
    for (const std::string& location :
         {"https://127.0.0.1" + std::string(movedPath), "https://127.0.0.1:443" + std::string(movedPath)}) {
        SCOPED_TRACE(location);
        FakeServer server;
        server.reply("GET", "/api/agent/v1/ping", FakeServer::redirect(301, location));
        const auto result =
            Client(test::stationConfig(server.url()), test::agentVersion, test::timeLimit(test::Patience)).Ping();

        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Text().find("redirecionou"), std::string::npos) << result.error().Text();
        EXPECT_TRUE(result.error().Text().starts_with("GET " + location)) << result.error().Text();
    }
}

// The address comes from the server and can be as long as a header.
TEST(ApiRedirect, LongAddressIsCutInTheError) {
    const std::string path = "/" + std::string(60000, 'a');
    for (const std::string& location : {"http://elsewhere.example" + path, "https://127.0.0.1" + path}) {
        FakeServer server;
        server.reply("GET", "/api/agent/v1/ping", FakeServer::redirect(301, location));
        const auto result =
            Client(test::stationConfig(server.url()), test::agentVersion, test::timeLimit(test::Patience)).Ping();

        ASSERT_FALSE(result.has_value());
        const std::string& text = result.error().Text();
        EXPECT_LE(text.size(), 500u) << text;
        EXPECT_NE(text.find(location.substr(0, 300) + "…"), std::string::npos) << text;
    }
}

TEST(ApiRedirect, GivesUpAfterTenRedirects) {
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping", FakeServer::redirect(302, "/api/agent/v1/ping"));
    const auto result = Client(test::stationConfig(server.url()), test::agentVersion).Ping();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().API(), nullptr);
    EXPECT_NE(result.error().Text().find("corrija o endereço do servidor"), std::string::npos);
    EXPECT_EQ(server.requestCount(), 11u);
}

TEST(ApiRedirect, TimeLimitSpansEveryHop) {
    FakeServer server;
    // Each hop alone fits well in the limit; the four together do not.
    const auto slowRedirect = [](std::string to) {
        return [to = std::move(to)](const ReceivedRequest&) {
            std::this_thread::sleep_for(150ms);  // a slow server, not a synchronisation
            return FakeServer::redirect(307, to);
        };
    };
    server.on("GET", "/api/agent/v1/ping", slowRedirect("/1"));
    server.on("GET", "/1", slowRedirect("/2"));
    server.on("GET", "/2", slowRedirect("/3"));
    server.on("GET", "/3", slowRedirect(movedPath));
    server.reply("GET", movedPath, {200, test::stationAnswer});

    const auto result = Client(test::stationConfig(server.url()), test::agentVersion, test::timeLimit(400ms)).Ping();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().API(), nullptr);
    EXPECT_LT(server.requestCount(), 5u);
}

class ApiTls : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FakeServer::tlsAvailable()) GTEST_SKIP() << "no TLS in this build";
    }
};

TEST_F(ApiTls, CertificateIsAlwaysVerified) {
    FakeServer server(FakeServer::Transport::Https);
    server.reply("GET", "/api/agent/v1/ping", {200, test::stationAnswer});
    const Config cfg = test::stationConfig(server.url());

    const auto trusted = Client(cfg, test::agentVersion, test::trusting(server.caFile())).Ping();
    EXPECT_TRUE(trusted.has_value()) << trusted.error().Text();

    const auto untrusted = Client(cfg, test::agentVersion).Ping();
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().API(), nullptr);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ApiTls, RedirectNeverDowngradesToHttp) {
    FakeServer secure(FakeServer::Transport::Https);
    FakeServer plain;

    // https -> http: the key would travel in clear text.
    const std::string down = plain.url() + movedPath;
    secure.reply("GET", "/api/agent/v1/ping", FakeServer::redirect(302, down));
    const auto downgraded =
        Client(test::stationConfig(secure.url()), test::agentVersion, test::trusting(secure.caFile())).Ping();
    ASSERT_FALSE(downgraded.has_value());
    EXPECT_EQ(downgraded.error().Text(), "o servidor redirecionou para um endereço sem criptografia (" + down +
                                             "); corrija o endereço do servidor nas configurações");
    EXPECT_EQ(plain.requestCount(), 0u);
}

}  // namespace
}  // namespace tessaly
