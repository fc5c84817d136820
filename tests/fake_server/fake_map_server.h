#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include "support/fake_server.h"

namespace tessaly::test {

// The map server's agent API on a FakeServer of its own, as a program meets
// it: the station's ping, its settings, and uploads, saved as they arrive
// (as the real server saves them). As told, it holds an upload, fails
// uploads, or answers some of them late.
class FakeMapServer {
public:
    // A request as it arrived, with the status it is answered with.
    struct Arrival {
        std::uint64_t seq;
        std::chrono::steady_clock::time_point at;
        const ReceivedRequest& request;
        int status;
        bool held;  // waits for release()
    };
    // Called one at a time, in the order things happen: an arrival before
    // whatever a later command changes.
    struct Observer {
        std::function<void(const Arrival&)> arrived;
        std::function<void(std::uint64_t seq)> answered;  // the whole answer is out
    };

    FakeMapServer(Observer observer, std::uint32_t seed);
    ~FakeMapServer();
    FakeMapServer(const FakeMapServer&) = delete;
    FakeMapServer& operator=(const FakeMapServer&) = delete;

    [[nodiscard]] int port() const noexcept;

    // The next upload waits, once saved, until release().
    void hold();
    // Lets every held upload go and forgets a hold not yet used.
    void release();
    // Uploads are answered with status and not saved; 0 saves them again.
    void fail(int status);
    // That share of the uploads is answered after a random wait between
    // shortest and longest.
    void slow(int percent, std::chrono::microseconds shortest, std::chrono::microseconds longest);

private:
    [[nodiscard]] Reply answer(const ReceivedRequest& request);
    [[nodiscard]] Reply decide(const ReceivedRequest& request, bool upload);  // needs mu_
    [[nodiscard]] Reply station(const ReceivedRequest& request) const;        // needs mu_
    [[nodiscard]] std::chrono::microseconds delay();                          // needs mu_

    Observer observer_;
    std::mutex mu_;
    std::condition_variable released_;
    std::uint64_t seq_ = 0;
    std::string visibility_ = "public";
    bool holdNext_ = false;
    std::uint64_t releases_ = 0;
    bool stopping_ = false;
    int failStatus_ = 0;
    int slowPercent_ = 0;
    std::chrono::microseconds shortest_{0};
    std::chrono::microseconds longest_{0};
    std::mt19937 random_;
    FakeServer server_;  // last: it starts answering once the rest is ready
};

}  // namespace tessaly::test
