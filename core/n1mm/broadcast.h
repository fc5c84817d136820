#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "n1mm/contact_identity.h"

namespace tessaly {

// The contact messages of N1MM's broadcast, by their root element.
enum class ContactKind { Info, Replace, Delete, Other };

// The texts of the elements that tell one contact from another, as they
// stand in the datagram (each the first (?i)<name>([^<]*)</name>), and the
// root element as RootElement would find it in that scan; empty where absent.
struct ContactFields {
    std::string_view Root;
    std::string_view ID;
    std::string_view Timestamp;
    std::string_view Call;
    std::string_view Band;
    std::string_view Mode;
    std::string_view NetBiosName;
    std::string_view StationName;
    // "False" when another computer logged it and this one passes it on.
    std::string_view IsOriginal;
};

// One datagram of the broadcast, read in one pass: what the intake needs of
// it. The fields are views of the datagram's text.
struct Broadcast {
    // As IsContactMessage; when false, nothing else is read.
    bool Contact = false;
    ContactKind Kind = ContactKind::Other;
    ContactFields Fields;
    // As Describe.
    std::string Description;
    // As CopyDigest, for a contactinfo only; 0 otherwise.
    std::uint64_t Digest = 0;
    // IsOriginal False (any case): another computer logged it and this one
    // passes it on, so its names and its time are that other computer's.
    bool PassedOn = false;
};
[[nodiscard]] Broadcast ReadBroadcast(std::string_view datagram);

// True when one of "<contactinfo", "<contactreplace", "<contactdelete"
// occurs in the first 300 bytes of the lower-cased text.
[[nodiscard]] bool IsContactMessage(std::string_view datagram);

// One line: the kind ("QSO", "Edição", "Exclusão", the root element's name
// in lower case, or "?"), then call, band and mode where present.
[[nodiscard]] std::string Describe(std::string_view datagram);

[[nodiscard]] ContactFields ReadContactFields(std::string_view datagram);

// The kind of a contact message, by its root element (any case).
[[nodiscard]] ContactKind KindOf(std::string_view root);

// A contact's identity, from the fields the broadcast names it by.
[[nodiscard]] ContactIdentity IdentityOf(const ContactFields& fields);

// A digest of the message without the elements in which the copies of one
// contact that N1MM's networked computers pass on differ (IsOriginal,
// NetworkedCompNr, NetBiosName, StationName), and without the ID, which
// is compared as an identity (each as (?i)<name>[^<]*</name>): equal for a
// contact and its copies.
[[nodiscard]] std::uint64_t CopyDigest(std::string_view datagram);

// The name of the first element, as written (the first match of
// <([a-zA-Z]+)[\s>]), or empty when there is none.
[[nodiscard]] std::string_view RootElement(std::string_view datagram);

}  // namespace tessaly
