#include "agent/port_owner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/udp_listener.h"
#include "support/patience.h"
#include "support/udp_sender.h"
#include "this_process.h"

#ifndef _WIN32
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace tessaly {
namespace {

TEST(PortOwner, SocketsOnThePortAreFoundInProcNetUdp) {
    const std::string v4 =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer "
        "drops\n"
        "  123: 00000000:2F1C 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 4242 2 0000 0\n"
        "  124: 0100007F:2F1C 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 4343 2 0000 0\n"
        "  125: 00000000:2F1D 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 4444 2 0000 0\n"
        "  126: 00000000:2F1C 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 0 2 0000 0\n"
        "  127: garbage\n";
    const std::string v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "   77: 00000000000000000000000000000000:2F1C 00000000000000000000000000000000:0000 07 00000000:00000000 "
        "00:00000000 00000000  1000        0 5151 2 0000 0";
    struct Case {
        const char* name;
        std::string text;
        std::uint16_t port;
        std::vector<std::uint64_t> inodes;
    };
    const std::vector<Case> cases{
        {"IPv4, any address, no inode 0", v4, 12060, {4242, 4343}},
        {"another port", v4, 12061, {4444}},
        {"IPv6, without a final line end", v6, 12060, {5151}},
        {"nobody", v4, 1, {}},
        {"empty", "", 12060, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(udpSocketInodes(c.text, c.port), c.inodes);
    }
}

TEST(PortOwner, AFreePortHasNoOwnerAndNoNote) {
    const auto port = test::freeUDPPort();
    EXPECT_FALSE(udpPortOwner(port));
    EXPECT_EQ(portOwnerText(port), "");
}

TEST(PortOwner, TheHolderOfAPortIsNamed) {
    std::promise<void> read;
    std::once_flag once;
    auto held = UDPListener::Open(0, [&](std::vector<Datagram>&) { std::call_once(once, [&] { read.set_value(); }); });
    ASSERT_TRUE(held) << held.error().Text();
    // Wine hands a socket to the program that holds it only once it reads
    // from it, and names no holder before that; one datagram read settles it.
    test::sendUDP(held.value()->Port(), "reading");
    ASSERT_EQ(read.get_future().wait_for(test::Patience), std::future_status::ready);

    const auto owner = udpPortOwner(held.value()->Port());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->name, test::thisProgramName());
    EXPECT_EQ(owner->pid, test::thisPID());
    EXPECT_EQ(portOwnerText(held.value()->Port()),
              "em uso por " + test::thisProgramName() + ", PID " + std::to_string(test::thisPID()));
}

#ifndef _WIN32
// A socket bound to [::] takes IPv4 too: found through /proc/net/udp6.
TEST(PortOwner, AnIpv6HolderIsNamedToo) {
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    int v6only = 0;
    ASSERT_EQ(::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const auto port = ntohs(address.sin6_port);

    const auto refused = UDPListener::Open(port, [](std::vector<Datagram>&) {});
    ::close(s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().ends_with(" (em uso por " + test::thisProgramName() + ", PID " +
                                                 std::to_string(test::thisPID()) + ")"))
        << refused.error().Text();
}
#endif

}  // namespace
}  // namespace tessaly
