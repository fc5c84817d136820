#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// Parses a decimal floating-point number that fills the whole text.
[[nodiscard]] bool ParseDecimal(std::string_view text, double& out);
// The shortest text that reads back as v, with a point: 14, 3.5, 1.8.
[[nodiscard]] std::string DecimalText(double v);

}  // namespace tessaly
