#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// An error answer of the map server.
struct APIError {
    int Status = 0;
    std::string Msg;

    // "%s (HTTP %d)" with Msg and Status.
    [[nodiscard]] std::string Text() const;
};

// A failure as a value. Text() is the whole sentence the operator reads; a
// wrapped error keeps its cause so a caller further up can still tell a
// server rejection from anything else.
class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    explicit Error(APIError api);

    // prefix + cause's text, with the cause kept.
    [[nodiscard]] static Error Wrap(std::string_view prefix, Error cause);

    [[nodiscard]] const std::string& Text() const noexcept { return text_; }
    [[nodiscard]] const Error* Cause() const noexcept { return cause_.get(); }
    // The server's answer anywhere in the chain, or null.
    [[nodiscard]] const APIError* API() const noexcept;

private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
    std::optional<APIError> api_;
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}

// The text of an errno value (the C runtime's errno on Windows too).
[[nodiscard]] std::string SystemErrorText(int code);

#ifdef _WIN32
// The text of a Windows error code (GetLastError, WSAGetLastError) in the
// system's language, as UTF-8 and without the trailing period and line break.
[[nodiscard]] std::string WindowsErrorText(unsigned long code);
#endif

}  // namespace tessaly
