#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaly {

// Creates dir and any missing parents, owner-only (0700 where modes exist).
[[nodiscard]] Result<void> makePrivateDir(const std::filesystem::path& dir);
// Creates or truncates path (owner-only), writes data to it and forces it to
// disk before closing, so a rename that follows never exposes an empty file
// after a power cut.
[[nodiscard]] Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view data);
// Appends data to path in one write and forces it to disk, creating the file
// owner-only if missing (and then the folder's entry for it too).
[[nodiscard]] Result<void> appendPrivateFile(const std::filesystem::path& path, std::string_view data);
// Renames from over to, replacing it, and forces the rename to disk.
[[nodiscard]] Result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes path and forces that to disk; a missing file is no error.
[[nodiscard]] Result<void> removeFile(const std::filesystem::path& path);

// Reads path from start to end, handing it over in chunks. False when the
// file does not exist; any other failure (no rights, a folder in its place,
// a lock or sharing conflict, a read error) is an error, never an empty file.
[[nodiscard]] Result<bool> readFileChunks(const std::filesystem::path& path,
                                          const std::function<void(std::string_view)>& onChunk);

// The path as UTF-8 for texts the operator reads. path::string() is in the
// ANSI code page with some Windows compilers and throws on names outside it
// (a user folder like C:\Users\João is common here).
[[nodiscard]] std::string pathText(const std::filesystem::path& path);

// "op path: reason", as system errors read.
[[nodiscard]] Error fileError(std::string_view op, const std::filesystem::path& path, int code);

}  // namespace tessaly
