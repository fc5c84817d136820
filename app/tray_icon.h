#pragma once

#include <QIcon>
#include <QString>

namespace tessaly::app {

// The globe of appIcon() with a warning mark over its lower right: a red
// badge holding a white "!", drawn to read at 16 pixels.
[[nodiscard]] QIcon warningIcon();

// Windows cuts a tray tooltip beyond this many UTF-16 units.
inline constexpr qsizetype maxTrayToolTip = 127;

// The tray's tooltip: "Tessaly Agent", the two status lines, the line of
// contacts held in memory when there is one, and the queue, one per line.
// The first line is always the program's name, so Qt never takes the status
// lines for rich text. Longer than maxTrayToolTip, the longer status line
// gives way, ending in "…".
[[nodiscard]] QString trayToolTip(const QString& udpLine, const QString& serverLine, const QString& pending,
                                  const QString& heldLine = {});

}  // namespace tessaly::app
