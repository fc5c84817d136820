#pragma once

#include <QStringView>
#include <cstdint>

namespace tessaly::app {

// The port field read as a decimal integer: an optional sign and ASCII digits,
// nothing else (no blanks); any other text is 0. Digits beyond the 64-bit
// range give its nearest limit, so validation rejects them as any other
// out-of-range port.
[[nodiscard]] std::int64_t readPortText(QStringView text);

}  // namespace tessaly::app
