#pragma once

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/problems.h"
#include "agent/status.h"

namespace tessaly {

// What a part of the agent tells the rest: changes to the status, which the
// observers then see whole, and log lines. Callable from any thread.
class Report {
public:
    // Applies change under the agent's lock, then calls the status observer.
    virtual void update(const std::function<void(Status&)>& change) = 0;
    // One line in the log, stamped, made visible and without the API key.
    virtual void log(std::string message) = 0;

    // Where the problems the part meets are told.
    virtual Problems& problems() = 0;

    template <class... Args>
    void logf(fmt::format_string<Args...> format, Args&&... args) {
        log(fmt::format(format, std::forward<Args>(args)...));
    }

protected:
    ~Report() = default;
};

}  // namespace tessaly
