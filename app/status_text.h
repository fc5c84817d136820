#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "agent/computer_seen.h"
#include "agent/status.h"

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

// The line for N1MM's log ("Log do N1MM: 812 contatos em CQWWSSB; 3
// recuperados às 14:02"); empty while the setting is off.
[[nodiscard]] QString catchUpLine(const Status& s);

// "Computadores: CONTEST-PC (este PC) 120 · 15:31 — OP2 (192.168.1.12) 45 ·
// 15:29", each computer with its contacts and the time of its last one;
// empty without any.
[[nodiscard]] QString computersLine(const std::vector<ComputerSeen>& computers);

}  // namespace tessaly::app
