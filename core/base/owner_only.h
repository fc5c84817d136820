#pragma once

#ifdef _WIN32
#include <windows.h>
#include <filesystem>
#include <memory>

#include "base/error.h"

namespace tessaly {

struct LocalFreer {
    void operator()(void* p) const noexcept { LocalFree(p); }
};
using ACLPtr = std::unique_ptr<ACL, LocalFreer>;

// The access list restrictToOwner gives a folder: the current user alone,
// handed down to everything inside.
[[nodiscard]] Result<ACLPtr> OwnerOnlyACL();

// Gives dir that list, protected from what the parent hands down. POSIX
// modes mean nothing on Windows, and a folder outside the profile
// (C:\Tessaly) would otherwise inherit read access for every user of the
// machine.
[[nodiscard]] Result<void> restrictToOwner(const std::filesystem::path& dir);

// Whether the list, or path's list, lets in the current user alone.
[[nodiscard]] Result<bool> IsOwnerOnly(const ACL* acl);
[[nodiscard]] Result<bool> IsOwnerOnly(const std::filesystem::path& path);

// Wine keeps no access lists: it maps them onto POSIX modes, and loosely.
[[nodiscard]] bool RunningUnderWine();

}  // namespace tessaly
#endif
