#pragma once

#include <QString>
#include <string>

namespace tessaly::app {

// The core's texts are UTF-8 std::string; the widgets take QString.
inline QString text(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace tessaly::app
