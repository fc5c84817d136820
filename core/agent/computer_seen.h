#pragma once

#include <cstdint>
#include <string>

#include "base/time_text.h"

namespace tessaly {

// A computer that sent contacts since the start, for the Status tab.
struct ComputerSeen {
    std::uint32_t Address = 0;  // IPv4, host byte order; 127.0.0.1 is this PC
    // As its contacts name it (StationName, else NetBiosName), made
    // visible; empty when they name none.
    std::string Name;
    std::int64_t Contacts = 0;  // new contacts (contactinfo), copies passed on by others left out
    TimePoint LastContactAt{};  // of the last of them; unset while none

    bool operator==(const ComputerSeen&) const = default;
};

}  // namespace tessaly
