#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// What went wrong, as far as the operator can act on it: the words shown
// are chosen by kind, whatever the library said.
enum class FailureKind { Other, NoConnection, NameNotFound, Timeout, TLS, BadAnswer };

// An error answer of the map server.
struct APIError {
    int Status = 0;
    std::string Msg;
    bool FromServer = false;  // Msg is the server's own "detail", not the reason phrase

    // "%s (HTTP %d)" with Msg and Status.
    [[nodiscard]] std::string Text() const;
};

// A failure as a value. Text() is the whole sentence the operator reads; a
// wrapped error keeps its cause so a caller further up can still tell a
// server rejection from anything else.
class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    explicit Error(std::string text, FailureKind kind) : text_(std::move(text)), kind_(kind) {}
    explicit Error(APIError api);

    // prefix + cause's text, with the cause kept.
    [[nodiscard]] static Error Wrap(std::string_view prefix, Error cause);

    [[nodiscard]] const std::string& Text() const noexcept { return text_; }
    [[nodiscard]] const Error* Cause() const noexcept { return cause_.get(); }
    // The server's answer anywhere in the chain, or null.
    [[nodiscard]] const APIError* API() const noexcept;
    // This error's kind or, when Other, the first other one down the chain.
    [[nodiscard]] FailureKind Kind() const noexcept;

private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
    std::optional<APIError> api_;
    FailureKind kind_ = FailureKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}

[[nodiscard]] inline std::unexpected<Error> Fail(std::string text, FailureKind kind) {
    return std::unexpected<Error>(Error(std::move(text), kind));
}

// The text of an errno value (the C runtime's errno on Windows too).
[[nodiscard]] std::string SystemErrorText(int code);

#ifdef _WIN32
// The text of a Windows error code (GetLastError, WSAGetLastError) in the
// system's language, as UTF-8 and without the trailing period and line break.
[[nodiscard]] std::string WindowsErrorText(unsigned long code);
#endif

}  // namespace tessaly
