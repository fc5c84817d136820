#pragma once

#include <string_view>

namespace tessaly {

// Parses a decimal floating-point number that fills the whole text.
[[nodiscard]] bool ParseDecimal(std::string_view text, double& out);

}  // namespace tessaly
