#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/json_text.h"
#include "base/visible_text.h"
#include "checks.h"
#include "n1mm/broadcast.h"
#include "n1mm/contact_identity.h"
#include "queue/queue.h"
#include "scratch_dir.h"

namespace tessaly::fuzz {

std::string checkDatagram(std::string_view input) {
    const bool contact = IsContactMessage(input);
    const std::string description = Describe(input);
    // Each field is a view of the datagram's own text, within one element.
    const ContactFields fields = ReadContactFields(input);
    for (const std::string_view field :
         {fields.ID, fields.Timestamp, fields.Call, fields.Band, fields.Mode, fields.NetBiosName, fields.StationName}) {
        if (field.empty()) continue;
        if (field.data() < input.data() || field.data() + field.size() > input.data() + input.size()) {
            return "a field outside the datagram";
        }
        if (field.find('<') != std::string_view::npos) return "a field holds a tag";
    }
    if (fields.Root != RootElement(input)) return "the fields' root differs from rootElement";
    (void)IdentityOf(fields);
    // The intake's one pass says what each reading alone says.
    const Broadcast read = ReadBroadcast(input);
    if (read.Contact != contact) return "the one pass takes another datagram for a contact";
    if (contact) {
        if (read.Description != description) return "the one pass describes it otherwise";
        if (read.Fields.Root != fields.Root || read.Fields.ID != fields.ID || read.Fields.Call != fields.Call ||
            read.Fields.Timestamp != fields.Timestamp || read.Fields.StationName != fields.StationName ||
            read.Fields.NetBiosName != fields.NetBiosName || read.Fields.Band != fields.Band ||
            read.Fields.Mode != fields.Mode) {
            return "the one pass reads other fields";
        }
        if (read.Digest != (read.Kind == ContactKind::Info ? CopyDigest(input) : 0)) {
            return "the one pass digests it otherwise";
        }
    }

    // The agent as the read thread drives it, on a fresh data folder: a
    // contact it reports as queued must be in queue.jsonl at the next start.
    const auto& dir = emptyScratchDir();
    std::vector<std::string> log;
    {
        AgentOptions options;
        options.DataDir = dir;
        auto agent = NewAgent(
            "fuzz", nullptr, [&](const std::string& line) { log.push_back(line); }, std::move(options));
        if (!agent) return "NewAgent: " + agent.error().Text();
        (*agent)->HandlePacket(input);
        const auto received = (*agent)->Status().Received;
        if (received != (contact ? 1 : 0)) return "Received is " + std::to_string(received);
    }
    if (!contact) return log.empty() ? std::string() : "logged a datagram that is not a contact";
    if (log.size() != 1 || !log[0].ends_with("  " + VisibleText(description) + "  (na fila)")) {
        return "no single \"(na fila)\" line for the contact";
    }
    if (VisibleText(log[0]) != log[0]) return "the log line holds a control character";

    auto queue = OpenQueue(dir);
    if (!queue) return "OpenQueue: " + queue.error().Text();
    const auto items = (*queue)->Peek(2).value();
    if (items.size() != 1) return "the queue holds " + std::to_string(items.size()) + " items after one contact";
    if (items[0].XML != SanitizeUTF8(input)) return "the queued text differs from the datagram";
    return {};
}

}  // namespace tessaly::fuzz
