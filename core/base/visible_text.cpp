#include "base/visible_text.h"

#include <algorithm>

#include "base/json_text.h"

namespace tessaly {
namespace {

bool printableASCII(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; });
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

}  // namespace tessaly
