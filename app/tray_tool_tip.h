#pragma once

#include <QString>
#include <cstdint>

#include "agent/status.h"

namespace tessaly::app {

// Windows cuts a tray tooltip beyond this many UTF-16 units.
inline constexpr qsizetype maxTrayToolTip = 127;

// The tray's tooltip: "Tessaly Agent", then the status in short lines, one
// per line: the UDP port, the server, each problem there is, how many
// computers send when more than one does, the last upload (its age as of
// now), the queue. The first line is always the program's
// name, so Qt never takes the rest for rich text. Within maxTrayToolTip,
// what tells why stays longest: first the last upload's and the good news'
// lines go, then the fixed words shorten, then the least pressing problems
// give way to a count of them, and only then are the outside words (the
// port's holder, the server's reason) cut, ending in "…".
[[nodiscard]] QString trayToolTip(const Status& status, std::int64_t udpPort, TimePoint now);

}  // namespace tessaly::app
