#include "checks.h"

#include <algorithm>
#include <array>

namespace tessaly::fuzz {
namespace {

constexpr std::array<Target, 4> kTargets{{
    {"datagram", checkDatagram},
    {"queue", checkQueueFile},
    {"config", checkConfigFile},
    {"answers", checkServerAnswer},
}};

}  // namespace

std::span<const Target> targets() {
    return kTargets;
}

const Target* findTarget(std::string_view name) {
    const auto it = std::find_if(kTargets.begin(), kTargets.end(), [&](const Target& t) { return t.name == name; });
    return it == kTargets.end() ? nullptr : &*it;
}

}  // namespace tessaly::fuzz
