#include "agent/udp_listener.h"

#include "agent/port_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/patience.h"
#include "support/temp_dir.h"
#include "support/udp_sender.h"
#include "this_process.h"

#ifndef _WIN32
#include <cerrno>
#endif

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The listener's handler, called once per datagram of each batch.
UDPListener::Handler eachDatagram(std::function<void(std::string_view)> handle) {
    return [handle = std::move(handle)](std::vector<Datagram>& batch) {
        for (const Datagram& datagram : batch) handle(datagram.Text);
    };
}

// Records what the listener hands over and lets a test wait for it.
class Inbox {
public:
    UDPListener::Handler handler() {
        return eachDatagram([this](std::string_view datagram) {
            std::lock_guard lock(mu_);
            datagrams_.emplace_back(datagram);
            cv_.notify_all();
        });
    }

    [[nodiscard]] bool waitFor(std::size_t count) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, test::Patience, [&] { return datagrams_.size() >= count; });
    }

    [[nodiscard]] std::vector<std::string> datagrams() {
        std::lock_guard lock(mu_);
        return datagrams_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> datagrams_;
};

std::unique_ptr<UDPListener> openOrFail(std::uint16_t port, UDPListener::Handler handler) {
    auto listener = UDPListener::Open(port, std::move(handler));
    if (!listener) ADD_FAILURE() << "open failed: " << listener.error().Text();
    return listener ? std::move(*listener) : nullptr;
}

TEST(UdpListener, DeliversDatagramsInOrderByteForByte) {
    Inbox inbox;
    const std::uint16_t port = test::freeUDPPort();
    auto listener = openOrFail(port, inbox.handler());
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->Port(), port);

    std::string largest(65507, '\0');
    for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7 % 256);
    const std::vector<std::string> sent{
        "first", "", "\0NUL\0inside\0"s, "\xFF\xFE not UTF-8", largest, test::testData("contactinfo-1.xml"), "last",
    };
    for (const std::string& datagram : sent) test::sendUDP(port, datagram);

    ASSERT_TRUE(inbox.waitFor(sent.size()));
    EXPECT_EQ(inbox.datagrams(), sent);
}

TEST(UdpListener, PortInUseFailsWithTheSystemsReason) {
    Inbox inbox;
    auto first = openOrFail(0, inbox.handler());
    ASSERT_TRUE(first);
    ASSERT_NE(first->Port(), 0);
    // Wine hands a socket to the program that holds it only once it reads
    // from it, and names no holder before that; one datagram read settles it.
    test::sendUDP(first->Port(), "reading");
    ASSERT_TRUE(inbox.waitFor(1));

    Inbox unused;
    const auto second = UDPListener::Open(first->Port(), unused.handler());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Text().rfind("bind: ", 0), 0u) << second.error().Text();
    // After the system's reason, who holds the port: this very program.
    const std::string owner =
        " (em uso por " + test::thisProgramName() + ", PID " + std::to_string(test::thisPID()) + ")";
#ifndef _WIN32
    EXPECT_EQ(second.error().Text(), "bind: " + SystemErrorText(EADDRINUSE) + owner);
#else
    EXPECT_TRUE(second.error().Text().ends_with(owner)) << second.error().Text();
#endif

    // The failed attempt leaves the first socket working.
    test::sendUDP(first->Port(), "still here");
    ASSERT_TRUE(inbox.waitFor(2));
    EXPECT_EQ(inbox.datagrams().back(), "still here");
}

TEST(UdpListener, CloseFromAnotherThreadEndsABlockedRead) {
    Inbox inbox;
    auto listener = openOrFail(0, inbox.handler());
    ASSERT_TRUE(listener);
    // One datagram through proves the reader is running; it then blocks again.
    test::sendUDP(listener->Port(), "ping");
    ASSERT_TRUE(inbox.waitFor(1));

    auto closing = std::async(std::launch::async, [&] { listener->Close(); });
    ASSERT_EQ(closing.wait_for(test::Patience), std::future_status::ready);
    listener->Close();  // a second close is harmless
}

TEST(UdpListener, NoHandlerCallAfterCloseReturnsUnderAFlood) {
    std::atomic<bool> closeReturned{false};
    std::atomic<int> lateCalls{0};
    Inbox inbox;
    auto record = inbox.handler();
    auto listener = openOrFail(0, [&](std::vector<Datagram>& batch) {
        if (closeReturned.load()) ++lateCalls;
        record(batch);
    });
    ASSERT_TRUE(listener);

    std::atomic<bool> stopFlood{false};
    std::thread flood([&, port = listener->Port()] {
        while (!stopFlood.load()) {
            try {
                test::sendUDP(port, "flood");
            } catch (const std::exception&) {
                // Some systems report the closed port on a later send; keep going.
            }
        }
    });
    ASSERT_TRUE(inbox.waitFor(20));
    listener->Close();
    closeReturned.store(true);
    const std::size_t countAtClose = inbox.datagrams().size();
    stopFlood.store(true);
    flood.join();
    for (int i = 0; i < 100; ++i) test::sendUDP(listener->Port(), "after close");

    EXPECT_EQ(lateCalls.load(), 0);
    EXPECT_EQ(inbox.datagrams().size(), countAtClose);
}

TEST(UdpListener, CloseWaitsForTheHandlerInProgress) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> handlerDone{false};
    auto listener = openOrFail(0, [&](std::vector<Datagram>&) {
        if (handlerDone.load()) return;
        entered.set_value();
        released.wait();
        handlerDone.store(true);
    });
    ASSERT_TRUE(listener);
    test::sendUDP(listener->Port(), "slow");
    ASSERT_EQ(entered.get_future().wait_for(test::Patience), std::future_status::ready);

    auto closing = std::async(std::launch::async, [&] {
        listener->Close();
        return handlerDone.load();
    });
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(closing.wait_for(test::Patience), std::future_status::ready);
    EXPECT_TRUE(closing.get()) << "close returned before the handler finished";
}

TEST(UdpListener, PortIsFreeAgainAfterCloseOrDestruction) {
    Inbox inbox;
    auto listener = openOrFail(0, inbox.handler());
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->Port();

    listener->Close();
    listener = openOrFail(port, inbox.handler());
    ASSERT_TRUE(listener);
    test::sendUDP(port, "after reopen");
    ASSERT_TRUE(inbox.waitFor(1));

    // Destruction without close() ends the reader and releases the port too.
    listener.reset();
    listener = openOrFail(port, inbox.handler());
    ASSERT_TRUE(listener);
    test::sendUDP(port, "after destruction");
    ASSERT_TRUE(inbox.waitFor(2));
    EXPECT_EQ(inbox.datagrams(), (std::vector<std::string>{"after reopen", "after destruction"}));
}

}  // namespace
}  // namespace tessaly
