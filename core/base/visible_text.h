#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

// The text with control characters (C0, DEL, C1, line and paragraph
// separators) and bytes that are no UTF-8 replaced by U+FFFD: what log lines
// and status texts carry.
[[nodiscard]] std::string VisibleText(std::string_view text);

// At most max characters of the text, with "…" after when it was longer:
// what an error may quote of outside text. A character is a UTF-8 sequence
// or, when the bytes are none, a single byte; none is ever split.
[[nodiscard]] std::string CutOutside(std::string_view text, std::size_t max = 300);

}  // namespace tessaly
