#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaly {

// Creates dir and any missing parents, owner-only (0700 where modes exist).
[[nodiscard]] Result<void> makePrivateDir(const std::filesystem::path& dir);
// Creates or truncates path (owner-only) and writes data to it.
[[nodiscard]] Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view data);
// Appends data to path in one write, creating it owner-only if missing.
[[nodiscard]] Result<void> appendPrivateFile(const std::filesystem::path& path, std::string_view data);
// Renames from over to, replacing it.
[[nodiscard]] Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The path as UTF-8 for texts the operator reads. path::string() is in the
// ANSI code page with some Windows compilers and throws on names outside it
// (a user folder like C:\Users\João is common here).
[[nodiscard]] std::string pathText(const std::filesystem::path& path);

// "op path: reason", as system errors read.
[[nodiscard]] Error fileError(std::string_view op, const std::filesystem::path& path, int code);

}  // namespace tessaly
