#include "agent/packet.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

// A hand-written scanner rather than a regex engine: std::regex recurses per
// character and overflows the stack on a single large datagram, and every
// pattern here is simple enough that a linear scan gives the same leftmost
// match.

namespace tessaly {
namespace {

constexpr std::size_t kAcceptWindow = 300;

constexpr std::array<std::string_view, 3> kAcceptedTags{"<contactinfo", "<contactreplace", "<contactdelete"};

struct KindLabel {
    std::string_view key;
    std::string_view label;
};
constexpr std::array<KindLabel, 3> kKindLabels{{
    {"contactinfo", "QSO"},
    {"contactreplace", "Edição"},
    {"contactdelete", "Exclusão"},
}};

// The elements that feed the description, in the order their texts appear.
struct Element {
    std::string_view open;
    std::string_view close;
};
constexpr std::array<Element, 3> kDescribedElements{{
    {"<call>", "</call>"},
    {"<band>", "</band>"},
    {"<mode>", "</mode>"},
}};

constexpr bool isAsciiLetter(unsigned char c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

constexpr char asciiLower(unsigned char c) noexcept {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// White space as RE2's \s: no vertical tab.
constexpr bool isPatternSpace(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr bool isContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when its
// first byte does not begin one (overlong forms, surrogates and code points
// above U+10FFFF are ill-formed).
std::size_t utf8SequenceLength(std::string_view s) noexcept {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = at(0);
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return s.size() >= 2 && isContinuation(at(1)) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (s.size() < 3) return 0;
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (s.size() < 4) return 0;
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
    }
    return 0;
}

bool startsWithIgnoringCase(std::string_view text, std::size_t pos, std::string_view lowerWord) noexcept {
    if (text.size() - pos < lowerWord.size()) return false;
    for (std::size_t i = 0; i < lowerWord.size(); ++i) {
        if (asciiLower(static_cast<unsigned char>(text[pos + i])) != lowerWord[i]) return false;
    }
    return true;
}

// The captured text of the leftmost match of (?i)<name>([^<]*)</name>,
// element names being plain ASCII letters without special case folds.
std::optional<std::string_view> elementText(std::string_view text, const Element& element) {
    const auto [open, close] = element;
    std::size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string_view::npos) {
        if (!startsWithIgnoringCase(text, pos, open)) {
            ++pos;
            continue;
        }
        const std::size_t begin = pos + open.size();
        const std::size_t end = text.find('<', begin);
        if (end == std::string_view::npos) return std::nullopt;
        if (startsWithIgnoringCase(text, end, close)) return text.substr(begin, end - begin);
        // No "<" lies between this tag and `end`, so no later match can start
        // before it: resuming there keeps the scan linear.
        pos = end;
    }
    return std::nullopt;
}

// The lower-cased root name of the leftmost match of <([a-zA-Z]+)[\s>].
std::optional<std::string> rootName(std::string_view text) {
    std::size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string_view::npos) {
        std::size_t end = pos + 1;
        while (end < text.size() && isAsciiLetter(static_cast<unsigned char>(text[end]))) ++end;
        // Only the whole run of letters can be followed by white space or ">".
        if (end > pos + 1 && end < text.size()) {
            const auto next = static_cast<unsigned char>(text[end]);
            if (isPatternSpace(next) || next == '>') {
                std::string name(text.substr(pos + 1, end - pos - 1));
                for (char& c : name) c = asciiLower(static_cast<unsigned char>(c));
                return name;
            }
        }
        pos = end;
    }
    return std::nullopt;
}

}  // namespace

bool isContactMessage(std::string_view datagram) {
    // The window is counted in bytes of the Unicode lower-cased text, whose
    // length differs from the input's where a byte is not valid UTF-8 (it
    // becomes U+FFFD, 3 bytes) or where İ and the Kelvin sign lower to ASCII.
    // Characters that stay non-ASCII cannot be part of a tag, so their own
    // bytes are kept without working out their lower case.
    char window[kAcceptWindow];
    std::size_t size = 0;
    std::size_t in = 0;
    while (size < kAcceptWindow && in < datagram.size()) {
        const auto c = static_cast<unsigned char>(datagram[in]);
        if (c < 0x80) {
            window[size++] = asciiLower(c);
            ++in;
            continue;
        }
        const std::size_t length = utf8SequenceLength(datagram.substr(in));
        std::string_view lowered;
        if (length == 0) {
            lowered = "\xEF\xBF\xBD";
            in += 1;
        } else {
            const std::string_view character = datagram.substr(in, length);
            if (character == "\xC4\xB0") {
                lowered = "i";
            } else if (character == "\xE2\x84\xAA") {
                lowered = "k";
            } else {
                lowered = character;
            }
            in += length;
        }
        const std::size_t take = std::min(lowered.size(), kAcceptWindow - size);
        std::memcpy(window + size, lowered.data(), take);
        size += take;
    }
    const std::string_view lowered(window, size);
    for (const std::string_view tag : kAcceptedTags) {
        if (lowered.find(tag) != std::string_view::npos) return true;
    }
    return false;
}

std::string describe(std::string_view datagram) {
    std::string line;
    if (const auto key = rootName(datagram)) {
        line = *key;
        for (const auto& [name, label] : kKindLabels) {
            if (*key == name) {
                line = label;
                break;
            }
        }
    } else {
        line = "?";
    }
    for (const Element& element : kDescribedElements) {
        if (const auto value = elementText(datagram, element); value && !value->empty()) {
            line += ' ';
            line += *value;
        }
    }
    return line;
}

}  // namespace tessaly
