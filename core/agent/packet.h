#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// True when one of "<contactinfo", "<contactreplace", "<contactdelete"
// occurs in the first 300 bytes of the lower-cased text.
[[nodiscard]] bool isContactMessage(std::string_view datagram);

// One line: the kind ("QSO", "Edição", "Exclusão", the root element's name
// in lower case, or "?"), then call, band and mode where present.
[[nodiscard]] std::string describe(std::string_view datagram);

}  // namespace tessaly
