#pragma once

#include <cstdio>
#include <string_view>

namespace tessaly::daemon {

// Whether stream is the journal's: systemd names it in JOURNAL_STREAM
// ("DEV:INODE") when it connects a service's standard output or error to
// the journal. A terminal, a pipe or a file it was redirected to are not,
// even with the variable inherited from the service. Never on Windows.
[[nodiscard]] bool isJournalStream(std::FILE* stream);

// The priority the journal reads at the start of a line (sd-daemon(3)) for
// one of the agent's log lines, "HH:MM:SS  message": error for a message
// beginning with ERRO, warning for AVISO, info for the rest.
[[nodiscard]] std::string_view journalPrefix(std::string_view line);

}  // namespace tessaly::daemon
