#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessaly {

// 127.0.0.1, in host byte order: "this computer". Other loopback addresses
// (127.0.0.2, …) count as other computers.
inline constexpr std::uint32_t ThisPCAddress = 0x7F000001;

// "192.168.1.12" for an IPv4 address in host byte order.
[[nodiscard]] std::string AddressText(std::uint32_t address);

// The computers whose datagrams the port takes, as the accept_from setting
// names them: empty or "any", every one; "this_pc", this computer alone,
// its port bound to 127.0.0.1; else IPv4 addresses and ranges
// ("192.168.1.0/24") separated by commas or white space, with 127.0.0.1
// always among them.
class AllowList {
public:
    AllowList() = default;  // any computer

    [[nodiscard]] static Result<AllowList> Parse(std::string_view setting);
    [[nodiscard]] static AllowList ThisPCOnly();

    // address in host byte order.
    [[nodiscard]] bool Allows(std::uint32_t address) const noexcept;
    // Whether the port is bound to 127.0.0.1 alone.
    [[nodiscard]] bool ThisPCAlone() const noexcept { return kind_ == Kind::ThisPC; }
    [[nodiscard]] bool AnyComputer() const noexcept { return kind_ == Kind::Any; }
    // The operator's words for it: "qualquer computador", "só este PC", or
    // "este PC e 192.168.1.12, 192.168.1.0/24".
    [[nodiscard]] std::string Describe() const;

private:
    enum class Kind { Any, ThisPC, Listed };
    struct Range {
        std::uint32_t first = 0;
        std::uint32_t mask = 0;
        int prefix = 32;
    };
    Kind kind_ = Kind::Any;
    std::vector<Range> ranges_;
};

}  // namespace tessaly
