#pragma once

#include <string>

namespace tessaly::daemon {

// The request to stop: SIGINT or SIGTERM on POSIX; Ctrl+C, Ctrl+Break,
// closing the console window or shutting the system down on Windows.
// Nothing is done inside a signal handler: on POSIX the signals are
// blocked and taken by sigwait() in wait(); on Windows the system calls its
// console handler on a thread of its own, which only sets a flag under a
// mutex. One instance, for the program's whole life.
class StopSignal {
public:
    // POSIX: blocks SIGINT and SIGTERM in the calling thread and so in every
    // thread started after it. Construct it first thing in main, before any
    // thread exists, or a signal could land in a thread that does not block
    // it and end the program the default way.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Blocks until a stop is requested (at once if one came already);
    // its name, e.g. "SIGTERM" or "Ctrl+C".
    [[nodiscard]] std::string wait();

    // Says that the agent has stopped. Windows ends the process as soon as
    // the handler of a console close or shutdown returns, so that handler
    // waits for this (a few seconds at most) first.
    void stopped();
};

}  // namespace tessaly::daemon
