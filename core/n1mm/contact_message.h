#pragma once

#include <string>
#include <string_view>

#include "n1mm/log_row.h"

namespace tessaly {

// The contactinfo message N1MM would have broadcast for the row: the
// elements, their order, spelling and formats of its real broadcasts (CRLF
// and TAB, an XML declaration, no line break at the end), each from its
// column where the log has one and else present and empty, as N1MM sends
// empty fields. contestName stands in where DXLOG has no ContestName.
// Text from the log is escaped, and control characters and bytes that are
// no UTF-8 become U+FFFD.
[[nodiscard]] std::string ContactInfoFromRow(const LogRow& row, std::string_view contestName);

}  // namespace tessaly
