#pragma once

#include <chrono>
#include <cstddef>

#include "base/owned_thread.h"

namespace tessaly {

class Forwarding;
class Queue;
class Report;

// Writes the contacts the queue holds in memory, their write having
// failed, again and again until the disk takes them; and so the record of
// what was forwarded, when its write failed.
class Keeper {
public:
    // retryEvery: at least this often while any are held or the record is owed.
    Keeper(Queue& queue, Forwarding& forwarding, Report& report, std::chrono::milliseconds retryEvery);
    ~Keeper();  // stops
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    void start();
    // Ends the thread and tries once more. Nothing starts after it.
    void stop();
    // Some are held now, or the record is owed: the thread wakes to write
    // them in time.
    void notify();
    // Tries to write them until none is left or patience runs out, then
    // logs how many are lost if so; returns that count.
    std::size_t saveHeld(std::chrono::milliseconds patience);

private:
    void loop();
    void saveNow();

    [[nodiscard]] bool owed() const;

    Queue& queue_;
    Forwarding& forwarding_;
    Report& report_;
    std::chrono::milliseconds retryEvery_;
    OwnedThread thread_;
};

}  // namespace tessaly
