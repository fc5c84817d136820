#include "api/failure_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include "api/client.h"
#include "station.h"
#include "support/fake_server.h"

namespace tessaly {

// Shown in failures.
void PrintTo(FailureKind kind, std::ostream* os) {
    constexpr const char* names[] = {"Other", "NoConnection", "NameNotFound", "Timeout", "TLS", "BadAnswer"};
    *os << names[static_cast<int>(kind)];
}

namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;

TEST(FailureText, ReasonAndCauseOfEveryKindOfFailure) {
    struct Case {
        Error err;
        std::chrono::milliseconds timeout;
        std::string reason;
        std::string cause;
    };
    const std::string noConnection = "Sem conexão com o servidor";
    const Error detail(APIError{401, "chave tsk_… revogada", true});
    for (const auto& [err, timeout, reason, cause] : std::vector<Case>{
             {Error(APIError{401, "Unauthorized"}), 20s, "chave de API recusada (HTTP 401)",
              "chave de API recusada (HTTP 401)"},
             {Error(APIError{403, "Forbidden"}), 20s, "acesso negado (HTTP 403)", "acesso negado (HTTP 403)"},
             {Error(APIError{404, "Not Found"}), 20s, "endereço da API não encontrado no servidor (HTTP 404)",
              "endereço da API não encontrado no servidor (HTTP 404)"},
             {Error(APIError{429, "Too Many Requests"}), 20s, "servidor sobrecarregado (HTTP 429)",
              "servidor sobrecarregado (HTTP 429)"},
             {Error(APIError{500, "Internal Server Error"}), 20s, "erro no servidor (HTTP 500)",
              "erro no servidor (HTTP 500)"},
             {Error(APIError{503, "Service Unavailable"}), 20s, "erro no servidor (HTTP 503)",
              "erro no servidor (HTTP 503)"},
             {Error(APIError{599, "HTTP 599"}), 20s, "erro no servidor (HTTP 599)", "erro no servidor (HTTP 599)"},
             {Error(APIError{418, "I'm a teapot"}), 20s, "o servidor recusou o pedido (HTTP 418)",
              "o servidor recusou o pedido (HTTP 418)"},
             {Error(APIError{302, "Found"}), 20s, "o servidor recusou o pedido (HTTP 302)",
              "o servidor recusou o pedido (HTTP 302)"},
             {Error(APIError{600, "HTTP 600"}), 20s, "o servidor recusou o pedido (HTTP 600)",
              "o servidor recusou o pedido (HTTP 600)"},
             // The server's own words, whatever the status.
             {detail, 20s, "chave tsk_… revogada", "chave tsk_… revogada (HTTP 401)"},
             {Error(APIError{503, "manutenção até 14h", true}), 20s, "manutenção até 14h",
              "manutenção até 14h (HTTP 503)"},
             {Error::Wrap("não foi possível enviar: ", detail), 20s, "chave tsk_… revogada",
              "chave tsk_… revogada (HTTP 401)"},
             // The status line says the same for every failure short of an answer.
             {Error("GET x: Failed to connect", FailureKind::NoConnection), 20s, noConnection,
              "sem conexão com o servidor"},
             {Error("GET x: Could not resolve host", FailureKind::NameNotFound), 20s, noConnection,
              "o nome do servidor não foi encontrado"},
             {Error("GET x: Operation timed out", FailureKind::Timeout), 20s, noConnection,
              "o servidor não respondeu em 20 s"},
             {Error::Wrap("falhou: ", Error("x", FailureKind::Timeout)), 300ms, noConnection,
              "o servidor não respondeu em 1 s"},
             {Error("x", FailureKind::Timeout), 20001ms, noConnection, "o servidor não respondeu em 21 s"},
             {Error("GET x: SSL certificate problem", FailureKind::TLS), 20s, noConnection,
              "a conexão segura (TLS) com o servidor falhou"},
             {Error("resposta inválida do servidor: x", FailureKind::BadAnswer), 20s, noConnection,
              "resposta inválida do servidor"},
             {Error("requisição cancelada"), 20s, noConnection, "falha na comunicação com o servidor"},
         }) {
        EXPECT_EQ(ServerReason(err), reason) << err.Text();
        EXPECT_EQ(FailureCause(err, timeout), cause) << err.Text();
    }
}

// Whether the machine's resolver answers for name, which no resolver should.
bool resolves(const char* name) {
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name, "80", nullptr, &found);
    if (found != nullptr) freeaddrinfo(found);
    return rc == 0;
}

// A refused connection: ApiClientAbort.RefusedConnectionIsATransportError.

TEST(FailureKindOfAnExchange, ServerThatNeverAnswersIsTimeout) {
    FakeServer server;
    server.hang("GET", "/api/agent/v1/ping");
    const auto result = Client(test::stationConfig(server.url()), test::agentVersion, test::timeLimit(300ms)).Ping();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Kind(), FailureKind::Timeout) << result.error().Text();
    EXPECT_EQ(FailureCause(result.error(), 300ms), "o servidor não respondeu em 1 s");
}

TEST(FailureKindOfAnExchange, UnknownNameIsNameNotFound) {
    const auto result =
        Client(test::stationConfig("http://nowhere.invalid"), test::agentVersion, test::timeLimit(test::Patience))
            .Ping();
    // Asked after the request, which has readied the sockets on Windows.
    if (resolves("nowhere.invalid")) GTEST_SKIP() << "this machine's resolver answers for .invalid";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Kind(), FailureKind::NameNotFound) << result.error().Text();
}

TEST(FailureKindOfAnExchange, UntrustedCertificateIsTLS) {
    if (!FakeServer::tlsAvailable()) GTEST_SKIP() << "no TLS in this build";
    FakeServer server(FakeServer::Transport::Https);
    server.reply("GET", "/api/agent/v1/ping", {200, test::stationAnswer});
    const auto result = Client(test::stationConfig(server.url()), test::agentVersion).Ping();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Kind(), FailureKind::TLS) << result.error().Text();
}

TEST(FailureKindOfAnExchange, SuccessThatDoesNotReadIsBadAnswer) {
    for (const Reply& answer : {Reply(200, "<html>ok</html>", "text/html"), Reply(204), Reply(200, "[]"),
                                Reply(200, R"({"delay_minutes":"15"})")}) {
        FakeServer server;
        server.reply("GET", "/api/agent/v1/ping", answer);
        const auto result = Client(test::stationConfig(server.url()), test::agentVersion).Ping();
        ASSERT_FALSE(result.has_value()) << answer.body;
        EXPECT_EQ(result.error().Kind(), FailureKind::BadAnswer) << result.error().Text();
    }
}

TEST(FailureKindOfAnExchange, ErrorAnswerIsTheServersWordsWithoutKind) {
    FakeServer server;
    server.reply("GET", "/api/agent/v1/ping", {401, R"({"detail":"chave inválida"})"});
    const auto result = Client(test::stationConfig(server.url()), test::agentVersion).Ping();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Kind(), FailureKind::Other);
    EXPECT_EQ(ServerReason(result.error()), "chave inválida");
    EXPECT_EQ(FailureCause(result.error(), 20s), "chave inválida (HTTP 401)");
}

}  // namespace
}  // namespace tessaly
