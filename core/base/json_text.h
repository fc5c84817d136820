#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessaly {

// The text with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD. A datagram can hold any bytes; JSON cannot.
[[nodiscard]] std::string SanitizeUTF8(std::string_view text);

// Encodes as our files and requests want it: compact (indent < 0) or
// indented, with <, >, & and U+2028/U+2029 escaped so the text is safe to
// embed anywhere. Never throws on invalid UTF-8.
[[nodiscard]] std::string EncodeJSON(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace tessaly
