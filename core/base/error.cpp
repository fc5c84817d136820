#include "base/error.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tessaly {

std::string APIError::Text() const {
    return Msg + " (HTTP " + std::to_string(Status) + ")";
}

Error::Error(APIError api) : text_(api.Text()), api_(std::move(api)) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.Text());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

const APIError* Error::API() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
        if (e->api_) return &*e->api_;
    }
    return nullptr;
}

FailureKind Error::Kind() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
        if (e->kind_ != FailureKind::Other) return e->kind_;
    }
    return FailureKind::Other;
}

std::string SystemErrorText(int code) {
    return std::generic_category().message(code);
}

#ifdef _WIN32
std::string WindowsErrorText(unsigned long code) {
    // The wide call and our own conversion: the narrow one answers in the ANSI
    // code page, which is not UTF-8 on a Portuguese Windows.
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            text.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), size, nullptr, nullptr);
        }
    }
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "erro " + std::to_string(code);
    return text;
}
#endif

}  // namespace tessaly
