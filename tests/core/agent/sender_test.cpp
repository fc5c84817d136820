#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_harness.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Recorder;
using test::Reply;
using test::TempDir;

// The default ping answer; its map_url is what the empty-queue test later looks for in the agent's
// status.
constexpr auto publicStation = R"({"callsign":"PY3XXX","name":"Estação","visibility":"public","delay_minutes":0,
    "lat":null,"lon":null,"grid":"GG40","map_url":"https://mapa/m/PY3XXX","private_url":null})";

Reply accepted(const test::ReceivedRequest& req) {
    const auto n = nlohmann::json::parse(req.body)["packets"].size();
    return Reply(200,
                 nlohmann::json{{"received", n}, {"saved", n}, {"deleted", 0}, {"ignored", 1}, {"invalid", 2}}.dump());
}

// The queue object is released on return, so an agent started afterwards opens the same directory
// with contacts 0 to n-1 already stored.
void fillQueue(const std::filesystem::path& dir, int n) {
    auto q = OpenQueue(dir);
    ASSERT_TRUE(q);
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*q)->Push(test::numberedContact(i), NowUTC()));
}

struct Sender : ::testing::Test {
    TempDir dir;
    FakeServer server;
    Recorder rec;
    std::unique_ptr<Agent> agent;

    void SetUp() override {
        server.reply("GET", "/api/agent/v1/ping", Reply(200, publicStation));
        server.on("POST", "/api/agent/v1/packets", accepted);
    }
    void TearDown() override {
        if (agent) agent->Stop();
    }
    void start(const std::string& base, AgentOptions options) {
        ASSERT_TRUE(SaveConfig(test::readyConfig(base, test::freeUDPPort()), dir.path()));
        agent = test::makeAgent(rec, std::move(options));
        EXPECT_TRUE(agent->Start());
    }
    void start() { start(server.url(), test::fastOptions(dir.path(), rec)); }
    std::vector<test::ReceivedRequest> posts() const {
        std::vector<test::ReceivedRequest> out;
        for (auto& r : server.requests()) {
            if (r.method == "POST") out.push_back(r);
        }
        return out;
    }
};

// The upload may leave while the contact is still being written; what the
// operator reads must still put "queued" before "sent", in the log and in
// the counts, however slow the thread that reports it. The intake is held
// up in its report for as long as the sender would need to overtake it.
TEST_F(Sender, AContactIsReportedQueuedBeforeItIsReportedSent) {
    std::mutex mu;
    std::condition_variable cv;
    bool sent = false;
    auto status = rec.statusObserver();
    auto log = rec.logObserver();
    AgentOptions options = test::fastOptions(dir.path(), rec);
    ASSERT_TRUE(SaveConfig(test::readyConfig(server.url(), test::freeUDPPort()), dir.path()));
    auto made = NewAgent(
        "0.1.0",
        [&](const tessaly::Status& s) {
            status(s);
            if (s.Received == 1 && s.Sent == 0) {
                std::unique_lock lock(mu);
                cv.wait_for(lock, 500ms, [&] { return sent; });
            }
        },
        [&](const std::string& line) {
            log(line);
            if (line.find("Enviados") == std::string::npos) return;
            std::lock_guard lock(mu);
            sent = true;
            cv.notify_all();
        },
        std::move(options));
    ASSERT_TRUE(made) << made.error().Text();
    agent = std::move(*made);
    rec.agent = agent.get();
    EXPECT_TRUE(agent->Start());
    test::sendUDP(static_cast<std::uint16_t>(agent->Config().UDPPort), test::testData("contactinfo-1.xml"));
    ASSERT_TRUE(rec.waitForLog("Enviados 1 pacote(s): 1 salvos, 0 excluídos, 3 ignorados"));
    agent->Stop();

    const auto logs = rec.logs();
    const auto lineOf = [&](auto is) { return std::find_if(logs.begin(), logs.end(), is) - logs.begin(); };
    EXPECT_LT(lineOf([](const std::string& l) { return l.ends_with("(na fila)"); }),
              lineOf([](const std::string& l) { return l.starts_with("Enviados"); }))
        << ::testing::PrintToString(logs);
    for (const auto& s : rec.statuses()) EXPECT_GE(s.Received, s.Sent);
}

// What the start found (a backlog, a rejected file it cannot read) is said
// before the threads it starts say anything: the start's own thread is held
// up at its first such line for as long as a sender would need to overtake
// it, and nothing may.
TEST_F(Sender, WhatTheStartFoundIsSaidBeforeAnyThreadItStartsSpeaks) {
    fillQueue(dir.path(), 3);
    std::filesystem::create_directory(dir / "rejected.jsonl");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> lines;  // each with whether the start's thread said it
    const auto starter = std::this_thread::get_id();
    auto log = rec.logObserver();
    ASSERT_TRUE(SaveConfig(test::readyConfig(server.url(), test::freeUDPPort()), dir.path()));
    auto made = NewAgent(
        "0.1.0", rec.statusObserver(),
        [&](const std::string& line) {
            log(line);
            const bool own = std::this_thread::get_id() == starter;
            std::unique_lock lock(mu);
            lines.emplace_back(line.substr(10), own);
            cv.notify_all();
            if (own && line.find("pendentes") != std::string::npos) {
                cv.wait_for(lock, 2s, [&] { return std::ranges::any_of(lines, [](auto& l) { return !l.second; }); });
            }
        },
        test::fastOptions(dir.path(), rec));
    ASSERT_TRUE(made) << made.error().Text();
    agent = std::move(*made);
    rec.agent = agent.get();
    EXPECT_TRUE(agent->Start());
    ASSERT_TRUE(rec.waitUntil([&] { return rec.countPrefixLocked("Enviados 3 pacote(s)") > 0; }));
    agent->Stop();

    std::lock_guard lock(mu);
    const auto at = [&](auto is) { return std::ranges::find_if(lines, is) - lines.begin(); };
    const auto said = [&](std::string_view text) { return at([&](auto& l) { return l.first.starts_with(text); }); };
    const auto firstOther = at([](auto& l) { return !l.second; });
    const auto all = ::testing::PrintToString(lines);
    ASSERT_LT(firstOther, std::ssize(lines)) << all;
    EXPECT_LT(said("Escutando o N1MM"), said("3 contato(s) pendentes da última execução serão enviados")) << all;
    EXPECT_LT(said("3 contato(s) pendentes da última execução serão enviados"), firstOther) << all;
    EXPECT_LT(said("ERRO: não foi possível ler os contatos recusados: "), firstOther) << all;
}

TEST_F(Sender, ContactDatagramReachesTheServerWithItsExactText) {
    start();
    const std::string xml = test::testData("contactinfo-1.xml");
    test::sendUDP(static_cast<std::uint16_t>(agent->Config().UDPPort), xml);
    ASSERT_TRUE(rec.waitForLog("Enviados 1 pacote(s): 1 salvos, 0 excluídos, 3 ignorados"));
    const auto p = posts();
    ASSERT_EQ(p.size(), 1u);
    const auto body = nlohmann::json::parse(p[0].body);
    EXPECT_EQ(body["packets"][0]["xml"], xml);
    // The count leaves out the batch being uploaded: the single contact is in this request, so
    // nothing else is pending.
    EXPECT_EQ(body["queue_pending"], 0);
    EXPECT_EQ(body["station_name"], "PC Run");
    EXPECT_EQ(p[0].header("X-Api-Key"), "tsk_secret");
    const auto s = agent->Status();
    EXPECT_TRUE(s.Connected);
    EXPECT_EQ(s.ServerMsg, "Conectado");
    EXPECT_EQ(s.Sent, 1);
    EXPECT_EQ(s.Pending, 0);
    // A default TimePoint would mean that no upload had been recorded.
    EXPECT_NE(s.LastSentAt, TimePoint{});
}

TEST_F(Sender, BacklogDrainsInBatchesBackToBackThenWaitsTheQuietInterval) {
    fillQueue(dir.path(), 250);
    start();
    // The first recorded wait comes once the backlog is gone, so by then the uploads have all been
    // made.
    ASSERT_TRUE(rec.waitUntil([&] { return !rec.waitsLocked().empty(); }));
    const auto p = posts();
    ASSERT_EQ(p.size(), 3u);
    const std::size_t sizes[] = {100, 100, 50};
    // What remains after each batch: 250 - 100 = 150, 150 - 100 = 50, 50 - 50 = 0.
    const int pending[] = {150, 50, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto body = nlohmann::json::parse(p[i].body);
        EXPECT_EQ(body["packets"].size(), sizes[i]);
        EXPECT_EQ(body["queue_pending"], pending[i]);
    }
    // Contacts are numbered from 0, so the second batch must open with number 100: order is kept,
    // with none repeated or skipped at the boundary.
    EXPECT_EQ(nlohmann::json::parse(p[1].body)["packets"][0]["xml"], test::numberedContact(100));
    EXPECT_EQ(rec.waits(), std::vector<std::chrono::milliseconds>{60s});  // no pause between batches
    EXPECT_EQ(agent->Status().Sent, 250);
    // Pending message comes after the listener's line.
    const auto logs = rec.logs();
    const auto listening = std::find_if(logs.begin(), logs.end(), [](auto& l) { return l.starts_with("Escutando"); });
    const auto pendingLine =
        std::find(logs.begin(), logs.end(), "250 contato(s) pendentes da última execução serão enviados");
    ASSERT_NE(pendingLine, logs.end());
    EXPECT_LT(listening, pendingLine);
    auto reopened = OpenQueue(dir.path());
    EXPECT_EQ((*reopened)->Len(), 0u);
}

TEST_F(Sender, ServerDownBacksOffKeepsItemsAndLogsOnce) {
    fillQueue(dir.path(), 3);
    const std::string base = server.url();
    server.stop();  // connections are refused from now on
    start(base, test::fastOptions(dir.path(), rec));
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 8; }));
    agent->Stop();
    const auto waits = rec.waits();
    const std::vector<std::chrono::milliseconds> expected{1ms, 2ms, 4ms, 8ms, 16ms, 30ms, 30ms, 30ms};
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 8), expected);
    const auto s = agent->Status();
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.ServerMsg, "Sem conexão com o servidor");
    EXPECT_EQ(s.Pending, 3);
    // Ours first, then the library's words.
    EXPECT_EQ(rec.countPrefix("ERRO: Sem conexão com o servidor (sem conexão com o servidor: POST "), 1u);
    EXPECT_EQ((*OpenQueue(dir.path()))->Len(), 3u);
}

// One failing answer with the two texts it must produce. The log wraps the reason as "ERRO: reason
// (error text)", and the error text itself ends in the status code, hence the nested brackets.
struct ReasonCase {
    const char* name;
    Reply answer;
    std::string reason;  // the status's ServerMsg
    std::string log;
};

// Shown in test names and failures.
void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the Sender fixture to the parameter, so each case gets its own server, directory and
// agent.
struct SenderReason : Sender, ::testing::WithParamInterface<ReasonCase> {};

// However the server words its failure, it reads as failing, on one line.
TEST_P(SenderReason, AFailingServerReadsAsFailing) {
    const ReasonCase& c = GetParam();
    // Replaces the answer set in SetUp. The queue is empty, so the ping is the request that meets
    // the failure.
    server.reply("GET", "/api/agent/v1/ping", c.answer);
    start();
    ASSERT_TRUE(rec.waitForLog(c.log)) << ::testing::PrintToString(rec.logs());
    EXPECT_EQ(agent->Status().ServerMsg, c.reason);
    EXPECT_FALSE(agent->Status().Connected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SenderReason,
    ::testing::Values(ReasonCase{"Detail", Reply(401, R"({"detail":"Chave de API inválida"})"), "Chave de API inválida",
                                 "ERRO: Chave de API inválida (Chave de API inválida (HTTP 401))"},
                      ReasonCase{"NoDetail", Reply(401, ""), "chave de API recusada (HTTP 401)",
                                 "ERRO: chave de API recusada (HTTP 401) (Unauthorized)"},
                      ReasonCase{"Forbidden", Reply(403, "<html>no</html>"), "acesso negado (HTTP 403)",
                                 "ERRO: acesso negado (HTTP 403) (Forbidden)"},
                      ReasonCase{"NoReasonPhrase", Reply(522, ""), "erro no servidor (HTTP 522)",
                                 "ERRO: erro no servidor (HTTP 522)"},
                      ReasonCase{"EmptyDetail", Reply(520, R"({"detail":""})"), "erro no servidor (HTTP 520)",
                                 "ERRO: erro no servidor (HTTP 520)"},
                      ReasonCase{"TooMany", Reply(429, ""), "servidor sobrecarregado (HTTP 429)",
                                 "ERRO: servidor sobrecarregado (HTTP 429) (Too Many Requests)"},
                      ReasonCase{"ControlCharacters",
                                 Reply(500, R"({"detail":"fora\u001b[2J\n10:00:00  Conectado\u0085"})"),
                                 "fora\uFFFD[2J\uFFFD10:00:00  Conectado\uFFFD",
                                 "ERRO: fora\uFFFD[2J\uFFFD10:00:00  Conectado\uFFFD (fora\uFFFD[2J\uFFFD10:00:00  "
                                 "Conectado\uFFFD (HTTP 500))"}));

TEST_F(Sender, HugeCountsFromTheServerDoNotOverflow) {
    using Limits = std::numeric_limits<std::int64_t>;
    // Owned by the handler: the server may call it until the agent stops,
    // after this body has returned.
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.on("POST", "/api/agent/v1/packets", [calls](const test::ReceivedRequest&) {
        const bool first = (*calls)++ == 0;
        // The log shows ignored plus invalid, so both ends of the range are tried: max + max must
        // stay at 9223372036854775807, and min + (-1) at -9223372036854775808.
        return Reply(200, nlohmann::json{{"received", 1},
                                         {"saved", 1},
                                         {"deleted", 0},
                                         {"ignored", first ? Limits::max() : Limits::min()},
                                         {"invalid", first ? Limits::max() : -1}}
                              .dump());
    });
    fillQueue(dir.path(), 1);
    start();
    ASSERT_TRUE(rec.waitForLog("Enviados 1 pacote(s): 1 salvos, 0 excluídos, 9223372036854775807 ignorados"));
    // A new contact wakes the sender, which would otherwise sit out its quiet interval before the
    // second upload.
    agent->HandlePacket(test::numberedContact(1));
    ASSERT_TRUE(rec.waitForLog("Enviados 1 pacote(s): 1 salvos, 0 excluídos, -9223372036854775808 ignorados"));
}

// 301, 302 and 303 would turn the upload into a GET, and the {} that a moved
// page answers to it would pass for the server's acceptance.
TEST_F(Sender, ARedirectedUploadStaysQueued) {
    server.reply("POST", "/api/agent/v1/packets", FakeServer::redirect(302, "/api/agent/v1/moved"));
    server.reply("GET", "/api/agent/v1/moved", Reply(200, "{}"));
    fillQueue(dir.path(), 3);
    const std::string fileBefore = test::readFile(dir / "queue.jsonl");
    start();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 2; }));
    agent->Stop();
    EXPECT_EQ(rec.countPrefix("ERRO: Sem conexão com o servidor (falha na comunicação com o servidor: o servidor "
                              "redirecionou para outro endereço ("),
              1u);
    EXPECT_EQ(agent->Status().Sent, 0);
    EXPECT_EQ(agent->Status().Pending, 3);
    EXPECT_EQ(test::readFile(dir / "queue.jsonl"), fileBefore);
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/api/agent/v1/moved");
}

TEST_F(Sender, WakeDuringBackoffRetriesAtOnceWithTheDoubledBackoff) {
    fillQueue(dir.path(), 1);
    server.reply("POST", "/api/agent/v1/packets", Reply(503));
    auto options = test::fastOptions(dir.path(), rec);
    options.Retry.BackoffInitial = 10s;
    options.Retry.BackoffMax = 60s;
    start(server.url(), options);
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() == 1; }));
    EXPECT_EQ(agent->Status().ServerMsg, "erro no servidor (HTTP 503)");
    agent->Wake();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() == 2; }));
    EXPECT_EQ(rec.waits(), (std::vector<std::chrono::milliseconds>{10s, 20s}));
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(rec.countPrefix("ERRO: erro no servidor (HTTP 503) (Service Unavailable)"), 1u);
}

TEST_F(Sender, EmptyQueuePingsAtOnceThenEveryQuietInterval) {
    auto options = test::fastOptions(dir.path(), rec);
    options.Retry.QuietInterval = 20ms;
    start(server.url(), options);
    ASSERT_TRUE(server.waitForRequests(3));
    const auto waits = rec.waits();  // before Stop, which aborts a ping in flight
    agent->Stop();
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/api/agent/v1/ping");
    const auto s = agent->Status();
    EXPECT_TRUE(s.Connected);
    ASSERT_NE(s.Server, nullptr);
    EXPECT_EQ(s.Server->MapURL, "https://mapa/m/PY3XXX");
    for (auto w : waits) EXPECT_EQ(w, 20ms);
    EXPECT_TRUE(rec.logs().size() == 1);  // only the listener's line: pings log nothing
}

TEST_F(Sender, InvalidSettingsSendNothing) {
    fillQueue(dir.path(), 2);
    agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));  // no config.json
    EXPECT_TRUE(agent->Start());
    ASSERT_TRUE(rec.waitUntil([&] { return !rec.waitsLocked().empty(); }));
    agent->Wake();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 2; }));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(agent->Status().ServerMsg, "Configure o agente");
    EXPECT_EQ(rec.waits()[0], 60s);
}

TEST_F(Sender, StopAbortsAHangingUploadAndKeepsTheBatch) {
    fillQueue(dir.path(), 5);
    server.hang("POST", "/api/agent/v1/packets");
    auto options = test::fastOptions(dir.path(), rec);
    // Waited out, the upload would hold Stop up twice as long as anything
    // that must happen may take.
    options.RequestTimeout = 2 * test::Patience;
    start(server.url(), options);
    ASSERT_TRUE(server.waitForRequests(1));
    const auto before = rec.statuses().size();
    const auto t0 = std::chrono::steady_clock::now();
    agent->Stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, test::Patience) << "Stop took " << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(rec.statuses().size(), before);  // no status change on stop
    EXPECT_EQ(agent->Status().Pending, 5);
    EXPECT_EQ((*OpenQueue(dir.path()))->Len(), 5u);
}

// The key refused: told at once, tried again only at the back-off's
// longest wait, and at once when the operator saves; its end told once.
TEST_F(Sender, ARefusedKeyIsToldAtOnceAndTriedAgainOnlyAtTheLongestWait) {
    server.reply("GET", "/api/agent/v1/ping", Reply(401, ""));
    auto options = test::fastOptions(dir.path(), rec);
    options.Retry.BackoffMax = 1h;  // only the save can bring the next try
    start(server.url(), options);
    const std::string refused =
        "O servidor recusou a chave de API: os contatos ficam na fila. Gere uma nova chave no site do mapa (Config) e "
        "cole em Configuração.";
    ASSERT_TRUE(rec.waitForNotice(refused));
    ASSERT_TRUE(rec.waitUntil([&] { return !rec.waitsLocked().empty(); }));
    EXPECT_EQ(rec.waits().back(), 1h);
    EXPECT_EQ(agent->Status().ServerMsg, "chave de API recusada (HTTP 401)");

    server.reply("GET", "/api/agent/v1/ping", Reply(200, publicStation));
    ASSERT_TRUE(agent->ApplyConfig(agent->Config()));
    ASSERT_TRUE(rec.waitForNotice("Os contatos voltaram a chegar ao mapa."));
    EXPECT_EQ(rec.noticesTold(), (std::vector<std::string>{"+" + refused, "-Os contatos voltaram a chegar ao mapa."}));
    EXPECT_EQ(rec.count("AVISO: " + refused), 1u);
}

// The server failing is told once it has failed for the whole interval,
// on time even while the back-off waits far longer; the upload that ends
// it says how many it took.
TEST_F(Sender, AServerFailingIsToldOnTimeWhateverTheRetriesAndItsEndOnce) {
    server.reply("POST", "/api/agent/v1/packets", Reply(503, ""));
    fillQueue(dir.path(), 2);
    auto options = test::fastOptions(dir.path(), rec);
    options.Retry.BackoffInitial = 1h;
    options.Retry.BackoffMax = 1h;
    options.ServerFailingFor = 50ms;
    start(server.url(), options);
    const std::string failing =
        "Os contatos não chegam ao mapa há 0 min: erro no servidor (HTTP 503). Eles ficam na fila e seguem sozinhos "
        "quando o servidor voltar.";
    ASSERT_TRUE(rec.waitForNotice(failing)) << ::testing::PrintToString(rec.noticesTold());
    EXPECT_EQ(posts().size(), 1u);  // told by the timer, not by a retry

    server.on("POST", "/api/agent/v1/packets", accepted);
    agent->Wake(WakeReason::Operator);
    ASSERT_TRUE(rec.waitForNotice("Os contatos voltaram a chegar ao mapa: 2 enviado(s) da fila."));
    EXPECT_EQ(rec.noticesTold().size(), 2u);
    EXPECT_EQ(agent->Status().ServerMsg, "Conectado");
}

// The server's Date, as HTTP writes it.
std::string httpDate(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// N1MM stamps contacts with this PC's clock: one far from the server's is
// told once, and shown while it lasts; an answer without a Date changes
// nothing.
TEST_F(Sender, ThisPCsClockOffTheServersIsToldOnceAndShown) {
    auto ahead = std::make_shared<std::atomic<int>>(2 * 3600 + 3 * 60 + 30);  // the server's, in seconds
    auto dated = std::make_shared<std::atomic<bool>>(true);
    server.on("GET", "/api/agent/v1/ping", [ahead, dated](const test::ReceivedRequest&) {
        Reply r(200, publicStation);
        if (*dated)
            r.headers.emplace_back("Date", httpDate(std::chrono::system_clock::now() + std::chrono::seconds(*ahead)));
        return r;
    });
    start();
    const std::string told =
        "O relógio deste PC está 2 h 3 min atrasado em relação ao servidor, e o N1MM registra os contatos com ele: "
        "acerte o relógio do Windows (Configurações > Hora e idioma > Sincronizar agora).";
    ASSERT_TRUE(rec.waitForNotice(told)) << ::testing::PrintToString(rec.noticesTold());
    EXPECT_NEAR(static_cast<double>(agent->Status().ClockOffset), -(2 * 3600 + 3 * 60 + 30), 3);

    // No Date: as it was. Then set right: the line goes, and nothing is told.
    *dated = false;
    agent->RefreshServer();
    EXPECT_NE(agent->Status().ClockOffset, 0);
    *dated = true;
    *ahead = 90;  // within two minutes
    agent->RefreshServer();
    EXPECT_EQ(agent->Status().ClockOffset, 0);
    *ahead = -3600;
    agent->RefreshServer();
    EXPECT_NEAR(static_cast<double>(agent->Status().ClockOffset), 3600, 3);
    EXPECT_EQ(rec.noticesTold(), std::vector<std::string>{"+" + told});  // once per start
}

// Held contacts the server took leave the queue without being written:
// the disk's problem ends with them, so the next failure of the disk is
// said again.
TEST_F(Sender, TheDisksProblemEndsWhenItsHeldContactsAreSent) {
    auto options = test::fastOptions(dir.path(), rec);
    options.HeldRetryEvery = 1h;  // the keeper stays out of it
    start(server.url(), options);
    ASSERT_TRUE(rec.waitForLog("Escutando o N1MM na porta UDP " + std::to_string(agent->Config().UDPPort)));
    const auto d = dir.path();
    const auto breakDisk = [&](const char* aside) {
        std::filesystem::create_directory(d / "queue.jsonl.tmp");
        if (std::filesystem::exists(d / "queue.jsonl")) std::filesystem::rename(d / "queue.jsonl", d / aside);
        std::filesystem::create_directory(d / "queue.jsonl");
    };
    breakDisk("moved");
    agent->HandlePacket(test::numberedContact(1));
    ASSERT_TRUE(rec.waitForNotice("Os contatos que estavam só na memória chegaram ao mapa."))
        << ::testing::PrintToString(rec.noticesTold());
    ASSERT_TRUE(rec.waitUntil([&] { return rec.statusesLocked().back().Held == 0; }));

    std::filesystem::remove(d / "queue.jsonl");
    std::filesystem::remove(d / "queue.jsonl.tmp");
    agent->HandlePacket(test::numberedContact(2));
    ASSERT_TRUE(rec.waitUntil([&] { return rec.statusesLocked().back().Sent == 2; }));
    breakDisk("moved2");
    agent->HandlePacket(test::numberedContact(3));
    ASSERT_TRUE(rec.waitUntil([&] { return rec.countPrefixLocked("ERRO: não foi possível gravar") == 2; }));
    // Back within minutes of its end: said in the log, not told again.
    EXPECT_EQ(rec.noticesTold().size(), 2u);
}

}  // namespace
}  // namespace tessaly
