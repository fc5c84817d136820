#pragma once

#include <string>
#include <string_view>

namespace tessaly {

// What tells one contact from another, whether it came as a broadcast or
// as a row of N1MM's log, each part compared as a value.
struct ContactIdentity {
    // N1MM's GUID for the contact (newer versions), without dashes, spaces
    // or braces, in lower case; empty when there is none, or only zeros.
    std::string ID;
    // timestamp, call, band, mode and station, for contacts without an ID
    // on one side: the time's digits, the call and mode in capitals, the
    // band as a number ("1,8" = "1.8", "14" = "14.0").
    std::string Key;
    // StationKey of the computer that logged it.
    std::string Station;

    bool operator==(const ContactIdentity&) const = default;
};

[[nodiscard]] ContactIdentity IdentityOf(std::string_view id, std::string_view timestamp, std::string_view call,
                                         std::string_view band, std::string_view mode, std::string_view station);

// A computer's name as compared: without surrounding white space, in
// capitals, and cut to the 15 characters of a NetBIOS name.
[[nodiscard]] std::string StationKey(std::string_view name);

}  // namespace tessaly
