#pragma once

#include <QIcon>

#include "agent/status.h"

namespace tessaly::app {

// The globe of appIcon() with a warning mark over its lower right: a red
// badge holding a white "!", drawn to read at 16 pixels.
[[nodiscard]] QIcon warningIcon();

// Whether the tray shows warningIcon(): while contacts do not reach the map,
// or may not (the port, the server, the disk, the broadcast, the clock).
[[nodiscard]] bool trayWarns(const Status& status);

}  // namespace tessaly::app
