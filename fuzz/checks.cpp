/*
 * A constant table pairs each check's name with its function; callers get it whole as a span, or
 * one entry by exact name as a pointer into static storage.
 */
#include "checks.h"

#include <algorithm>
#include <array>

namespace tessaly::fuzz {
namespace {

constexpr std::array<Target, 4> allTargets{{
    {"datagram", checkDatagram},
    {"queue", checkQueueFile},
    {"config", checkConfigFile},
    {"answers", checkServerAnswer},
}};

}  // namespace

std::span<const Target> targets() {
    return allTargets;
}

const Target* findTarget(std::string_view name) {
    const auto it = std::find_if(allTargets.begin(), allTargets.end(), [&](const Target& t) { return t.name == name; });
    return it == allTargets.end() ? nullptr : &*it;
}

}  // namespace tessaly::fuzz
