// Batches the server refuses: split until only the contacts it refuses on
// their own are set aside in rejected.jsonl, and put back on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "agent_harness.h"
#include "base/files.h"
#include "support/failing_ops.h"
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

constexpr const char* packetsPath = "/api/agent/v1/packets";

int numberOf(const std::string& xml) {
    return std::stoi(xml.substr(21));
}

std::vector<int> numbers(const std::vector<Item>& items) {
    std::vector<int> out;
    for (const auto& item : items) out.push_back(numberOf(item.XML));
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
}

Reply accepted(std::size_t n) {
    return Reply(200,
                 nlohmann::json{{"received", n}, {"saved", n}, {"deleted", 0}, {"ignored", 0}, {"invalid", 0}}.dump());
}

// Each upload's contacts by number, and whether the server took them.
struct Upload {
    std::vector<int> contacts;
    bool accepted;
};

// One agent on a data folder of its own, against a server that refuses
// what `serve` says.
struct AgentRun {
    TempDir dir;
    FakeServer server;
    Recorder rec;
    std::unique_ptr<Agent> agent;
    std::mutex mu;
    std::vector<Upload> uploads;  // under mu

    [[nodiscard]] std::vector<Upload> uploaded() {
        std::lock_guard lock(mu);
        return uploads;
    }

    // Before the uploads go: no request is in flight after these.
    ~AgentRun() {
        if (agent) agent->Stop();
        server.stop();
    }

    // refuse: the status with which the server refuses a body, or 0.
    void serve(std::function<int(const std::vector<int>&, const std::string& body)> refuse) {
        server.on("POST", packetsPath, [this, refuse](const test::ReceivedRequest& req) {
            std::vector<int> got;
            const auto body = nlohmann::json::parse(req.body);
            for (const auto& p : body["packets"]) got.push_back(numberOf(p["xml"]));
            const int status = refuse(got, req.body);
            {
                std::lock_guard lock(mu);
                uploads.push_back(Upload{got, status == 0});
            }
            if (status != 0) return Reply(status, status == 413 ? "" : R"({"detail":"contato inválido"})");
            return accepted(got.size());
        });
    }
    // Contacts set aside before the agent starts, as the sender does.
    void refusedBefore(std::initializer_list<int> contacts) {
        RejectedFile file(dir / "rejected.jsonl");
        std::vector<RejectedItem> items;
        for (const int i : contacts)
            items.push_back(RejectedItem{Item{test::numberedContact(i), NowUTC()}, NowUTC(), 422, "x"});
        ASSERT_TRUE(file.Append(items));
    }
    void fill(int n) {
        auto q = OpenQueue(dir.path());
        ASSERT_TRUE(q);
        std::vector<Item> items;
        for (int i = 0; i < n; ++i) items.push_back(Item{test::numberedContact(i), NowUTC()});
        ASSERT_TRUE((*q)->PushAll(std::move(items)));
    }
    void start(AgentOptions options) {
        ASSERT_TRUE(SaveConfig(test::readyConfig(server.url(), test::freeUDPPort()), dir.path()));
        agent = test::makeAgent(rec, std::move(options));
        EXPECT_TRUE(agent->Start());
    }
    void start() { start(test::fastOptions(dir.path(), rec)); }
    // The sender's first wait comes once the queue is empty.
    void waitUntilDrained() {
        ASSERT_TRUE(rec.waitUntil([&] { return !rec.waitsLocked().empty(); }));
        agent->Stop();
        EXPECT_EQ(rec.waits().front(), 60s);
    }
    std::vector<int> queued() const { return numbers((*OpenQueue(dir.path()))->Peek(1000).value()); }
    std::vector<int> setAside() const {
        std::vector<int> out;
        const auto read = ReadRejected(dir / "rejected.jsonl");
        for (const auto& r : read->Items) out.push_back(numberOf(r.Message.XML));
        return out;
    }
};

struct Refused : ::testing::Test, AgentRun {};

// Whatever the server refuses, a refused batch of n costs at most 2n-1
// requests, the good contacts reach it, only those it refuses alone are set
// aside, and the contacts are settled oldest first.
TEST(RefusedBatch, ARefusedBatchIsSplitUntilOnlyTheRefusedContactsAreLeft) {
    struct Case {
        const char* name;
        int queued;
        std::function<int(const std::vector<int>&, const std::string&)> refuse;
        std::size_t requests;
        std::vector<int> rejected;
    };
    const auto all = [](const std::vector<int>&, const std::string&) { return 422; };
    const auto poisoned = [](int bad) {
        return [bad](const std::vector<int>& got, const std::string&) {
            return std::ranges::count(got, bad) > 0 ? 400 : 0;
        };
    };
    // A proxy's body limit: a batch of 100 is refused, one of 25 passes.
    const auto bodyLimit = [](const std::vector<int>&, const std::string& body) {
        return body.size() > 5000 ? 413 : 0;
    };
    const std::vector<Case> cases = {
        {"refuses everything, 1", 1, all, 1, {0}},
        {"refuses everything, 2", 2, all, 3, {0, 1}},
        {"refuses everything, 7", 7, all, 13, range(0, 7)},
        {"refuses everything, 100", 100, all, 199, range(0, 100)},
        {"one poisoned contact among 100", 100, poisoned(37), 13, {37}},
        {"the first of 100 poisoned", 100, poisoned(0), 13, {0}},
        {"a body limit", 100, bodyLimit, 7, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRun r;
        r.serve(c.refuse);
        r.fill(c.queued);
        r.start();
        ASSERT_NO_FATAL_FAILURE(r.waitUntilDrained());

        const auto uploads = r.uploaded();
        EXPECT_EQ(uploads.size(), c.requests);
        EXPECT_LE(uploads.size(), static_cast<std::size_t>(2 * c.queued - 1));
        EXPECT_EQ(r.setAside(), c.rejected);
        EXPECT_TRUE(r.queued().empty());
        // Accepted and set aside, in the order they were settled: oldest first.
        std::vector<int> settled;
        for (const auto& u : uploads) {
            if (u.accepted) settled.insert(settled.end(), u.contacts.begin(), u.contacts.end());
            if (!u.accepted && u.contacts.size() == 1) settled.push_back(u.contacts[0]);
        }
        EXPECT_EQ(settled, range(0, c.queued));
        const auto s = r.agent->Status();
        EXPECT_EQ(s.Sent, c.queued - static_cast<int>(c.rejected.size()));
        EXPECT_EQ(s.Rejected, static_cast<std::int64_t>(c.rejected.size()));
        EXPECT_EQ(s.Pending, 0);
        // Refusals leave the connection state alone.
        if (s.Sent == 0) {
            for (const auto& status : r.rec.statuses()) EXPECT_FALSE(status.Connected);
        }
    }
}

TEST_F(Refused, SetAsideContactsAreKeptWithWhyAndLoggedOnce) {
    serve([](const std::vector<int>& got, const std::string&) {
        return std::ranges::count(got, 1) + std::ranges::count(got, 2) > 0 ? 422 : 0;
    });
    fill(4);
    const auto before = test::readFile(dir / "queue.jsonl");
    start();
    waitUntilDrained();
    EXPECT_EQ(rec.count("ERRO: servidor rejeitou 2 pacote(s): contato inválido — descartados"), 1u);
    EXPECT_EQ(rec.count("2 contato(s) recusado(s) guardados em " + PathText(dir / "rejected.jsonl") +
                        "; reenvie-os pela aba Status quando o servidor os aceitar"),
              1u);
    EXPECT_EQ(rec.countPrefix("ERRO: servidor rejeitou"), 1u);
    // Each line: the queue line's members, then when, the status and the detail.
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        return out;
    };
    const auto queueLines = lines(before);
    const auto rejectedLines = lines(test::readFile(dir / "rejected.jsonl"));
    ASSERT_EQ(rejectedLines.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string& queueLine = queueLines[static_cast<std::size_t>(i + 1)];
        const std::string& line = rejectedLines[static_cast<std::size_t>(i)];
        EXPECT_EQ(line.substr(0, queueLine.size() - 1), queueLine.substr(0, queueLine.size() - 1));
        const auto doc = nlohmann::ordered_json::parse(line);
        std::vector<std::string> keys;
        for (const auto& [key, value] : doc.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"xml", "received_at", "rejected_at", "status", "detail"}));
        EXPECT_EQ(doc["status"], 422);
        EXPECT_EQ(doc["detail"], "contato inválido");
        EXPECT_TRUE(ParseTime(doc["rejected_at"].get<std::string>()));
    }
}

// A contact queued while a refused batch is being split waits until every
// older one is settled.
TEST_F(Refused, NothingNewerGoesOutBeforeTheRefusedBatchIsSettled) {
    std::atomic<bool> added{false};
    serve([&](const std::vector<int>& got, const std::string&) {
        if (!added.exchange(true)) rec.agent.load()->HandlePacket(test::numberedContact(100));
        return std::ranges::count(got, 5) > 0 ? 422 : 0;
    });
    fill(10);
    start();
    waitUntilDrained();
    std::vector<int> sent;
    for (const auto& u : uploaded()) {
        if (u.accepted) sent.insert(sent.end(), u.contacts.begin(), u.contacts.end());
    }
    std::vector<int> expected = range(0, 10);
    expected.erase(expected.begin() + 5);
    expected.push_back(100);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(setAside(), std::vector<int>{5});
}

// Where they cannot be kept, they stay queued and the sender backs off; no
// request is repeated for them meanwhile.
TEST_F(Refused, ContactsStayQueuedWhileRejectedJsonlCannotBeWritten) {
    serve([](const std::vector<int>&, const std::string&) { return 422; });
    std::filesystem::create_directory(dir / "rejected.jsonl");
    fill(3);
    start();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 4; }));
    const auto waits = rec.waits();
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 4),
              (std::vector<std::chrono::milliseconds>{1ms, 2ms, 4ms, 8ms}));
    EXPECT_EQ(rec.countPrefix("ERRO: não foi possível guardar 3 contato(s) recusado(s): "), 1u);
    EXPECT_EQ(rec.countPrefix("ERRO: não foi possível ler os contatos recusados: "), 1u);
    EXPECT_EQ(rec.countPrefix("ERRO: servidor rejeitou"), 0u);
    EXPECT_EQ(queued(), range(0, 3));
    EXPECT_EQ(agent->Status().Pending, 3);

    std::filesystem::remove(dir / "rejected.jsonl");
    ASSERT_TRUE(rec.waitForLog("ERRO: servidor rejeitou 3 pacote(s): contato inválido — descartados"));
    ASSERT_TRUE(
        rec.waitUntil([&] { return !rec.statusesLocked().empty() && rec.statusesLocked().back().Pending == 0; }));
    agent->Stop();
    EXPECT_EQ(uploaded().size(), 5u);
    EXPECT_EQ(setAside(), range(0, 3));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(agent->Status().Rejected, 3);
}

TEST_F(Refused, TheOperatorPutsThemBackAtTheEndOfTheQueue) {
    {
        RejectedFile file(dir / "rejected.jsonl");
        ASSERT_TRUE(file.Append({RejectedItem{Item{test::numberedContact(7), NowUTC()}, NowUTC(), 422, "x"},
                                 RejectedItem{Item{test::numberedContact(8), NowUTC()}, NowUTC(), 422, "x"}}));
    }
    test::writeFile(dir / "rejected.jsonl", test::readFile(dir / "rejected.jsonl") + "estragada\n");
    fill(2);
    agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    // Counted at start, before anything runs.
    EXPECT_EQ(agent->Status().Rejected, 2);

    const auto moved = agent->ResendRejected();
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(*moved, 2u);
    EXPECT_EQ(queued(), (std::vector<int>{0, 1, 7, 8}));
    EXPECT_EQ(test::readFile(dir / "rejected.jsonl"), "estragada\n");
    EXPECT_EQ(agent->Status().Rejected, 0);
    EXPECT_EQ(agent->Status().Pending, 4);
    EXPECT_EQ(rec.count("2 contato(s) recusado(s) de volta à fila para reenvio"), 1u);

    // Put back only once.
    const auto again = agent->ResendRejected();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(queued().size(), 4u);
}

TEST(RefusedPutBack, PuttingBackLosesNothingWhenAFileFails) {
    struct Case {
        const char* name;
        const char* folderInPlaceOf;
    };
    for (const Case c : {Case{"queue.jsonl cannot be written", "queue.jsonl"},
                         Case{"rejected.jsonl cannot be read", "rejected.jsonl"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Recorder rec;
        {
            RejectedFile file(dir / "rejected.jsonl");
            ASSERT_TRUE(file.Append({RejectedItem{Item{test::numberedContact(7), NowUTC()}, NowUTC(), 422, "x"}}));
        }
        const std::string before = test::readFile(dir / "rejected.jsonl");
        auto agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
        const auto path = dir / c.folderInPlaceOf;
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);

        EXPECT_FALSE(agent->ResendRejected());
        EXPECT_EQ(rec.countPrefix("1 contato(s) recusado(s) de volta"), 0u);
        // Neither queued nor held in memory: nothing moved.
        EXPECT_EQ(agent->Status().Pending, 0);
        EXPECT_EQ(agent->Status().Held, 0);
        std::filesystem::remove(path);
        if (std::string(c.folderInPlaceOf) == "rejected.jsonl") {
            EXPECT_EQ(agent->Status().Pending, 0);  // nothing put back from a file not read
        } else {
            EXPECT_EQ(test::readFile(dir / "rejected.jsonl"), before);
            EXPECT_EQ(agent->Status().Rejected, 1);
        }
    }
}

// A put-back whose write fails moves nothing: the contacts are neither
// queued nor held in memory for a later write, so the next click moves
// each of them once.
TEST_F(Refused, AFailedPutBackMovesNothingAndTheNextMovesEachOnce) {
    refusedBefore({7});
    agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    {
        test::FailingOps ops;
        ops.fail(FileOp::Kind::Open, "queue.jsonl");
        EXPECT_FALSE(agent->ResendRejected());
        EXPECT_EQ(ops.hits(), 1);
    }
    auto s = agent->Status();
    EXPECT_EQ(s.Pending, 0);
    EXPECT_EQ(s.Held, 0);
    EXPECT_EQ(s.Rejected, 1);
    EXPECT_EQ(rec.countPrefix("1 contato(s) recusado(s) de volta"), 0u);
    EXPECT_EQ(agent->SaveHeld(0ms), 0u);

    const auto moved = agent->ResendRejected();
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(*moved, 1u);
    EXPECT_EQ(queued(), std::vector<int>{7});
    s = agent->Status();
    EXPECT_EQ(s.Pending, 1);
    EXPECT_EQ(s.Held, 0);
    EXPECT_EQ(s.Rejected, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "rejected.jsonl"));
}

// Once the queue has them they are moved, and said so, even when cutting
// them out of rejected.jsonl fails: a second click moves nothing, and the
// file is cut at the next chance.
TEST_F(Refused, APutBackWhoseCutFailsMovesEachContactOnce) {
    refusedBefore({7});
    agent = test::makeAgent(rec, test::fastOptions(dir.path(), rec));
    {
        test::FailingOps ops;
        ops.fail(FileOp::Kind::Remove, "rejected.jsonl");
        const auto moved = agent->ResendRejected();
        ASSERT_TRUE(moved) << moved.error().Text();
        EXPECT_EQ(*moved, 1u);
        EXPECT_EQ(ops.hits(), 1);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "rejected.jsonl"));
    EXPECT_EQ(agent->Status().Pending, 1);
    EXPECT_EQ(agent->Status().Rejected, 0);
    EXPECT_EQ(rec.count("1 contato(s) recusado(s) de volta à fila para reenvio"), 1u);
    EXPECT_EQ(rec.countPrefix("ERRO: não foi possível tirá-los de " + PathText(dir / "rejected.jsonl") + ": "), 1u);

    const auto again = agent->ResendRejected();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(queued(), std::vector<int>{7});
    EXPECT_FALSE(std::filesystem::exists(dir / "rejected.jsonl"));
    EXPECT_EQ(agent->Status().Rejected, 0);
}

// An append to rejected.jsonl whose flush fails may have reached the disk:
// the sender's next try leaves one copy, and putting it back queues one.
TEST_F(Refused, AnAppendOfUnknownOutcomeSetsAsideOnce) {
    serve([](const std::vector<int>&, const std::string&) { return 422; });
    fill(1);
    {
        test::FailingOps ops;
        ops.fail(FileOp::Kind::Flush, "rejected.jsonl");
        start();
        ASSERT_TRUE(
            rec.waitUntil([&] { return !rec.statusesLocked().empty() && rec.statusesLocked().back().Pending == 0; }));
        agent->Stop();
        EXPECT_EQ(ops.hits(), 1);
    }
    EXPECT_EQ(uploaded().size(), 1u);
    EXPECT_EQ(setAside(), std::vector<int>{0});
    EXPECT_EQ(agent->Status().Rejected, 1);
    const auto moved = agent->ResendRejected();
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(queued(), std::vector<int>{0});
}

// An observer that throws once the contacts are in rejected.jsonl (or out
// of memory there) does not set them aside again.
TEST_F(Refused, AThrowAfterSettingAsideDoesNotSetThemAsideAgain) {
    serve([](const std::vector<int>&, const std::string&) { return 422; });
    fill(3);
    ASSERT_TRUE(SaveConfig(test::readyConfig(server.url(), test::freeUDPPort()), dir.path()));
    std::atomic<bool> thrown{false};
    auto made = NewAgent(
        "0.1.0", rec.statusObserver(),
        [&, inner = rec.logObserver()](const std::string& line) {
            inner(line);
            if (line.find("servidor rejeitou") != std::string::npos && !thrown.exchange(true))
                throw std::runtime_error("observador");
        },
        test::fastOptions(dir.path(), rec));
    ASSERT_TRUE(made);
    agent = std::move(*made);
    rec.agent = agent.get();
    EXPECT_TRUE(agent->Start());
    ASSERT_TRUE(
        rec.waitUntil([&] { return !rec.statusesLocked().empty() && rec.statusesLocked().back().Pending == 0; }));
    agent->Stop();
    EXPECT_TRUE(thrown);
    EXPECT_EQ(rec.count("ERRO: observador"), 1u);
    EXPECT_EQ(setAside(), range(0, 3));
    EXPECT_EQ(uploaded().size(), 5u);
    EXPECT_TRUE(queued().empty());
}

// A part the server accepted while older contacts of the same split wait
// to be set aside, and rejected.jsonl cannot be written, is sent once: it
// waits for them, and leaves the queue with them.
TEST_F(Refused, AnAcceptedPartIsNotSentAgainWhileRefusedOnesCannotBeKept) {
    serve([](const std::vector<int>& got, const std::string&) { return std::ranges::count(got, 0) > 0 ? 422 : 0; });
    std::filesystem::create_directory(dir / "rejected.jsonl");
    fill(4);
    start();
    ASSERT_TRUE(rec.waitUntil([&] { return rec.waitsLocked().size() >= 4; }));
    // [0 1 2 3] refused, [0 1] refused, [0] refused, [1] accepted; then only
    // back-off while [0] cannot be kept.
    ASSERT_EQ(uploaded().size(), 4u);
    EXPECT_EQ(agent->Status().Sent, 1);
    std::filesystem::remove(dir / "rejected.jsonl");
    ASSERT_TRUE(
        rec.waitUntil([&] { return !rec.statusesLocked().empty() && rec.statusesLocked().back().Pending == 0; }));
    agent->Stop();
    std::map<int, int> accepted;
    for (const auto& u : uploaded()) {
        if (u.accepted) {
            for (const int c : u.contacts) ++accepted[c];
        }
    }
    EXPECT_EQ(accepted, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_EQ(uploaded().size(), 5u);
    EXPECT_EQ(setAside(), std::vector<int>{0});
    EXPECT_EQ(agent->Status().Sent, 3);
    EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace tessaly
