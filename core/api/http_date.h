#pragma once

// The time an answer's Date header names. Private to core/api.

#include <optional>
#include <string_view>

#include "base/time_text.h"

namespace tessaly {
namespace http {

// An HTTP date: the IMF-fixdate servers send ("Sun, 06 Nov 1994 08:49:37
// GMT") or one of the two obsolete forms a recipient must still read
// ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"). None for
// anything else, a day name that does not match the date included.
[[nodiscard]] std::optional<TimePoint> parseDate(std::string_view text);

}  // namespace http
}  // namespace tessaly
