// tessaly-agentd: the agent without a window, for a Linux box on the
// station's network or a service. The same core, data directory and
// config.json as the desktop program, and the same one-agent-per-directory
// lock; the agent's log lines go to standard output as they happen, and to
// agent.log in the data directory. As a systemd service (Type=notify) it
// says when it is ready and what it is doing, and the journal gets each
// line's priority.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "base/files.h"
#include "base/instance_lock.h"
#include "check.h"
#include "config/config.h"
#include "journal_stream.h"
#include "log/log_file.h"
#include "service_notifier.h"
#include "stop_signal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace {

// Exit codes, also in the help text and the README.
enum Exit : int {
    stoppedBySignal = 0,
    dataDirUnusable = 1,
    badArguments = 2,
    settingsInvalid = 3,
    anotherAgent = 4,
    contactsNotSaved = 5,
    checkFailed = 6,  // --check: the server cannot be reached or refuses the settings
};

constexpr const char* program = "tessaly-agentd";

void sayError(const std::string& text) {
    static const bool journal = tessaly::daemon::isJournalStream(stderr);
    std::fprintf(stderr, "%s%s: %s\n", journal ? "<3>" : "", program, text.c_str());
}

void printHelp() {
    std::printf(
        "Uso: %s [--no-log-file] [--check | --help | --version]\n"
        "\n"
        "O Tessaly Agent sem janela: recebe os contatos do N1MM Logger+ por UDP e\n"
        "os envia ao servidor do mapa da estação. Lê as configurações (config.json)\n"
        "da pasta de dados, a mesma do programa com janela: TESSALY_AGENT_DIR, ou\n"
        "a pasta do usuário. Escreve o registro na saída padrão, uma linha por\n"
        "evento, e também em agent.log na pasta de dados (até 1 MiB, mais\n"
        "agent.log.1 e agent.log.2). Para com SIGINT (Ctrl+C) ou SIGTERM.\n"
        "\n"
        "  --no-log-file  não grava agent.log (só a saída padrão)\n"
        "  --check        valida as configurações e testa a conexão com o servidor,\n"
        "                 como \"Testar conexão\", e sai; pode rodar ao lado do agente\n"
        "\n"
        "Pasta de dados agora: %s\n"
        "\n"
        "Códigos de saída:\n"
        "  0  parado por um sinal (--check: o servidor aceitou as configurações)\n"
        "  1  pasta de dados inutilizável (--check: config.json ilegível)\n"
        "  2  argumentos inválidos\n"
        "  3  configurações inválidas\n"
        "  4  outro Tessaly Agent já usa a pasta de dados\n"
        "  5  parado por um sinal com contatos que não puderam ser gravados no disco\n"
        "  6  --check: o servidor não respondeu ou recusou as configurações\n",
        program, tessaly::PathText(tessaly::DataDir()).c_str());
}

int checkExit(tessaly::daemon::CheckOutcome outcome) {
    using enum tessaly::daemon::CheckOutcome;
    switch (outcome) {
        case Answered:
            return stoppedBySignal;
        case Unreadable:
            return dataDirUnusable;
        case SettingsInvalid:
            return settingsInvalid;
        case ServerFailed:
            break;
    }
    return checkFailed;
}

// Whole lines, flushed one by one: other programs read them as they come.
// The agent logs from several threads; agent.log gets the lines in the
// order standard output shows them. The journal reads a priority at the
// start of each line; anything else gets the lines as they are.
class LineWriter {
public:
    LineWriter(tessaly::LogFile* file, bool journal) : file_(file), journal_(journal) {}

    void write(const std::string& line) {
        std::lock_guard lock(mu);
        // A reader that went away costs the lines, not the agent.
        if (journal_) {
            const std::string_view priority = tessaly::daemon::journalPrefix(line);
            std::fwrite(priority.data(), 1, priority.size(), stdout);
        }
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        if (file_ != nullptr) file_->Write(line);
    }

private:
    std::mutex mu;
    tessaly::LogFile* file_;
    const bool journal_;
};

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    bool logToFile = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--no-log-file") {
            logToFile = false;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            printHelp();
            return stoppedBySignal;
        }
        if (arg == "--version" || arg == "-V") {
            std::printf("%s %s\n", program, TESSALY_VERSION);
            return stoppedBySignal;
        }
        if (arg == "--check") {
            check = true;
            continue;
        }
        sayError("argumento desconhecido: " + std::string(arg) + " (veja --help)");
        return badArguments;
    }

#ifdef _WIN32
    // The log is UTF-8 (accents, "—"); so is what the console shows then.
    SetConsoleOutputCP(CP_UTF8);
#else
    // Writing to a pipe whose reader ended must not end the agent.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    const auto dir = tessaly::DataDir();
    // No lock: it reads and asks, and the service may be running. Ctrl+C
    // ends it the default way, at once: it has nothing to save.
    if (check) return checkExit(tessaly::daemon::runCheck(dir, program, TESSALY_VERSION, stdout, stderr));

    // Before any thread exists: see StopSignal.
    tessaly::daemon::StopSignal stopSignal;
    // Before anything reads or writes the directory's files.
    auto lock = tessaly::InstanceLock::Acquire(dir);
    if (!lock) {
        sayError(lock.error().Failure.Text());
        return lock.error().Reason == tessaly::LockError::Kind::HeldByAnother ? anotherAgent : dataDirUnusable;
    }

    // As the agent's sender checks them: config.json as loaded.
    const tessaly::Config cfg = tessaly::LoadConfig(dir);
    if (auto valid = tessaly::Validate(cfg); !valid) {
        sayError("as configurações em " + tessaly::PathText(dir / "config.json") +
                 " não são válidas: " + valid.error().Text());
        return settingsInvalid;
    }

    // Outlives the agent, which logs until it is stopped.
    std::unique_ptr<tessaly::LogFile> logFile;
    if (logToFile) logFile = std::make_unique<tessaly::LogFile>(dir / "agent.log");
    LineWriter out(logFile.get(), tessaly::daemon::isJournalStream(stdout));
    // Outlives the agent too: its observer.
    tessaly::daemon::ServiceNotifier notifier(cfg.UDPPort, cfg.Server);
    tessaly::AgentOptions options;
    options.DataDir = dir;
    auto agent = tessaly::NewAgent(
        TESSALY_VERSION, [&notifier](const tessaly::Status& status) { notifier.statusChanged(status); },
        [&out](const std::string& line) { out.write(line); }, std::move(options));
    if (!agent) {
        sayError("não foi possível usar a pasta de dados " + tessaly::PathText(dir) + ": " + agent.error().Text());
        return dataDirUnusable;
    }

    std::fprintf(stderr, "%s %s: pasta de dados %s\n", program, TESSALY_VERSION, tessaly::PathText(dir).c_str());
    // Start opens the UDP port, or fails to, before it returns: systemd
    // holds what is ordered after the service until then.
    if (auto started = (*agent)->Start(); !started) {
        // The queue could not be read: nothing runs. What came meanwhile is
        // tried on disk for a few seconds, and its loss is logged.
        sayError("não foi possível usar a pasta de dados " + tessaly::PathText(dir) + ": " + started.error().Text());
        (*agent)->Stop();
        return (*agent)->SaveHeld(std::chrono::seconds(5)) > 0 ? contactsNotSaved : dataDirUnusable;
    }
    notifier.ready();
    const std::string why = stopSignal.wait();
    notifier.stopping();
    std::fprintf(stderr, "%s: %s recebido, parando\n", program, why.c_str());
    // Stop aborts a request in flight and joins the agent's threads; the
    // queue on disk then holds every contact not yet accepted, unless the
    // disk refused some: they are tried for a few seconds more.
    (*agent)->Stop();
    const std::size_t lost = (*agent)->SaveHeld(std::chrono::seconds(5));
    stopSignal.stopped();
    std::fprintf(stderr, "%s: parado\n", program);
    return lost > 0 ? contactsNotSaved : stoppedBySignal;
}
