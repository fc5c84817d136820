#pragma once

// What the operator reads about a failed exchange with the server, in words
// chosen by its kind rather than the library's or the server's reason phrase.

#include <chrono>
#include <string>

#include "base/error.h"

namespace tessaly {

// The status line's reason: the server's own detail when it sent one, else
// words for the HTTP status ("chave de API recusada (HTTP 401)"); for
// anything that is no answer of the server, "Sem conexão com o servidor".
[[nodiscard]] std::string ServerReason(const Error& err);

// The cause a notice and a log line name, starting in lower case: words for
// the error's kind ("o servidor não respondeu em 20 s", with timeout in
// whole seconds), else the server's answer as ServerReason tells it, with
// its status, else "falha na comunicação com o servidor".
[[nodiscard]] std::string FailureCause(const Error& err, std::chrono::milliseconds timeout);

}  // namespace tessaly
