#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace tessaly {

// Aborts requests in flight, from any thread, at once. Once cancelled it
// stays cancelled: every later request fails immediately.
class Canceller {
public:
    Canceller();
    ~Canceller();
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    void Cancel();
    [[nodiscard]] bool Cancelled() const;

    // What a Canceller shares with the requests in flight: Cancel() wakes
    // every transfer registered here, and a transfer checks the flag before
    // each step.
    struct State {
        std::mutex mu;
        bool cancelled = false;
        std::vector<void*> transfers;  // CURLM* of the requests in flight
    };

private:
    std::shared_ptr<State> state_;
    friend class Client;
};

}  // namespace tessaly
