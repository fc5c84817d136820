#include "api/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "station.h"
#include "support/fake_server.h"

namespace tessaly {
namespace {

using namespace std::chrono;
using test::FakeServer;
using test::Reply;

constexpr const char* root = "/mapa/api/agent/v1";

std::vector<Item> threeItems() {
    const TimePoint t = sys_days{year{2024} / 5 / 1} + 12h + 34min + 56s;
    return {
        {"<contactinfo><call>PY2AA</call></contactinfo>", t + 789ms},
        {"<contactinfo><call>\"PY2BB\"</call></contactinfo>", t + 1s},
        {std::string("<contactinfo><call>PY\xff") + "</call></contactinfo>", t + 2s + 999999999ns},
    };
}

struct CallCase {
    const char* name;
    std::function<bool(Client&)> call;  // true on success
    const char* method;
    const char* path;
    std::optional<std::string> body;
};

// Shown in test names and failures.
void PrintTo(const CallCase& c, std::ostream* os) {
    *os << c.name;
}

class ApiClientRequests : public ::testing::TestWithParam<CallCase> {};

TEST_P(ApiClientRequests, CarryMethodPathHeadersAndExactBody) {
    const CallCase& c = GetParam();
    FakeServer server;
    server.reply("GET", std::string(root) + "/ping", {200, test::stationAnswer});
    server.reply("PUT", std::string(root) + "/config", {200, test::stationAnswer});
    server.reply("POST", std::string(root) + "/packets", {200, test::ingestAnswer});
    // The address's own path stays in front of the API's.
    Client client(test::stationConfig(server.url() + "/mapa"), test::agentVersion);

    EXPECT_TRUE(c.call(client));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("X-Callsign"), "PY2ABC");
    EXPECT_EQ(r.header("X-Api-Key"), "tsk_0123456789abcdef");
    EXPECT_EQ(r.header("X-Station-Name"), "Estação Rádio");
    EXPECT_EQ(r.header("X-Agent-Version"), "0.1.0");
    EXPECT_EQ(r.header("User-Agent"), "TessalyAgent/0.1.0");
    if (c.body) {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, *c.body);
    } else {
        EXPECT_EQ(r.header("Content-Type"), std::nullopt);
        EXPECT_EQ(r.body, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ApiClientRequests,
    ::testing::Values(
        CallCase{"Ping", [](Client& c) { return c.Ping().has_value(); }, "GET", "/mapa/api/agent/v1/ping",
                 std::nullopt},
        CallCase{"Visibility", [](Client& c) { return c.SetVisibility("delayed").has_value(); }, "PUT",
                 "/mapa/api/agent/v1/config", R"({"visibility":"delayed"})"},
        CallCase{"GridOnly", [](Client& c) { return c.SetPosition("GG66rm", "", "").has_value(); }, "PUT",
                 "/mapa/api/agent/v1/config", R"({"grid":"GG66rm","set_position":true})"},
        CallCase{"LatLonOnly", [](Client& c) { return c.SetPosition("", "-23.5505", "-46.6333").has_value(); }, "PUT",
                 "/mapa/api/agent/v1/config", R"({"lat":-23.5505,"lon":-46.6333,"set_position":true})"},
        CallCase{"LatLonWinOverGrid",
                 [](Client& c) { return c.SetPosition("GG66rm", "-23.5505", "-46.6333").has_value(); }, "PUT",
                 "/mapa/api/agent/v1/config", R"({"lat":-23.5505,"lon":-46.6333,"set_position":true})"},
        CallCase{"LatWithoutLonSendsGrid", [](Client& c) { return c.SetPosition("GG66", "-23.5", "").has_value(); },
                 "PUT", "/mapa/api/agent/v1/config", R"({"grid":"GG66","set_position":true})"},
        CallCase{"NoPosition", [](Client& c) { return c.SetPosition("", "", "").has_value(); }, "PUT",
                 "/mapa/api/agent/v1/config", R"({"set_position":true})"},
        CallCase{"UnparsableLatIsZero", [](Client& c) { return c.SetPosition("", "sul", "-46.5").has_value(); }, "PUT",
                 "/mapa/api/agent/v1/config", R"({"lat":0.0,"lon":-46.5,"set_position":true})"},
        CallCase{
            "ThreePacketsSevenPending", [](Client& c) { return c.SendPackets(threeItems(), 7).has_value(); }, "POST",
            "/mapa/api/agent/v1/packets",
            R"({"agent_version":"0.1.0","packets":[)"
            R"({"xml":"\u003ccontactinfo\u003e\u003ccall\u003ePY2AA\u003c/call\u003e\u003c/contactinfo\u003e",)"
            R"("received_at":"2024-05-01T12:34:56Z"},)"
            R"({"xml":"\u003ccontactinfo\u003e\u003ccall\u003e\"PY2BB\"\u003c/call\u003e\u003c/contactinfo\u003e",)"
            R"("received_at":"2024-05-01T12:34:57Z"},)"
            R"({"xml":"\u003ccontactinfo\u003e\u003ccall\u003ePY�\u003c/call\u003e\u003c/contactinfo\u003e",)"
            R"("received_at":"2024-05-01T12:34:58Z"}],)"
            R"("queue_pending":7,"station_name":"Estação Rádio"})"}));

TEST(ApiClient, DecodesTheServersAnswers) {
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping", {200, test::stationAnswer});
    server.reply("POST", "/api/agent/v1/packets", {201, test::ingestAnswer});
    Client client(test::stationConfig(server.url()), test::agentVersion);

    const auto station = client.Ping();
    ASSERT_TRUE(station.has_value()) << station.error().Text();
    const ServerConfig expected{"PY2ABC",
                                "Estação Rádio",
                                "delayed",
                                15,
                                -23.5,
                                -46.625,
                                "GG66",
                                "https://mapa.example/PY2ABC",
                                "https://mapa.example/p/xyz"};
    EXPECT_EQ(*station, expected);

    const auto ingest = client.SendPackets(threeItems(), 0);
    ASSERT_TRUE(ingest.has_value()) << ingest.error().Text();
    EXPECT_EQ(ingest->Received, 3);
    EXPECT_EQ(ingest->Saved, 2);
    EXPECT_EQ(ingest->Deleted, 1);
}

TEST(ApiClient, LineBreakInAHeaderValueIsRefusedBeforeSending) {
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping", {200, test::stationAnswer});
    Config cfg = test::stationConfig(server.url());
    cfg.APIKey = "tsk_abc\r\nX-Injected: 1";
    const auto result = Client(cfg, test::agentVersion).Ping();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().API(), nullptr);
    EXPECT_EQ(server.requestCount(), 0u);
}

struct ErrorCase {
    const char* name;
    int status;
    std::string body;
    std::string msg;
    bool fromServer = false;
};

// Shown in test names and failures.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ApiClientErrorAnswers : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ApiClientErrorAnswers, BecomeAnApiErrorWithTheServersOrTheStandardText) {
    const ErrorCase& c = GetParam();
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping",
                 {c.status, c.body, c.body.starts_with('{') ? "application/json" : "text/html"});
    const auto result = Client(test::stationConfig(server.url()), test::agentVersion).Ping();

    ASSERT_FALSE(result.has_value());
    const APIError* api = result.error().API();
    ASSERT_NE(api, nullptr) << result.error().Text();
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->Msg, c.msg);
    EXPECT_EQ(api->FromServer, c.fromServer);
    EXPECT_EQ(result.error().Text(), c.msg + " (HTTP " + std::to_string(c.status) + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ApiClientErrorAnswers,
    ::testing::Values(
        ErrorCase{"DetailText", 401, R"({"detail":"chave de API inválida"})", "chave de API inválida", true},
        ErrorCase{"NoBody", 401, "", "Unauthorized"},
        ErrorCase{"DetailList", 422, R"({"detail":[{"loc":["body"],"msg":"x"}]})", "Unprocessable Entity"},
        ErrorCase{"DetailObject", 404, R"({"detail":{"msg":"x"}})", "Not Found"},
        ErrorCase{"DetailNumber", 413, R"({"detail":413})", "Request Entity Too Large"},
        ErrorCase{"NotJson", 502, "<html><body>Bad Gateway</body></html>", "Bad Gateway"},
        ErrorCase{"JsonNoObject", 500, R"(["detail","x"])", "Internal Server Error"},
        ErrorCase{"NoReasonPhrase", 522, "", "HTTP 522"},
        ErrorCase{"NoReasonPhraseEmptyDetail", 599, R"({"detail":""})", "HTTP 599"},
        ErrorCase{"BlankDetail", 503, R"({"detail":" \n"})", "Service Unavailable"},
        ErrorCase{"LongDetail", 503, R"({"detail":")" + std::string(512 * 1024, 'x') + R"("})",
                  std::string(300, 'x') + "…", true},
        // Cut at the limit of what is read, it is no JSON.
        ErrorCase{"LongerThanReadDetail", 503, R"({"detail":")" + std::string(2 * 1024 * 1024, 'x') + R"("})",
                  "Service Unavailable"},
        // A redirect status without Location has nowhere to go.
        ErrorCase{"RedirectWithoutLocation", 302, "", "Found"},
        ErrorCase{"MultipleChoices", 300, R"({"detail":"escolha"})", "escolha", true}));

struct BadSuccessCase {
    const char* name;
    int status;
    std::string body;
};

// Shown in test names and failures.
void PrintTo(const BadSuccessCase& c, std::ostream* os) {
    *os << c.name;
}

class ApiClientBadSuccess : public ::testing::TestWithParam<BadSuccessCase> {};

TEST_P(ApiClientBadSuccess, IsAnErrorNotAnEmptyRecord) {
    const BadSuccessCase& c = GetParam();
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping", {c.status, c.body});
    const auto result = Client(test::stationConfig(server.url()), test::agentVersion).Ping();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().API(), nullptr);
    EXPECT_FALSE(result.error().Text().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, ApiClientBadSuccess,
                         ::testing::Values(BadSuccessCase{"NoContent", 204, ""}, BadSuccessCase{"EmptyOk", 200, ""},
                                           BadSuccessCase{"NotJson", 200, "ok"}, BadSuccessCase{"Array", 200, "[]"},
                                           BadSuccessCase{"WrongType", 200, R"({"delay_minutes":"15"})"}));

// A station answer of exactly `size` bytes, padded inside the name.
std::string answerOfSize(std::size_t size) {
    const std::string head = R"({"callsign":"PY2ABC","name":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(ApiClient, ReadsAtMostOneMebibyteOfAnAnswer) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping", {200, answerOfSize(mebibyte)});
    server.reply("PUT", "/api/agent/v1/config", {200, answerOfSize(mebibyte + 1)});
    Client client(test::stationConfig(server.url()), test::agentVersion);

    const auto whole = client.Ping();
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    EXPECT_EQ(whole->Callsign, "PY2ABC");

    // Cut at the limit, the closing brace is missing.
    const auto cut = client.SetVisibility("public");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().API(), nullptr);
    EXPECT_TRUE(cut.error().Text().starts_with("resposta inválida do servidor: ")) << cut.error().Text();
}

TEST(ApiClient, ParsersWordsOnAHugeAnswerAreCut) {
    FakeServer server;
    // Cut at the limit, the name never closes: the parser quotes all of it.
    server.reply("GET", "/api/agent/v1/ping", {200, R"({"name":")" + std::string(1024 * 1024 + 10, 'a')});
    const auto result = Client(test::stationConfig(server.url()), test::agentVersion).Ping();
    ASSERT_FALSE(result.has_value());
    const std::string& text = result.error().Text();
    EXPECT_LE(text.size(), 400u) << text;
    EXPECT_TRUE(text.ends_with(std::string(20, 'a') + "…")) << text;
    EXPECT_EQ(result.error().Kind(), FailureKind::BadAnswer);
}

// The answer's Date header in the HTTP form servers send.
std::string httpDate(sys_seconds t) {
    constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto midnight = floor<days>(t);
    const year_month_day date{midnight};
    const hh_mm_ss clock{t - midnight};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT", dayNames[weekday{midnight}.c_encoding()],
                  static_cast<unsigned>(date.day()), monthNames[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<long>(clock.hours().count()),
                  static_cast<long>(clock.minutes().count()), static_cast<long>(clock.seconds().count()));
    return text;
}

Reply dated(Reply r, std::string date) {
    r.headers.emplace_back("Date", std::move(date));
    return r;
}

// Each answer the client hears of, and the thread that heard it.
struct Heard {
    std::vector<AnswerTimes> times;
    std::vector<std::thread::id> threads;

    ClientOptions options(ClientOptions o = {}) {
        o.OnAnswer = [this](const AnswerTimes& t) {
            times.push_back(t);
            threads.push_back(std::this_thread::get_id());
        };
        return o;
    }
};

TEST(ApiClientAnswerTimes, ServerDateIsTheAnswersDateHeader) {
    const sys_seconds sunday = sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s;
    struct Case {
        std::optional<std::string> header;
        std::optional<TimePoint> date;
    };
    for (const auto& [header, date] : std::vector<Case>{
             {"Sun, 06 Nov 1994 08:49:37 GMT", sunday},
             {std::nullopt, std::nullopt},
             {"ontem às 14h", std::nullopt},
             {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
         }) {
        SCOPED_TRACE(header.value_or("(none)"));
        FakeServer server;
        const Reply answer(200, test::stationAnswer);
        server.reply("GET", "/api/agent/v1/ping", header ? dated(answer, *header) : answer);
        Heard heard;
        ASSERT_TRUE(Client(test::stationConfig(server.url()), test::agentVersion, heard.options()).Ping());

        ASSERT_EQ(heard.times.size(), 1u);
        const AnswerTimes& t = heard.times[0];
        EXPECT_EQ(t.ServerDate, date);
        EXPECT_LE(t.SentAt, t.AnsweredAt);
        EXPECT_EQ(heard.threads[0], std::this_thread::get_id());
    }
}

TEST(ApiClientAnswerTimes, ServerTwoHoursAheadShowsTwoHoursAhead) {
    FakeServer server;
    server.on("GET", "/api/agent/v1/ping", [](const test::ReceivedRequest&) {
        return dated({200, test::stationAnswer}, httpDate(floor<seconds>(system_clock::now() + 2h)));
    });
    Heard heard;
    ASSERT_TRUE(Client(test::stationConfig(server.url()), test::agentVersion, heard.options()).Ping());
    ASSERT_EQ(heard.times.size(), 1u);
    const AnswerTimes& t = heard.times[0];
    ASSERT_TRUE(t.ServerDate.has_value());
    const auto ahead = *t.ServerDate - t.SentAt;
    EXPECT_GT(ahead, 2h - 2s);
    EXPECT_LT(ahead, 2h + 2s);
}

TEST(ApiClientAnswerTimes, OnlyTheFinalAnswerOfARedirectCounts) {
    const std::string sunday = "Sun, 06 Nov 1994 08:49:37 GMT";
    for (const std::optional<std::string>& last : {std::optional<std::string>(), std::optional(sunday)}) {
        SCOPED_TRACE(last.value_or("(none)"));
        FakeServer server;
        server.reply("GET", "/api/agent/v1/ping",
                     dated(FakeServer::redirect(307, "/moved"), "Sat, 01 Jan 2000 00:00:00 GMT"));
        const Reply answer(200, test::stationAnswer);
        server.reply("GET", "/moved", last ? dated(answer, *last) : answer);
        Heard heard;
        ASSERT_TRUE(Client(test::stationConfig(server.url()), test::agentVersion, heard.options()).Ping());
        ASSERT_EQ(heard.times.size(), 1u);
        const TimePoint sent = sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s;
        EXPECT_EQ(heard.times[0].ServerDate, last ? std::optional(sent) : std::nullopt);
    }
}

TEST(ApiClientAnswerTimes, EveryAnswerCountsNoFailureToGetOne) {
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping",
                 dated({401, R"({"detail":"chave inválida"})"}, "Sat, 01 Jan 2000 00:00:00 GMT"));
    server.reply("POST", "/api/agent/v1/packets", {503, ""});
    server.hang("PUT", "/api/agent/v1/config");
    const Config cfg = test::stationConfig(server.url());
    Heard heard;
    ASSERT_FALSE(Client(cfg, test::agentVersion, heard.options()).Ping());
    ASSERT_FALSE(Client(cfg, test::agentVersion, heard.options()).SendPackets({}, 0));
    ASSERT_EQ(heard.times.size(), 2u);
    EXPECT_EQ(heard.times[0].ServerDate, sys_days{year{2000} / 1 / 1} + 0s);
    EXPECT_EQ(heard.times[1].ServerDate, std::nullopt);

    // No answer in time, then none at all.
    ASSERT_FALSE(Client(cfg, test::agentVersion, heard.options(test::timeLimit(300ms))).SetVisibility("public"));
    const std::string address = server.url();
    server.stop();
    ASSERT_FALSE(Client(test::stationConfig(address), test::agentVersion, heard.options()).Ping());
    EXPECT_EQ(heard.times.size(), 2u);
}

}  // namespace
}  // namespace tessaly
