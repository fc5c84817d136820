#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/computer_seen.h"
#include "api/answers.h"
#include "base/time_text.h"

namespace tessaly {

class RejectedFile;

// The agent's status, handed out as a complete copy.
struct Status {
    bool Listening = false;
    std::string ListenErr;
    // The useful part of ListenErr in Portuguese ("em uso por N1MM, PID 12"),
    // for the short lines; empty with it.
    std::string ListenCause;
    bool Connected = false;
    std::string ServerMsg;
    std::int64_t Received = 0;
    std::int64_t Sent = 0;
    std::int64_t Pending = 0;
    // Of those, how many are held in memory only: their write to disk failed.
    std::int64_t Held = 0;
    std::string LastContact;
    TimePoint LastContactAt{};  // when LastContact came
    TimePoint LastSentAt{};
    std::shared_ptr<const ServerConfig> Server;  // never modified once stored
    std::int64_t Rejected = 0;                   // contacts set aside in rejected.jsonl, 0 while it cannot be read
    // Why the record of what was forwarded could not be written; empty
    // once it is. Contacts still flow meanwhile.
    std::string RecordErr;

    // Catch-up from N1MM's log, while its setting is on.
    bool LogOn = false;
    bool LogChecked = false;         // a pass has ended since it was set
    std::string LogErr;              // why the last pass could not read it
    std::string LogContest;          // the contest it recovers from; empty: none recent
    std::int64_t LogContacts = 0;    // the contest's contacts in the log
    std::int64_t LogUnreadable = 0;  // of its rows, those that cannot be a contact, never recovered
    std::int64_t LogRecovered = 0;   // queued by the last pass that queued any
    TimePoint LogRecoveredAt{};
    // Recovered from the log although the open port should have brought
    // them, since the last contact that came by UDP; 0: none.
    std::int64_t BroadcastLost = 0;

    // Seconds this computer's clock runs ahead of the server's (behind:
    // negative), by the Date of its last answer that had one; 0 while
    // within two minutes of it or not known.
    std::int64_t ClockOffset = 0;

    // The computers that sent contacts since the start, in the order first
    // heard.
    std::vector<ComputerSeen> Computers;
};

// What Status.Rejected shows of the file.
[[nodiscard]] std::int64_t RejectedShown(const RejectedFile& file);

}  // namespace tessaly
