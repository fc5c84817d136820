#pragma once

#include <QIcon>
#include <QString>

namespace tessaly::app {

// The globe, resource "icon.svg" (PNG renditions "icon-<size>.png" on
// Windows): application, window and tray icon.
[[nodiscard]] QIcon appIcon();
// One of the small icons under icons/ ("info", "settings", "computer",
// "upload", "play", "save").
[[nodiscard]] QIcon namedIcon(const QString& name);

}  // namespace tessaly::app
