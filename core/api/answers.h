#pragma once

// Reading the server's answers. Private to core/api; the decoders
// themselves are declared in client.h.

#include <string>
#include <string_view>

namespace tessaly {

// The text of an error answer: the server's "detail" when the body is a JSON
// object holding it as a non-blank string, else the status's reason phrase,
// else "HTTP <status>": never empty.
[[nodiscard]] std::string serverMessage(int status, std::string_view body);

}  // namespace tessaly
