#pragma once

#include <QString>
#include <cstdint>

#include "base/time_text.h"

namespace tessaly::app {

// Texts the Status tab and the tray's tooltip both say.

// Whether a time the status keeps was ever set.
[[nodiscard]] inline bool happened(TimePoint t) {
    return t != TimePoint{};
}
// Local time of day as "15:31".
[[nodiscard]] QString hourMinute(TimePoint t);
// "15:31 (há 9 min)", "15:31 (há menos de 1 min)", "15:31 (há 2 h 3 min)".
[[nodiscard]] QString timeAndAge(TimePoint at, TimePoint now);
// This computer's clock against the server's: "5 min adiantado",
// "1 h 2 min atrasado".
[[nodiscard]] QString clockOffsetText(std::int64_t offsetSeconds);

}  // namespace tessaly::app
