// The daemon's parts for systemd, in this process: the status text, the
// notifier's messages on a real socket, and the journal's priorities.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/status.h"
#include "daemon/journal_stream.h"
#include "daemon/service_notifier.h"
#include "notify_socket.h"
#include "stream_id.h"
#include "support/temp_dir.h"

namespace tessaly::test {
namespace {

constexpr const char* server = "https://mapa.example";

// The fields the status lines read; the rest as they start.
struct Shown {
    bool listening = false;
    std::string listenErr;
    bool connected = false;
    std::string serverMsg;
    std::int64_t pending = 0;
    std::int64_t received = 0;

    [[nodiscard]] Status status() const {
        Status s;
        s.Listening = listening;
        s.ListenErr = listenErr;
        s.Connected = connected;
        s.ServerMsg = serverMsg;
        s.Pending = pending;
        s.Received = received;
        return s;
    }
};

TEST(ServiceStatus, SaysThePortThenTheServerThenTheQueue) {
    const std::vector<std::pair<Shown, std::string>> cases{
        {{true, "", false, "", 0}, "N1MM: escutando UDP 12060 · Servidor: conectando"},
        {{true, "", true, "Conectado", 3},
         "N1MM: escutando UDP 12060 · Servidor: conectado (https://mapa.example) · 3 na fila"},
        {{false, "bind: endereço em uso", false, "Chave desconhecida", 0},
         "N1MM: porta UDP fechada — bind: endereço em uso · Servidor: Chave desconhecida"},
        {{true, "", false, "Sem conexão com o servidor", 1},
         "N1MM: escutando UDP 12060 · Servidor: Sem conexão com o servidor · 1 na fila"},
        // One line, whatever the texts hold: a break would start another
        // assignment of its own.
        {{false, "x\nREADY=1", false, "", 0}, "N1MM: porta UDP fechada — x\uFFFDREADY=1 · Servidor: conectando"},
    };
    for (const auto& [shown, text] : cases) {
        EXPECT_EQ(daemon::serviceStatus(shown.status(), 12060, server), text);
    }
}

// The agent's threads call the observer at every change of any field, most
// of which leave the text as it was; systemd hears only the changes, in
// the order they were decided.
TEST(ServiceNotifier, SendsOnlyATextThatChangedWhicheverThreadCalls) {
    TempDir tmp;
    NotifySocket notify(tmp.path());
    ScopedEnv socket("NOTIFY_SOCKET", notify.path());
    daemon::ServiceNotifier notifier(12060, server);
    const Status listening = Shown{true, "", false, "", 0, 1}.status();
    const Status busy = Shown{true, "", false, "", 1, 2}.status();

    struct Round {
        const char* name;
        std::vector<Status> calls;  // each thread's, in turn
        std::optional<std::size_t> sent;
    };
    const std::vector<Round> rounds{
        {"the same text", {listening, Shown{true, "", false, "", 0, 7}.status()}, 1},
        {"two texts by turns", {busy, listening}, std::nullopt},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        const std::size_t before = notify.messages().size();
        // The socket is read while they run: a full one would hold them.
        std::thread callers([&] {
            std::vector<std::jthread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&] {
                    for (int i = 0; i < 50; ++i) notifier.statusChanged(round.calls[i % round.calls.size()]);
                });
            }
            threads.clear();
            notifier.ready();
        });
        const auto ready = notify.waitFor("READY=1", before);
        callers.join();
        ASSERT_TRUE(ready);

        std::vector<std::string> statuses;
        for (std::size_t i = before; i < notify.messages().size(); ++i) {
            const std::string& text = notify.messages()[i].text;
            if (text.starts_with("STATUS=")) statuses.push_back(text);
        }
        ASSERT_FALSE(statuses.empty());
        for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_NE(statuses[i], statuses[i - 1]);
        if (round.sent) {
            EXPECT_EQ(statuses.size(), *round.sent);
        }
    }
    notifier.stopping();
    EXPECT_TRUE(notify.waitFor("STOPPING=1"));
}

TEST(JournalStream, PriorityFollowsTheMessageAfterTheTime) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"12:00:00  ERRO: servidor rejeitou 1 pacote(s): x — descartados", "<3>"},
        {"12:00:00  ERRO ao atualizar a fila: x", "<3>"},
        {"12:00:00  AVISO: servidor sem HTTPS; a chave de API trafega sem criptografia", "<4>"},
        {"12:00:00  Escutando o N1MM na porta UDP 12060", "<6>"},
        // A call that reads ERRO is a contact, not an error.
        {"12:00:00  QSO ERRO 14.000 CW  (na fila)", "<6>"},
        {"12:00:00  Erro, mas não do agente", "<6>"},
    };
    for (const auto& [line, priority] : cases) {
        EXPECT_EQ(daemon::journalPrefix(line), priority) << line;
    }
}

// Only the exact device and inode of the stream; anything else, or an
// inherited value naming another stream, leaves the lines as they are.
TEST(JournalStream, IsTheStreamJournalStreamNames) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> other(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file && other);
    const std::string id = streamId(::fileno(file.get()));
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {id, true},
        {streamId(::fileno(other.get())), false},
        {std::nullopt, false},
        {"", false},
        {id + ":1", false},
        {id + " ", false},
        {id.substr(id.find(':')), false},
        {id.substr(0, id.find(':') + 1), false},
        {"-" + id, false},
    };
    for (const auto& [value, journal] : cases) {
        SCOPED_TRACE(value.value_or("(unset)"));
        ScopedEnv env("JOURNAL_STREAM", value);
        EXPECT_EQ(daemon::isJournalStream(file.get()), journal);
    }
}

}  // namespace
}  // namespace tessaly::test
