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

// The name of the first element, as written (the first match of
// <([a-zA-Z]+)[\s>]), or empty when there is none.
[[nodiscard]] std::string_view rootElement(std::string_view datagram);

}  // namespace tessaly
