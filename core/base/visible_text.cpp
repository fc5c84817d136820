#include "base/visible_text.h"

#include <algorithm>

#include "base/json_text.h"

namespace tessaly {
namespace {

bool printableASCII(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Bytes of the character at the start of s (not empty): those of a valid
// UTF-8 sequence, else 1.
std::size_t characterLength(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    const std::size_t length = lead < 0xC2 || lead > 0xF4 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length == 1 || s.size() < length) return 1;
    char32_t code = lead & (0x7FU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0U) != 0x80U) return 1;
        code = (code << 6U) | (b & 0x3FU);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid = code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    return valid ? length : 1;
}

}  // namespace

// Log lines and status texts carry outside words (a datagram's call, the
// server's detail, a system message) to a terminal and the window: a control
// character there could colour the terminal or forge a line of its own. Each
// becomes U+FFFD, as do bytes that are no UTF-8 (0x9B is a control sequence
// on some terminals), so one event stays one line.
std::string VisibleText(std::string_view text) {
    if (printableASCII(text)) return std::string(text);
    constexpr std::string_view substitute = "\xEF\xBF\xBD";
    const std::string valid = SanitizeUTF8(text);
    const auto at = [&](std::size_t i) -> unsigned char {
        return i < valid.size() ? static_cast<unsigned char>(valid[i]) : 0;
    };
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const unsigned char b = at(i);
        if (b < 0x20 || b == 0x7F) {
            out += substitute;
        } else if (b == 0xC2 && at(i + 1) <= 0x9F) {  // C1 controls, U+0080 to U+009F
            out += substitute;
            i += 1;
        } else if (b == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
            out += substitute;  // line and paragraph separators
            i += 2;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// A server's detail, a parser's message quoting the answer or an address
// from a redirect can be as long as the answer itself: one error must not
// become a log line of a mebibyte.
std::string CutOutside(std::string_view text, std::size_t max) {
    std::size_t at = 0;
    for (std::size_t n = 0; at < text.size(); ++n) {
        if (n == max) return std::string(text.substr(0, at)) + "…";
        at += characterLength(text.substr(at));
    }
    return std::string(text);
}

}  // namespace tessaly
