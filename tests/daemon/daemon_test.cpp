// The real tessaly-agentd, run as a child process with a temporary data
// directory, against the fake map server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/instance_lock.h"
#include "child_process.h"
#include "config/config.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"

namespace tessaly::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto station = R"({"callsign":"PY3DMN","name":"Estação","visibility":"public","delay_minutes":0,
    "lat":null,"lon":null,"grid":"GG40","map_url":"https://mapa/m/PY3DMN","private_url":null})";
constexpr const char* packetsPath = "/api/agent/v1/packets";

Reply accepted(const ReceivedRequest& req) {
    const auto n = nlohmann::json::parse(req.body)["packets"].size();
    return Reply(200,
                 nlohmann::json{{"received", n}, {"saved", n}, {"deleted", 0}, {"ignored", 0}, {"invalid", 0}}.dump());
}

Config daemonConfig(const std::string& server, std::uint16_t port) {
    Config c = DefaultConfig();
    c.Callsign = "PY3DMN";
    c.APIKey = "tsk_daemon";
    c.Server = server;
    c.UDPPort = port;
    c.StationName = "Servidor da estação";
    return c;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// "HH:MM:SS  " and a message, as the agent logs (std::regex would do, but
// GCC 12 warns inside it under the sanitizers).
bool isLogLine(std::string_view line) {
    const auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    return line.size() > 10 && digit(0) && digit(1) && line[2] == ':' && digit(3) && digit(4) && line[5] == ':' &&
           digit(6) && digit(7) && line.substr(8, 2) == "  " && line[10] != ' ';
}

std::size_t queuedLines(const fs::path& dir) {
    if (!fs::exists(dir / "queue.jsonl")) return 0;
    return lines(readFile(dir / "queue.jsonl")).size();
}

// One data directory with valid settings, a fake server and a UDP port.
struct Daemon : ::testing::Test {
    TempDir tmp;
    fs::path dir = tmp / "TessalyAgent";
    FakeServer server;
    std::uint16_t port = freeUdpPort();

    void SetUp() override {
        server.reply("GET", "/api/agent/v1/ping", Reply(200, station));
        server.on("POST", packetsPath, accepted);
        ASSERT_TRUE(makePrivateDir(dir));
        ASSERT_TRUE(SaveConfig(daemonConfig(server.url(), port), dir));
    }

    // The daemon on `dataDir` (default: dir), with any extra arguments.
    [[nodiscard]] static ChildProcess start(const fs::path& dataDir, const std::vector<std::string>& args = {}) {
        return ChildProcess(TESSALY_AGENTD, args, {{"TESSALY_AGENT_DIR", dataDir.string()}});
    }
    [[nodiscard]] ChildProcess start() const { return start(dir); }

    // Waits until the daemon listens on `on`; false when it does not.
    static bool listening(ChildProcess& agent, std::uint16_t on) {
        return agent.waitForLine("Escutando o N1MM na porta UDP " + std::to_string(on)).has_value();
    }

    [[nodiscard]] std::size_t posts() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.method == "POST" && r.path == packetsPath ? 1 : 0;
        return n;
    }
};

TEST_F(Daemon, LogsToStandardOutputForwardsADatagramAndStopsCleanlyOnSigterm) {
    ChildProcess agent = start();
    const auto first = agent.waitForLine("Escutando o N1MM");
    ASSERT_TRUE(first) << agent.out() << agent.err();
    // Exactly the agent's line, as the window's log shows it.
    EXPECT_TRUE(isLogLine(*first)) << *first;
    EXPECT_EQ(first->substr(10), "Escutando o N1MM na porta UDP " + std::to_string(port));

    const std::string xml = testData("contactinfo-1.xml");
    sendUdp(port, xml);
    const auto queued = agent.waitForLine("(na fila)");
    ASSERT_TRUE(queued) << agent.out() << agent.err();
    EXPECT_TRUE(isLogLine(*queued) && queued->ends_with("  (na fila)")) << *queued;
    ASSERT_TRUE(agent.waitForLine("Enviados 1 pacote(s): 1 salvos")) << agent.out() << agent.err();

    const auto requests = server.requests();
    const auto post = std::find_if(requests.begin(), requests.end(),
                                   [](const ReceivedRequest& r) { return r.method == "POST"; });
    ASSERT_NE(post, requests.end());
    EXPECT_EQ(nlohmann::json::parse(post->body)["packets"][0]["xml"], xml);
    EXPECT_EQ(post->header("X-Api-Key"), "tsk_daemon");

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    EXPECT_NE(agent.err().find("SIGTERM recebido, parando"), std::string::npos) << agent.err();
    EXPECT_EQ(queuedLines(dir), 0U);
    // Nothing but the agent's own log lines on standard output.
    for (const auto& line : lines(agent.out())) {
        EXPECT_TRUE(isLogLine(line)) << line;
    }
}

// An escape sequence and a line break in a call would colour the terminal
// and print a line that looks like the agent's own; the server still gets
// the datagram as it was sent.
TEST_F(Daemon, ControlCharactersInADatagramNeitherForgeLinesNorReachTheTerminal) {
    ChildProcess agent = start();
    ASSERT_TRUE(listening(agent, port)) << agent.err();
    const std::string xml =
        "<contactinfo><call>\x1b[2J\x1b]0;x\x07PY2AA\r\n12:00:00  ERRO: forjado\xc2\x9b</call></contactinfo>";
    sendUdp(port, xml);
    const auto queued = agent.waitForLine("(na fila)");
    ASSERT_TRUE(queued) << agent.out() << agent.err();
    EXPECT_EQ(queued->substr(10), "QSO \uFFFD[2J\uFFFD]0;x\uFFFDPY2AA\uFFFD\uFFFD12:00:00  ERRO: forjado\uFFFD  (na fila)");
    ASSERT_TRUE(agent.waitForLine("Enviados 1 pacote(s)")) << agent.out() << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();

    for (const auto& line : lines(agent.out())) {
        EXPECT_TRUE(isLogLine(line)) << line;
        EXPECT_FALSE(line.substr(10).starts_with("ERRO")) << line;
        EXPECT_EQ(line.find_first_of("\x1b\r\x07"), std::string::npos) << line;
    }
    const auto requests = server.requests();
    const auto post = std::find_if(requests.begin(), requests.end(),
                                   [](const ReceivedRequest& r) { return r.method == "POST"; });
    ASSERT_NE(post, requests.end());
    EXPECT_EQ(nlohmann::json::parse(post->body)["packets"][0]["xml"], xml);
}

TEST_F(Daemon, SigintStopsItToo) {
    ChildProcess agent = start();
    ASSERT_TRUE(listening(agent, port)) << agent.err();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    EXPECT_NE(agent.err().find("SIGINT recebido"), std::string::npos) << agent.err();
}

TEST_F(Daemon, StopsDuringAnUploadAndTheNextRunSendsWhatWasQueued) {
    server.hang("POST", packetsPath);
    {
        ChildProcess agent = start();
        ASSERT_TRUE(listening(agent, port)) << agent.err();
        ASSERT_TRUE(server.waitForRequests(1, 30s));  // the first ping: the queue is empty
        sendUdp(port, testData("contactinfo-1.xml"));
        ASSERT_TRUE(agent.waitForLine("(na fila)")) << agent.out() << agent.err();
        ASSERT_TRUE(server.waitForRequests(2, 30s));  // the upload, which hangs
        ASSERT_EQ(posts(), 1U);

        agent.signal(SIGTERM);
        // Stop aborts the request in flight instead of waiting it out.
        EXPECT_EQ(agent.wait(15s), 0) << agent.err();
    }
    EXPECT_EQ(queuedLines(dir), 1U);

    server.on("POST", packetsPath, accepted);
    ChildProcess again = start();
    ASSERT_TRUE(again.waitForLine("1 contato(s) pendentes da última execução serão enviados"))
        << again.out() << again.err();
    ASSERT_TRUE(again.waitForLine("Enviados 1 pacote(s)")) << again.out() << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.err();
    EXPECT_EQ(queuedLines(dir), 0U);
}

// A contact the server refuses on its own is set aside, and the daemon says
// where.
TEST_F(Daemon, AContactTheServerRefusesIsKeptInRejectedJsonl) {
    server.reply("POST", packetsPath, Reply(422, R"({"detail":"QSO sem indicativo"})"));
    ChildProcess agent = start();
    ASSERT_TRUE(listening(agent, port)) << agent.err();
    sendUdp(port, testData("contactinfo-1.xml"));
    const auto refused = agent.waitForLine("ERRO: servidor rejeitou");
    ASSERT_TRUE(refused) << agent.out() << agent.err();
    EXPECT_EQ(refused->substr(10), "ERRO: servidor rejeitou 1 pacote(s): QSO sem indicativo — descartados");
    const auto kept = agent.waitForLine("guardados em");
    ASSERT_TRUE(kept) << agent.out() << agent.err();
    EXPECT_EQ(kept->substr(10), "1 contato(s) recusado(s) guardados em " + pathText(dir / "rejected.jsonl") +
                                    "; reenvie-os pela aba Status quando o servidor os aceitar");
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    EXPECT_EQ(queuedLines(dir), 0U);
    const auto setAside = lines(readFile(dir / "rejected.jsonl"));
    ASSERT_EQ(setAside.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(setAside[0])["xml"], testData("contactinfo-1.xml"));
    EXPECT_EQ(posts(), 1U);
}

TEST_F(Daemon, SettingsThatDoNotValidateEndItWithTheReason) {
    auto cfg = daemonConfig(server.url(), port);
    cfg.APIKey.clear();
    ASSERT_TRUE(SaveConfig(cfg, dir));
    ChildProcess agent = start();
    EXPECT_EQ(agent.wait(), 3);
    EXPECT_EQ(agent.err(), "tessaly-agentd: as configurações em " + pathText(dir / "config.json") +
                               " não são válidas: informe a chave de API (gerada na página Config do site)\n");
    EXPECT_EQ(agent.out(), "");
    EXPECT_FALSE(fs::exists(dir / "queue.jsonl"));
    EXPECT_EQ(server.requestCount(), 0U);
}

TEST_F(Daemon, NoSettingsAtAllEndItWithTheFirstReason) {
    TempDir empty;
    ChildProcess agent = start(empty.path());
    EXPECT_EQ(agent.wait(), 3);
    EXPECT_NE(agent.err().find("não são válidas: informe o indicativo"), std::string::npos) << agent.err();
}

TEST_F(Daemon, AnotherAgentOnTheDirectoryEndsItWithoutTouchingTheFiles) {
    auto held = InstanceLock::acquire(dir);
    ASSERT_TRUE(held);
    const std::string config = readFile(dir / "config.json");

    ChildProcess agent = start();
    EXPECT_EQ(agent.wait(), 4);
    EXPECT_EQ(agent.err(), "tessaly-agentd: outro Tessaly Agent (processo " + std::to_string(::getpid()) +
                               ") já está rodando com a pasta de dados " + pathText(dir) + "\n");
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(readFile(dir / "config.json"), config);
    EXPECT_FALSE(fs::exists(dir / "queue.jsonl"));
}

TEST_F(Daemon, ASecondDaemonOnTheSameDirectoryEndsTheFirstKeepsRunning) {
    ChildProcess first = start();
    ASSERT_TRUE(listening(first, port)) << first.err();

    ChildProcess second = start();
    EXPECT_EQ(second.wait(), 4);
    EXPECT_NE(second.err().find("processo " + std::to_string(first.pid()) + ") já está rodando"), std::string::npos)
        << second.err();

    sendUdp(port, testData("contactinfo-1.xml"));
    ASSERT_TRUE(first.waitForLine("Enviados 1 pacote(s)")) << first.out() << first.err();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.err();
}

TEST_F(Daemon, TwoDirectoriesRunSideBySide) {
    const fs::path otherDir = tmp / "Other";
    std::uint16_t otherPort = freeUdpPort();
    while (otherPort == port) otherPort = freeUdpPort();
    ASSERT_TRUE(makePrivateDir(otherDir));
    ASSERT_TRUE(SaveConfig(daemonConfig(server.url(), otherPort), otherDir));

    ChildProcess a = start();
    ChildProcess b = start(otherDir);
    ASSERT_TRUE(listening(a, port)) << a.err();
    ASSERT_TRUE(listening(b, otherPort)) << b.err();
    sendUdp(port, testData("contactinfo-1.xml"));
    sendUdp(otherPort, testData("contactinfo-1.xml"));
    ASSERT_TRUE(a.waitForLine("Enviados 1 pacote(s)")) << a.out() << a.err();
    ASSERT_TRUE(b.waitForLine("Enviados 1 pacote(s)")) << b.out() << b.err();
    a.signal(SIGTERM);
    b.signal(SIGTERM);
    EXPECT_EQ(a.wait(), 0) << a.err();
    EXPECT_EQ(b.wait(), 0) << b.err();
}

TEST_F(Daemon, ADataDirectoryThatCannotBeMadeEndsIt) {
    writeFile(tmp / "file", "not a directory");
    const fs::path bad = tmp / "file" / "TessalyAgent";
    ChildProcess agent = start(bad);
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_TRUE(agent.err().starts_with("tessaly-agentd: não foi possível usar a pasta de dados " + pathText(bad) +
                                        ": "))
        << agent.err();
}

// Starting empty would replace the unread contacts at the first rewrite.
TEST_F(Daemon, AQueueFileThatCannotBeReadEndsItAndStaysAsItIs) {
    fs::create_directories(dir / "queue.jsonl" / "inside");
    ChildProcess agent = start();
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_TRUE(agent.err().starts_with("tessaly-agentd: não foi possível usar a pasta de dados " + pathText(dir) +
                                        ": não foi possível ler a fila de contatos"))
        << agent.err();
    EXPECT_EQ(agent.out(), "");
    EXPECT_TRUE(fs::is_directory(dir / "queue.jsonl" / "inside"));
    EXPECT_EQ(server.requestCount(), 0U);
}

TEST_F(Daemon, AnswersVersionAndHelpAndRefusesOtherArguments) {
    ChildProcess version = start(dir, {"--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out(), std::string("tessaly-agentd ") + TESSALY_VERSION + "\n");

    ChildProcess help = start(dir, {"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("Pasta de dados agora: " + pathText(dir)), std::string::npos) << help.out();

    ChildProcess wrong = start(dir, {"--daemonize"});
    EXPECT_EQ(wrong.wait(), 2);
    EXPECT_EQ(wrong.err(), "tessaly-agentd: argumento desconhecido: --daemonize (veja --help)\n");
    // None of them took the lock or touched the files.
    EXPECT_FALSE(fs::exists(dir / "agent.lock"));
}

}  // namespace
}  // namespace tessaly::test
