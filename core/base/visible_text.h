#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// The text with control characters (C0, DEL, C1, line and paragraph
// separators) and bytes that are no UTF-8 replaced by U+FFFD: what log lines
// and status texts carry.
[[nodiscard]] std::string VisibleText(std::string_view text);

}  // namespace tessaly
