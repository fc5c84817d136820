// The real tessaly-agentd, run as a child process with a temporary data
// directory, against the fake map server.
#include <gtest/gtest.h>

#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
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
#include "notify_socket.h"
#include "stream_id.h"
#include "support/fake_server.h"
#include "support/n1mm_log_file.h"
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

// Another program on the UDP port, for as long as it lives.
class TakenUDPPort {
public:
    explicit TakenUDPPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("bind UDP " + std::to_string(port));
        }
    }
    ~TakenUDPPort() { ::close(fd_); }
    TakenUDPPort(const TakenUDPPort&) = delete;
    TakenUDPPort& operator=(const TakenUDPPort&) = delete;

private:
    int fd_;
};

std::string texts(const NotifySocket& notify) {
    std::string all;
    for (const auto& m : notify.messages()) all += m.text + "\n";
    return all;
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
    std::uint16_t port = freeUDPPort();

    void SetUp() override {
        server.reply("GET", "/api/agent/v1/ping", Reply(200, station));
        server.on("POST", packetsPath, accepted);
        ASSERT_TRUE(MakePrivateDir(dir));
        ASSERT_TRUE(SaveConfig(daemonConfig(server.url(), port), dir));
    }

    // The daemon on `dataDir` (default: dir), with any extra arguments and
    // environment. Not a service's, whatever runs the tests: the variables
    // systemd sets only when a test sets them.
    [[nodiscard]] static ChildProcess start(const fs::path& dataDir, const std::vector<std::string>& args = {},
                                            ChildProcess::Env env = {}, const ChildProcess::PipeEnv& pipeEnv = {}) {
        env.try_emplace("NOTIFY_SOCKET", std::nullopt);
        env.try_emplace("JOURNAL_STREAM", std::nullopt);
        env["TESSALY_AGENT_DIR"] = dataDir.string();
        return ChildProcess(TESSALY_AGENTD, args, env, pipeEnv);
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
    sendUDP(port, xml);
    const auto queued = agent.waitForLine("(na fila)");
    ASSERT_TRUE(queued) << agent.out() << agent.err();
    EXPECT_TRUE(isLogLine(*queued) && queued->ends_with("  (na fila)")) << *queued;
    ASSERT_TRUE(agent.waitForLine("Enviados 1 pacote(s): 1 salvos")) << agent.out() << agent.err();

    const auto requests = server.requests();
    const auto post =
        std::find_if(requests.begin(), requests.end(), [](const ReceivedRequest& r) { return r.method == "POST"; });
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
    sendUDP(port, xml);
    const auto queued = agent.waitForLine("(na fila)");
    ASSERT_TRUE(queued) << agent.out() << agent.err();
    EXPECT_EQ(queued->substr(10),
              "QSO \uFFFD[2J\uFFFD]0;x\uFFFDPY2AA\uFFFD\uFFFD12:00:00  ERRO: forjado\uFFFD  (na fila)");
    ASSERT_TRUE(agent.waitForLine("Enviados 1 pacote(s)")) << agent.out() << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.err();

    for (const auto& line : lines(agent.out())) {
        EXPECT_TRUE(isLogLine(line)) << line;
        EXPECT_FALSE(line.substr(10).starts_with("ERRO")) << line;
        EXPECT_EQ(line.find_first_of("\x1b\r\x07"), std::string::npos) << line;
    }
    const auto requests = server.requests();
    const auto post =
        std::find_if(requests.begin(), requests.end(), [](const ReceivedRequest& r) { return r.method == "POST"; });
    ASSERT_NE(post, requests.end());
    EXPECT_EQ(nlohmann::json::parse(post->body)["packets"][0]["xml"], xml);
}

// agent.log holds what standard output showed (the same lines, after the
// date), without the API key; --no-log-file leaves no file.
TEST_F(Daemon, WritesAgentLogUnlessToldNot) {
    struct Case {
        std::vector<std::string> args;
        bool file;
    };
    for (const Case& c : {Case{{}, true}, Case{{"--no-log-file"}, false}}) {
        SCOPED_TRACE(c.file ? "default" : "--no-log-file");
        std::error_code ec;
        fs::remove(dir / "agent.log", ec);
        ChildProcess agent = start(dir, c.args);
        ASSERT_TRUE(listening(agent, port)) << agent.err();
        sendUDP(port, "<contactinfo><call>PY2AA\x1b[2J\n12:00:00  ERRO: forjado</call></contactinfo>");
        ASSERT_TRUE(agent.waitForLine("(na fila)")) << agent.out() << agent.err();
        agent.signal(SIGTERM);
        ASSERT_EQ(agent.wait(), 0) << agent.err();
        ASSERT_EQ(fs::exists(dir / "agent.log"), c.file);
        if (!c.file) continue;
        const std::string text = readFile(dir / "agent.log");
        auto logged = lines(text);
        ASSERT_FALSE(logged.empty());
        EXPECT_TRUE(logged.front().starts_with("Data: ")) << logged.front();
        logged.erase(logged.begin());
        EXPECT_EQ(logged, lines(agent.out()));
        EXPECT_EQ(text.find("tsk_daemon"), std::string::npos);
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
}

TEST_F(Daemon, SigintStopsItToo) {
    ChildProcess agent = start();
    ASSERT_TRUE(listening(agent, port)) << agent.err();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
    EXPECT_NE(agent.err().find("SIGINT recebido"), std::string::npos) << agent.err();
}

// What a Type=notify service tells systemd: ready once Start has opened the
// port (its line is written by then), the two status lines as they change
// and never the same twice in a row, and the stop; all from the main
// process, as NotifyAccess=main wants.
TEST_F(Daemon, TellsSystemdItIsReadyOnceThePortIsOpenWhatItDoesAndThatItStops) {
    server.hang("POST", packetsPath);  // the contact stays in the queue
    NotifySocket notify(tmp.path());
    ChildProcess agent = start(dir, {}, {{"NOTIFY_SOCKET", notify.path()}});
    ASSERT_TRUE(notify.waitFor("READY=1")) << agent.out() << agent.err();
    EXPECT_TRUE(agent.waitForLine("Escutando o N1MM na porta UDP " + std::to_string(port), 0ms)) << agent.out();

    const std::string working =
        "STATUS=N1MM: escutando UDP " + std::to_string(port) + " · Servidor: conectado (" + server.url() + ")";
    ASSERT_TRUE(notify.waitFor(working)) << texts(notify);
    sendUDP(port, testData("contactinfo-1.xml"));
    ASSERT_TRUE(notify.waitFor(working + " · 1 na fila")) << texts(notify);

    agent.signal(SIGTERM);
    ASSERT_TRUE(notify.waitFor("STOPPING=1")) << texts(notify);
    EXPECT_EQ(agent.wait(), 0) << agent.err();

    std::size_t readies = 0;
    std::string lastStatus;
    for (const auto& m : notify.messages()) {
        EXPECT_EQ(m.sender, agent.pid()) << m.text;
        readies += m.text == "READY=1" ? 1 : 0;
        if (!m.text.starts_with("STATUS=")) continue;
        EXPECT_NE(m.text, lastStatus);
        lastStatus = m.text;
    }
    EXPECT_EQ(readies, 1U);
}

// Another program on N1MM's port is the agent's to report, not a failed
// start: the service is ready and goes on, saying why the port is closed.
TEST_F(Daemon, ATakenPortStillEndsTheStartAndTheDaemonGoesOn) {
    TakenUDPPort taken(port);
    NotifySocket notify(tmp.path());
    ChildProcess agent = start(dir, {}, {{"NOTIFY_SOCKET", notify.path()}});
    ASSERT_TRUE(notify.waitFor("READY=1")) << agent.out() << agent.err();
    const std::string failed = "ERRO: não foi possível abrir a porta UDP " + std::to_string(port) + ": ";
    const auto line = agent.waitForLine(failed, 0ms);
    ASSERT_TRUE(line) << agent.out();
    const std::string why = line->substr(line->find(failed) + failed.size());

    ASSERT_TRUE(
        notify.waitFor("STATUS=N1MM: porta UDP fechada — " + why + " · Servidor: conectado (" + server.url() + ")"))
        << texts(notify);
    agent.signal(SIGTERM);
    ASSERT_TRUE(notify.waitFor("STOPPING=1")) << texts(notify);
    EXPECT_EQ(agent.wait(), 0) << agent.err();
}

// journalctl -p err lists the agent's errors: with standard output on the
// journal each line starts with its priority, and only then; agent.log
// never has it.
TEST_F(Daemon, GivesEachLineItsPriorityOnlyWhenStandardOutputIsTheJournal) {
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(int out, int err)> journal;
        bool marked;
    };
    const std::vector<Case> cases{
        {"standard output", [](int out, int) { return streamId(out); }, true},
        {"standard error only", [](int, int err) { return streamId(err); }, false},
        {"another stream's inode", [](int out, int) { return streamId(out) + "0"; }, false},
        {"not a stream", [](int, int) { return std::string("journal"); }, false},
        {"unset", [](int, int) { return std::nullopt; }, false},
    };
    // An error to log, after the port's line.
    server.reply("GET", "/api/agent/v1/ping", Reply(401, R"({"detail":"Chave desconhecida"})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(dir / "agent.log", ec);
        ChildProcess agent = start(dir, {}, {}, [&](int out, int err) {
            return ChildProcess::Env{{"JOURNAL_STREAM", c.journal(out, err)}};
        });
        ASSERT_TRUE(agent.waitForLine("ERRO: Chave desconhecida")) << agent.out() << agent.err();
        agent.signal(SIGTERM);
        ASSERT_EQ(agent.wait(), 0) << agent.err();

        std::vector<std::string> shown;
        std::map<std::string, std::size_t> marks;
        for (std::string line : lines(agent.out())) {
            if (c.marked) {
                const std::string priority = line.substr(0, 3);
                line.erase(0, 3);
                const std::string message = line.substr(10);
                EXPECT_EQ(priority, message.starts_with("ERRO")    ? "<3>"
                                    : message.starts_with("AVISO") ? "<4>"
                                                                   : "<6>")
                    << line;
                ++marks[priority];
            }
            EXPECT_TRUE(isLogLine(line)) << line;
            shown.push_back(line);
        }
        if (c.marked) {
            EXPECT_EQ(marks["<3>"], 1U) << agent.out();
            EXPECT_EQ(marks["<4>"], 1U) << agent.out();  // the refused key, told once
            EXPECT_GE(marks["<6>"], 1U) << agent.out();
        }
        auto logged = lines(readFile(dir / "agent.log"));
        ASSERT_FALSE(logged.empty());
        logged.erase(logged.begin());  // its date
        EXPECT_EQ(logged, shown);
    }
}

TEST_F(Daemon, StopsDuringAnUploadAndTheNextRunSendsWhatWasQueued) {
    server.hang("POST", packetsPath);
    {
        ChildProcess agent = start();
        ASSERT_TRUE(listening(agent, port)) << agent.err();
        ASSERT_TRUE(server.waitForRequests(1));  // the first ping: the queue is empty
        sendUDP(port, testData("contactinfo-1.xml"));
        ASSERT_TRUE(agent.waitForLine("(na fila)")) << agent.out() << agent.err();
        ASSERT_TRUE(server.waitForRequests(2));  // the upload, which hangs
        ASSERT_EQ(posts(), 1U);

        // Stop aborts the request in flight instead of waiting out its time
        // limit of 20 s.
        const auto signalled = std::chrono::steady_clock::now();
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), 0) << agent.err();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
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

// The disk refuses the queue's file (a folder in its place) while the
// server is down: the contact is held in memory, said so, and tried again at
// SIGTERM; once the file is writable again it is saved and the exit is
// clean, else the loss is said and the exit code is 5.
TEST_F(Daemon, ContactsTheDiskRefusedAreSavedAtSigtermOrTheLossIsSaidWithCode5) {
    server.reply("POST", packetsPath, Reply(503, R"({"error":"fora do ar"})"));
    for (const bool healed : {true, false}) {
        SCOPED_TRACE(healed ? "the disk takes it before the end" : "the disk still refuses it");
        fs::remove_all(dir / "queue.jsonl");
        // Ready once the start has read the queue: only then may the disk
        // refuse it (before, the start itself fails).
        const fs::path notifyDir = tmp.path() / (healed ? "healed" : "refused");
        fs::create_directory(notifyDir);
        NotifySocket notify(notifyDir);
        ChildProcess agent = start(dir, {}, {{"NOTIFY_SOCKET", notify.path()}});
        ASSERT_TRUE(notify.waitFor("READY=1")) << agent.out() << agent.err();
        fs::create_directory(dir / "queue.jsonl");
        fs::create_directory(dir / "queue.jsonl.tmp");
        sendUDP(port, testData("contactinfo-1.xml"));
        const auto held = agent.waitForLine("ERRO: não foi possível gravar 1 contato(s) no disco: ");
        ASSERT_TRUE(held) << agent.out() << agent.err();
        EXPECT_TRUE(held->ends_with(" — guardados só na memória, nova tentativa em instantes")) << *held;
        if (healed) {
            fs::remove(dir / "queue.jsonl");
            fs::remove(dir / "queue.jsonl.tmp");
        }
        agent.signal(SIGTERM);
        EXPECT_EQ(agent.wait(), healed ? 0 : 5) << agent.out() << agent.err();
        if (healed) {
            EXPECT_NE(agent.out().find("1 contato(s) gravados no disco"), std::string::npos) << agent.out();
            EXPECT_EQ(queuedLines(dir), 1U);
        } else {
            EXPECT_NE(agent.out().find("ERRO: 1 contato(s) não gravados no disco se perdem ao sair"), std::string::npos)
                << agent.out();
            fs::remove(dir / "queue.jsonl");
            fs::remove(dir / "queue.jsonl.tmp");
        }
    }
}

// A contact the server refuses on its own is set aside, and the daemon says
// where.
TEST_F(Daemon, AContactTheServerRefusesIsKeptInRejectedJsonl) {
    server.reply("POST", packetsPath, Reply(422, R"({"detail":"QSO sem indicativo"})"));
    ChildProcess agent = start();
    ASSERT_TRUE(listening(agent, port)) << agent.err();
    sendUDP(port, testData("contactinfo-1.xml"));
    const auto refused = agent.waitForLine("ERRO: servidor rejeitou");
    ASSERT_TRUE(refused) << agent.out() << agent.err();
    EXPECT_EQ(refused->substr(10), "ERRO: servidor rejeitou 1 pacote(s): QSO sem indicativo — descartados");
    const auto kept = agent.waitForLine("guardados em");
    ASSERT_TRUE(kept) << agent.out() << agent.err();
    EXPECT_EQ(kept->substr(10), "1 contato(s) recusado(s) guardados em " + PathText(dir / "rejected.jsonl") +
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
    EXPECT_EQ(agent.err(), "tessaly-agentd: as configurações em " + PathText(dir / "config.json") +
                               " não são válidas: informe a chave de API (gerada na página Config do site)\n");
    EXPECT_EQ(agent.out(), "");
    EXPECT_FALSE(fs::exists(dir / "queue.jsonl"));
    EXPECT_EQ(server.requestCount(), 0U);
}

// A start that fails is an error in the journal too, when standard error is
// its stream.
TEST_F(Daemon, AStartThatFailsIsAnErrorInTheJournal) {
    auto cfg = daemonConfig(server.url(), port);
    cfg.Callsign.clear();
    ASSERT_TRUE(SaveConfig(cfg, dir));
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "standard error on the journal" : "standard output on it");
        ChildProcess agent = start(dir, {}, {}, [&](int out, int err) {
            return ChildProcess::Env{{"JOURNAL_STREAM", streamId(journal ? err : out)}};
        });
        EXPECT_EQ(agent.wait(), 3);
        EXPECT_TRUE(agent.err().starts_with(std::string(journal ? "<3>" : "") + "tessaly-agentd: as configurações em "))
            << agent.err();
    }
}

TEST_F(Daemon, NoSettingsAtAllEndItWithTheFirstReason) {
    TempDir empty;
    ChildProcess agent = start(empty.path());
    EXPECT_EQ(agent.wait(), 3);
    EXPECT_NE(agent.err().find("não são válidas: informe o indicativo"), std::string::npos) << agent.err();
}

TEST_F(Daemon, AnotherAgentOnTheDirectoryEndsItWithoutTouchingTheFiles) {
    auto held = InstanceLock::Acquire(dir);
    ASSERT_TRUE(held);
    const std::string config = readFile(dir / "config.json");

    ChildProcess agent = start();
    EXPECT_EQ(agent.wait(), 4);
    EXPECT_EQ(agent.err(), "tessaly-agentd: outro Tessaly Agent (processo " + std::to_string(::getpid()) +
                               ") já está rodando com a pasta de dados " + PathText(dir) + "\n");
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

    sendUDP(port, testData("contactinfo-1.xml"));
    ASSERT_TRUE(first.waitForLine("Enviados 1 pacote(s)")) << first.out() << first.err();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.err();
}

TEST_F(Daemon, TwoDirectoriesRunSideBySide) {
    const fs::path otherDir = tmp / "Other";
    std::uint16_t otherPort = freeUDPPort();
    while (otherPort == port) otherPort = freeUDPPort();
    ASSERT_TRUE(MakePrivateDir(otherDir));
    ASSERT_TRUE(SaveConfig(daemonConfig(server.url(), otherPort), otherDir));

    ChildProcess a = start();
    ChildProcess b = start(otherDir);
    ASSERT_TRUE(listening(a, port)) << a.err();
    ASSERT_TRUE(listening(b, otherPort)) << b.err();
    sendUDP(port, testData("contactinfo-1.xml"));
    sendUDP(otherPort, testData("contactinfo-1.xml"));
    ASSERT_TRUE(a.waitForLine("Enviados 1 pacote(s)")) << a.out() << a.err();
    ASSERT_TRUE(b.waitForLine("Enviados 1 pacote(s)")) << b.out() << b.err();
    a.signal(SIGTERM);
    b.signal(SIGTERM);
    ASSERT_EQ(a.wait(), 0) << a.err();  // the first wait that runs out ends the test
    EXPECT_EQ(b.wait(), 0) << b.err();
}

TEST_F(Daemon, ADataDirectoryThatCannotBeMadeEndsIt) {
    writeFile(tmp / "file", "not a directory");
    const fs::path bad = tmp / "file" / "TessalyAgent";
    ChildProcess agent = start(bad);
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_TRUE(
        agent.err().starts_with("tessaly-agentd: não foi possível usar a pasta de dados " + PathText(bad) + ": "))
        << agent.err();
}

// Starting empty would replace the unread contacts at the first rewrite.
TEST_F(Daemon, AQueueFileThatCannotBeReadEndsItAndStaysAsItIs) {
    fs::create_directories(dir / "queue.jsonl" / "inside");
    ChildProcess agent = start();
    EXPECT_EQ(agent.wait(), 1);
    EXPECT_TRUE(agent.err().starts_with("tessaly-agentd: não foi possível usar a pasta de dados " + PathText(dir) +
                                        ": não foi possível ler a fila de contatos"))
        << agent.err();
    EXPECT_EQ(agent.out(), "");
    EXPECT_TRUE(fs::is_directory(dir / "queue.jsonl" / "inside"));
    EXPECT_EQ(server.requestCount(), 0U);
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The check beside a running agent: the lock held, the files untouched, the
// test's result in the Configuração tab's words.
TEST_F(Daemon, CheckPingsWithTheServicesSettingsBesideARunningAgent) {
    auto held = InstanceLock::Acquire(dir);
    ASSERT_TRUE(held);
    const std::string lock = readFile(dir / "agent.lock");
    const std::string config = readFile(dir / "config.json");

    ChildProcess check = start(dir, {"--check"});
    EXPECT_EQ(check.wait(), 0) << check.err();
    const auto out = lines(check.out());
    ASSERT_EQ(out.size(), 6U) << check.out();
    EXPECT_EQ(out[0], "Pasta de dados: " + PathText(dir));
    EXPECT_EQ(out[1], "Aceitar contatos de: qualquer computador");
    EXPECT_EQ(out[2], "Configurações válidas. Testando a conexão com " + server.url() + " como PY3DMN…");
    const std::string head = "Conectado como PY3DMN (Estação) em ";
    ASSERT_TRUE(out[3].starts_with(head) && out[3].ends_with(" ms.")) << out[3];
    EXPECT_TRUE(allDigits(std::string_view(out[3]).substr(head.size(), out[3].size() - head.size() - 4))) << out[3];
    EXPECT_EQ(out[4], "Mapa: https://mapa/m/PY3DMN");
    EXPECT_EQ(out[5], "Visibilidade: Público");
    EXPECT_EQ(check.err(), "");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].path, "/api/agent/v1/ping");
    EXPECT_EQ(requests[0].header("X-Api-Key"), "tsk_daemon");
    EXPECT_EQ(check.out().find("tsk_daemon"), std::string::npos);
    EXPECT_EQ(readFile(dir / "agent.lock"), lock);
    EXPECT_EQ(readFile(dir / "config.json"), config);
    EXPECT_FALSE(fs::exists(dir / "queue.jsonl"));
}

// A server that does not answer holds the check up to the request's time
// limit; Ctrl+C must not wait for it.
TEST_F(Daemon, CheckEndsAtOnceOnCtrlC) {
    server.hang("GET", "/api/agent/v1/ping");
    ChildProcess check = start(dir, {"--check"});
    ASSERT_TRUE(server.waitForRequests(1));
    const auto signalled = std::chrono::steady_clock::now();
    check.signal(SIGINT);
    EXPECT_EQ(check.wait(), 128 + SIGINT) << check.err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);  // the request's time limit
}

// A data directory with valid settings and a server that knows the station.
struct Station {
    TempDir tmp;
    fs::path dir = tmp / "TessalyAgent";
    FakeServer server;

    Station() {
        server.reply("GET", "/api/agent/v1/ping", Reply(200, station));
        EXPECT_TRUE(MakePrivateDir(dir));
        EXPECT_TRUE(SaveConfig(daemonConfig(server.url(), 12060), dir));
    }
};

TEST(DaemonCheck, FailuresEndWithTheirCodeAndNeverShowTheKey) {
    struct Case {
        const char* name;
        std::function<void(Station&)> arrange;
        int exit;
        std::string firstError;  // its start, after "tessaly-agentd: "; {file} is config.json
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"refused key",
         [](Station& t) {
             t.server.reply("GET", "/api/agent/v1/ping",
                            Reply(401, R"({"detail":"Chave tsk_daemon desconhecida\u001b[2J"})"));
         },
         6, "falhou: Chave *** desconhecida\uFFFD[2J (HTTP 401)", 1},
        {"unreachable", [](Station& t) { t.server.stop(); }, 6, "falhou: ", 0},
        {"invalid",
         [](Station& t) {
             auto cfg = daemonConfig(t.server.url(), 12060);
             cfg.Lat = "-29.68";
             ASSERT_TRUE(SaveConfig(cfg, t.dir));
         },
         3, "as configurações em {file} não são válidas: informe latitude E longitude, ou deixe as duas vazias", 0},
        {"unreadable",
         [](Station& t) {
             fs::remove(t.dir / "config.json");
             fs::create_directories(t.dir / "config.json" / "inside");
         },
         1, "não foi possível ler as configurações: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station t;
        c.arrange(t);
        ChildProcess check = Daemon::start(t.dir, {"--check"});
        ASSERT_EQ(check.wait(), c.exit) << check.err();
        const auto err = lines(check.err());
        ASSERT_FALSE(err.empty());
        std::string first = "tessaly-agentd: " + c.firstError;
        if (const auto at = first.find("{file}"); at != std::string::npos)
            first.replace(at, 6, PathText(t.dir / "config.json"));
        EXPECT_TRUE(err[0].starts_with(first)) << err[0];
        if (c.exit == 6) {
            ASSERT_EQ(err.size(), 2U) << check.err();
            const std::string took = "tessaly-agentd: o teste levou ";
            EXPECT_TRUE(err[1].starts_with(took) && err[1].ends_with(" ms")) << err[1];
        }
        EXPECT_EQ((check.out() + check.err()).find("tsk_daemon"), std::string::npos);
        EXPECT_EQ(t.server.requestCount(), c.requests);
        EXPECT_FALSE(fs::exists(t.dir / "agent.lock"));
    }
}

// N1MM's log, when set, is reported, and a log that cannot be read is only
// a warning: the exit code stays the settings' and the server's. The
// contest is the one catch-up takes, whatever odd rows the log holds, and
// the rows it skips are counted.
TEST(DaemonCheck, ReportsTheN1MMLogAndOnlyWarnsAboutIt) {
    Station t;
    test::N1MMLogFile log(t.tmp / "ham.s3db");
    test::N1MMLogFile odd(t.tmp / "odd.s3db");
    const auto contact = [](const char* call, std::int64_t contest, const std::string& ts) {
        return test::N1MMLogFile::Row{{"Call", std::string(call)}, {"ContestNR", contest}, {"TS", ts}, {"Band", 14.0}};
    };
    odd.addRow(contact("PY9ZZ", 3, test::logTimeAgo(-5 * 3600)));  // an older contest, by a clock 5 h ahead
    const std::string last = test::logTimeAgo(120);
    for (auto* l : {&log, &odd}) {
        l->addContest(4, "CQWWCW");
        l->addRow(contact("PY2AA", 4, test::logTimeAgo(600)));
        l->addRow(contact("PY2BB", 4, last));
    }
    odd.addRow(contact("PY2CC", 4, "garbage"));
    const std::vector<std::pair<fs::path, std::string>> cases{
        {log.path(), "Log do N1MM: 2 contatos em CQWWCW, o último em " + last + " UTC"},
        {odd.path(), "Log do N1MM: 3 contatos em CQWWCW, o último em " + last + " UTC; 1 linhas ilegíveis ignoradas"},
        {t.tmp / "gone.s3db", "AVISO: log do N1MM (" + PathText(t.tmp / "gone.s3db") + "): arquivo não encontrado: " +
                                  PathText(t.tmp / "gone.s3db") + "; nada será recuperado dele até que se possa ler"},
    };
    for (const auto& [path, line] : cases) {
        auto cfg = daemonConfig(t.server.url(), 12060);
        cfg.N1MMLog = PathText(path);
        ASSERT_TRUE(SaveConfig(cfg, t.dir));
        ChildProcess check = Daemon::start(t.dir, {"--check"});
        ASSERT_EQ(check.wait(), 0) << check.err();
        const auto out = lines(check.out());
        ASSERT_GE(out.size(), 2U) << check.out();
        EXPECT_EQ(out[1], line);
    }
}

// Who may send contacts, in the operator's words; a wrong address is the
// settings' fault.
TEST(DaemonCheck, SaysWhichComputersAreAccepted) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"any", "Aceitar contatos de: qualquer computador"},
        {"this_pc", "Aceitar contatos de: só este PC (porta ligada a 127.0.0.1)"},
        {"192.168.1.12 192.168.1.0/24", "Aceitar contatos de: este PC e 192.168.1.12, 192.168.1.0/24"},
    };
    for (const auto& [setting, line] : cases) {
        SCOPED_TRACE(setting);
        Station t;
        auto cfg = daemonConfig(t.server.url(), 12060);
        cfg.AcceptFrom = setting;
        ASSERT_TRUE(SaveConfig(cfg, t.dir));
        ChildProcess check = Daemon::start(t.dir, {"--check"});
        ASSERT_EQ(check.wait(), 0) << check.err();
        const auto out = lines(check.out());
        ASSERT_GE(out.size(), 2U) << check.out();
        EXPECT_EQ(out[1], line);
    }
    Station t;
    auto cfg = daemonConfig(t.server.url(), 12060);
    cfg.AcceptFrom = "192.168.1.300";
    ASSERT_TRUE(SaveConfig(cfg, t.dir));
    ChildProcess check = Daemon::start(t.dir, {"--check"});
    EXPECT_EQ(check.wait(), 3);
    EXPECT_NE(check.err().find("não são válidas: Aceitar contatos de: \"192.168.1.300\""), std::string::npos)
        << check.err();
}

TEST_F(Daemon, AnswersVersionAndHelpAndRefusesOtherArguments) {
    ChildProcess version = start(dir, {"--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out(), std::string("tessaly-agentd ") + TESSALY_VERSION + "\n");

    ChildProcess help = start(dir, {"--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("Pasta de dados agora: " + PathText(dir)), std::string::npos) << help.out();

    ChildProcess wrong = start(dir, {"--daemonize"});
    EXPECT_EQ(wrong.wait(), 2);
    EXPECT_EQ(wrong.err(), "tessaly-agentd: argumento desconhecido: --daemonize (veja --help)\n");
    // None of them took the lock or touched the files.
    EXPECT_FALSE(fs::exists(dir / "agent.lock"));
}

}  // namespace
}  // namespace tessaly::test
