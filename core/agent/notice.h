#pragma once

#include <string>

namespace tessaly {

// A state in which contacts do not reach the map, or will not, or reach it
// wrong (another computer's clock, told once per computer).
enum class Problem { KeyRefused, ServerFailing, PortClosed, DiskFailing, BroadcastLost, ClockOff, ComputerClockOff };

// What the operator is told once, on the desktop or in the journal: a
// problem that began, or one that ended.
struct Notice {
    Problem Of = Problem::ServerFailing;
    bool Ended = false;
    std::string Text;  // whole Portuguese sentences, outside words made visible
};

}  // namespace tessaly
