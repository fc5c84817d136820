#include "n1mm/broadcast.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

// A hand-written scanner rather than a regex engine: std::regex recurses per
// character and overflows the stack on a single large datagram, and every
// pattern here is simple enough that a linear scan gives the same leftmost
// match.

namespace tessaly {
namespace {

constexpr std::size_t acceptWindow = 300;

constexpr std::array<std::string_view, 3> acceptedTags{"<contactinfo", "<contactreplace", "<contactdelete"};

struct KindLabel {
    std::string_view key;
    std::string_view label;
};
constexpr std::array<KindLabel, 3> kindLabels{{
    {"contactinfo", "QSO"},
    {"contactreplace", "Edição"},
    {"contactdelete", "Exclusão"},
}};

// The elements that feed the description, in the order their texts appear.
struct Tags {
    std::string_view open;
    std::string_view close;
};
constexpr std::array<Tags, 3> describedElements{{
    {"<call>", "</call>"},
    {"<band>", "</band>"},
    {"<mode>", "</mode>"},
}};
// Those that tell one contact from another, in ContactFields' order.
constexpr std::array<Tags, 8> identifyingElements{{
    {"<id>", "</id>"},
    {"<timestamp>", "</timestamp>"},
    {"<call>", "</call>"},
    {"<band>", "</band>"},
    {"<mode>", "</mode>"},
    {"<netbiosname>", "</netbiosname>"},
    {"<stationname>", "</stationname>"},
    {"<isoriginal>", "</isoriginal>"},
}};

// Where one computer's copy of a contact differs from another's, and the ID,
// which the caller compares as an identity.
constexpr std::array<Tags, 5> copyElements{{
    {"<id>", "</id>"},
    {"<isoriginal>", "</isoriginal>"},
    {"<networkedcompnr>", "</networkedcompnr>"},
    {"<netbiosname>", "</netbiosname>"},
    {"<stationname>", "</stationname>"},
}};

constexpr bool isASCIILetter(unsigned char c) noexcept {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

constexpr char asciiLower(unsigned char c) noexcept {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// White space as RE2's \s: no vertical tab.
constexpr bool isPatternSpace(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr bool isContinuation(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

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

// The first "<" at or after pos, or npos. Tag-dense text has its next "<"
// close by, so look there before paying for a memchr call.
std::size_t nextTag(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size()) return std::string_view::npos;
    if (text[pos] == '<') return pos;
    const void* hit = std::memchr(text.data() + pos, '<', text.size() - pos);
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// The leftmost matches of the root pattern <([a-zA-Z]+)[\s>] and of
// (?i)<name>([^<]*)</name> for each described element, found in one pass
// over the "<"s. An element's text can only end at the next "<" after its
// opening tag, so a pending candidate is settled by that next "<": either it
// opens the closing tag or the candidate fails. Tags names are plain ASCII
// letters without special case folds.
template <std::size_t N>
struct Matches {
    std::optional<std::string_view> root;
    std::array<std::optional<std::string_view>, N> elements;
};

// CopyDigest's fold, fed the text between the elements it leaves out.
class Digest {
public:
    void add(std::string_view part) { value_ = (value_ ^ std::hash<std::string_view>{}(part)) * 0x100000001b3; }
    // Where a left-out element starts at pos, the position just past its
    // closing tag, once the text before it is added; none otherwise.
    std::size_t skip(std::string_view text, std::size_t pos) {
        constexpr std::size_t none = std::string_view::npos;
        const auto after = pos + 1 < text.size() ? asciiLower(static_cast<unsigned char>(text[pos + 1])) : 0;
        if (after != 'i' && after != 'n' && after != 's') return none;  // no element of ours begins otherwise
        for (const Tags& element : copyElements) {
            if (after != element.open[1] || !startsWithIgnoringCase(text, pos, element.open)) continue;
            const std::size_t close = nextTag(text, pos + element.open.size());
            if (close == none || !startsWithIgnoringCase(text, close, element.close)) return none;
            add(text.substr(from_, pos - from_));
            from_ = close + element.close.size();
            return from_;
        }
        return none;
    }
    std::uint64_t end(std::string_view text) {
        add(text.substr(from_));
        return value_;
    }

private:
    std::uint64_t value_ = 0xcbf29ce484222325;
    std::size_t from_ = 0;
};

// With a digest, the scan goes on to the end of the text for it; a tag
// inside a left-out element's closing tag is not one.
template <std::size_t N>
Matches<N> scan(std::string_view text, const std::array<Tags, N>& wanted, Digest* digest = nullptr) {
    constexpr std::size_t none = std::string_view::npos;
    Matches<N> found;
    std::array<std::size_t, N> pendingBegin;
    pendingBegin.fill(none);
    std::size_t missing = 1 + N;
    std::size_t digestFrom = 0;  // the digest sees no "<" before this
    for (std::size_t pos = nextTag(text, 0); pos != none && (missing > 0 || digest != nullptr);
         pos = nextTag(text, pos + 1)) {
        if (digest != nullptr && pos >= digestFrom) {
            if (const std::size_t past = digest->skip(text, pos); past != none) digestFrom = past;
        }
        const auto after =
            pos + 1 < text.size() ? static_cast<unsigned char>(text[pos + 1]) : static_cast<unsigned char>(0);
        // Every pattern needs a letter or "/" after the "<": any other "<"
        // only ends the pending candidates, which keeps runs of "<" cheap.
        if (after != '/' && !isASCIILetter(after)) {
            pendingBegin.fill(none);
            continue;
        }
        for (std::size_t i = 0; i < N; ++i) {
            const Tags& element = wanted[i];
            if (pendingBegin[i] != none) {
                if (after == '/' && startsWithIgnoringCase(text, pos, element.close)) {
                    found.elements[i] = text.substr(pendingBegin[i], pos - pendingBegin[i]);
                    --missing;
                }
                pendingBegin[i] = none;
            }
            if (!found.elements[i] && asciiLower(after) == element.open[1] &&
                startsWithIgnoringCase(text, pos, element.open)) {
                pendingBegin[i] = pos + element.open.size();
            }
        }
        if (!found.root && isASCIILetter(after)) {
            std::size_t end = pos + 2;
            while (end < text.size() && isASCIILetter(static_cast<unsigned char>(text[end]))) ++end;
            // Only the whole run of letters can be followed by white space or ">".
            if (end < text.size()) {
                const auto next = static_cast<unsigned char>(text[end]);
                if (isPatternSpace(next) || next == '>') {
                    found.root = text.substr(pos + 1, end - pos - 1);
                    --missing;
                }
            }
        }
    }
    return found;
}

using Found = std::optional<std::string_view>;

// The kind's label and the call, band and mode found: Describe's line.
std::string description(const Found& root, const std::array<Found, 3>& callBandMode) {
    std::string line = "?";
    if (root) {
        std::string lower;
        for (const char c : *root) lower += asciiLower(static_cast<unsigned char>(c));
        const auto known = std::find_if(std::begin(kindLabels), std::end(kindLabels),
                                        [&lower](const auto& kind) { return lower == kind.key; });
        // Built anew rather than assigned over: GCC 12 at -O3 sees a false
        // overlap in assigning a literal over a string (-Wrestrict).
        line = known != std::end(kindLabels) ? std::string(known->label) : std::move(lower);
    }
    for (const auto& value : callBandMode) {
        if (value && !value->empty()) {
            line += ' ';
            line += *value;
        }
    }
    return line;
}

ContactFields fieldsOf(const Matches<identifyingElements.size()>& found) {
    const auto at = [&](std::size_t i) { return found.elements[i].value_or(std::string_view()); };
    return ContactFields{
        .Root = found.root.value_or(std::string_view()),
        .ID = at(0),
        .Timestamp = at(1),
        .Call = at(2),
        .Band = at(3),
        .Mode = at(4),
        .NetBiosName = at(5),
        .StationName = at(6),
        .IsOriginal = at(7),
    };
}

}  // namespace

bool IsContactMessage(std::string_view datagram) {
    // The window is counted in bytes of the Unicode lower-cased text, whose
    // length differs from the input's where a byte is not valid UTF-8 (it
    // becomes U+FFFD, 3 bytes) or where İ and the Kelvin sign lower to ASCII.
    // Characters that stay non-ASCII cannot be part of a tag, so their own
    // bytes are kept without working out their lower case.
    char window[acceptWindow];
    std::size_t size = 0;
    std::size_t in = 0;
    while (size < acceptWindow && in < datagram.size()) {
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
        const std::size_t take = std::min(lowered.size(), acceptWindow - size);
        std::memcpy(window + size, lowered.data(), take);
        size += take;
    }
    const std::string_view lowered(window, size);
    for (const std::string_view tag : acceptedTags) {
        if (lowered.find(tag) != std::string_view::npos) return true;
    }
    return false;
}

std::string_view RootElement(std::string_view datagram) {
    constexpr std::size_t none = std::string_view::npos;
    for (std::size_t pos = nextTag(datagram, 0); pos != none; pos = nextTag(datagram, pos + 1)) {
        std::size_t end = pos + 1;
        while (end < datagram.size() && isASCIILetter(static_cast<unsigned char>(datagram[end]))) ++end;
        if (end == pos + 1 || end == datagram.size()) continue;
        const auto next = static_cast<unsigned char>(datagram[end]);
        if (isPatternSpace(next) || next == '>') return datagram.substr(pos + 1, end - pos - 1);
    }
    return {};
}

std::string Describe(std::string_view datagram) {
    const auto found = scan(datagram, describedElements);
    return description(found.root, {found.elements[0], found.elements[1], found.elements[2]});
}

std::uint64_t CopyDigest(std::string_view datagram) {
    Digest digest;
    for (std::size_t pos = nextTag(datagram, 0); pos != std::string_view::npos; pos = nextTag(datagram, pos + 1)) {
        if (const std::size_t past = digest.skip(datagram, pos); past != std::string_view::npos) pos = past - 1;
    }
    return digest.end(datagram);
}

ContactFields ReadContactFields(std::string_view datagram) {
    return fieldsOf(scan(datagram, identifyingElements));
}

ContactKind KindOf(std::string_view root) {
    std::string lower;
    for (const char c : root.substr(0, 16)) lower += asciiLower(static_cast<unsigned char>(c));
    if (lower == "contactinfo") return ContactKind::Info;
    if (lower == "contactreplace") return ContactKind::Replace;
    if (lower == "contactdelete") return ContactKind::Delete;
    return ContactKind::Other;
}

ContactIdentity IdentityOf(const ContactFields& f) {
    const std::string_view station = f.NetBiosName.empty() ? f.StationName : f.NetBiosName;
    return IdentityOf(f.ID, f.Timestamp, f.Call, f.Band, f.Mode, station);
}

Broadcast ReadBroadcast(std::string_view datagram) {
    Broadcast read;
    read.Contact = IsContactMessage(datagram);
    if (!read.Contact) return read;
    // The kind is known only from the root, which the same pass finds: the
    // digest is taken for every contact message and kept for a contactinfo.
    Digest digest;
    const auto found = scan(datagram, identifyingElements, &digest);
    read.Fields = fieldsOf(found);
    read.Kind = KindOf(read.Fields.Root);
    read.Description = description(found.root, {found.elements[2], found.elements[3], found.elements[4]});
    if (read.Kind == ContactKind::Info) read.Digest = digest.end(datagram);
    const std::string_view original = read.Fields.IsOriginal;
    read.PassedOn = original.size() == 5 && startsWithIgnoringCase(original, 0, "false");
    return read;
}

}  // namespace tessaly
