#include "n1mm/contact_identity.h"

#include <algorithm>

#include "base/decimal.h"

namespace tessaly {
namespace {

constexpr std::string_view blanks = " \t\r\n\f\v";

std::string_view trimmedASCII(std::string_view s) {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string upperASCII(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return out;
}

std::string bandValue(std::string_view s) {
    std::string text(trimmedASCII(s));
    std::ranges::replace(text, ',', '.');
    if (double v = 0; ParseDecimal(text, v)) return DecimalText(v);
    return upperASCII(text);
}

}  // namespace

std::string StationKey(std::string_view name) {
    const std::string upper = upperASCII(trimmedASCII(name));
    // 15 characters, not bytes: never half of one.
    std::size_t end = 0;
    for (int chars = 0; end < upper.size() && chars < 15; ++chars) {
        ++end;
        while (end < upper.size() && (static_cast<unsigned char>(upper[end]) & 0xC0) == 0x80) ++end;
    }
    return upper.substr(0, end);
}

ContactIdentity IdentityOf(std::string_view id, std::string_view timestamp, std::string_view call,
                           std::string_view band, std::string_view mode, std::string_view station) {
    ContactIdentity identity;
    identity.ID.reserve(id.size());
    for (const char c : id) {
        if (c == '-' || c == '{' || c == '}' || blanks.find(c) != std::string_view::npos) continue;
        identity.ID += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The nil GUID, the column's default in logs that never set it, tells
    // no contact from another: as if there were none.
    if (identity.ID.find_first_not_of('0') == std::string::npos) identity.ID.clear();
    identity.Station = StationKey(station);
    std::string& key = identity.Key;
    key.reserve(14 + call.size() + band.size() + mode.size() + identity.Station.size() + 4);
    // "2018-03-03 10:19:10", "2018-03-03T10:19:10" and "2018-03-03
    // 10:19:10.000" are one time: its first 14 digits.
    for (const char c : timestamp) {
        if (c >= '0' && c <= '9' && key.size() < 14) key += c;
    }
    const auto appendUpper = [&key](std::string_view part) {
        key += '|';
        for (const char c : trimmedASCII(part)) key += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    };
    appendUpper(call);
    key += '|';
    key += bandValue(band);
    appendUpper(mode);
    key += '|';
    key += identity.Station;
    return identity;
}

}  // namespace tessaly
