#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessaly {

// True when one of "<contactinfo", "<contactreplace", "<contactdelete"
// occurs in the first 300 bytes of the lower-cased text.
[[nodiscard]] bool isContactMessage(std::string_view datagram);

// One line: the kind ("QSO", "Edição", "Exclusão", the root element's name
// in lower case, or "?"), then call, band and mode where present.
[[nodiscard]] std::string describe(std::string_view datagram);

// The texts of the elements that tell one contact from another, as they
// stand in the datagram (each the first (?i)<name>([^<]*)</name>), and the
// root element as rootElement would find it in that scan; empty where absent.
struct ContactFields {
    std::string_view Root;
    std::string_view ID;
    std::string_view Timestamp;
    std::string_view Call;
    std::string_view Band;
    std::string_view Mode;
    std::string_view NetBiosName;
    std::string_view StationName;
};
[[nodiscard]] ContactFields ReadContactFields(std::string_view datagram);

// A digest of the message without the elements in which the copies of one
// contact that N1MM's networked computers pass on differ (IsOriginal,
// NetworkedCompNr, NetBiosName, StationName), and without the ID, which
// is compared as an identity (each as (?i)<name>[^<]*</name>): equal for a
// contact and its copies.
[[nodiscard]] std::uint64_t CopyDigest(std::string_view datagram);

// The name of the first element, as written (the first match of
// <([a-zA-Z]+)[\s>]), or empty when there is none.
[[nodiscard]] std::string_view rootElement(std::string_view datagram);

}  // namespace tessaly
