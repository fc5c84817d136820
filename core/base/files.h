#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaly {

// Creates dir and any missing parents, owner-only (0700 where modes exist).
[[nodiscard]] Result<void> MakePrivateDir(const std::filesystem::path& dir);
// Creates or truncates path (owner-only), writes data to it and forces it to
// disk before closing, so a rename that follows never exposes an empty file
// after a power cut.
[[nodiscard]] Result<void> WritePrivateFile(const std::filesystem::path& path, std::string_view data);
// Appends data to path in one write and forces it to disk, creating the file
// owner-only if missing (and then the folder's entry for it too).
[[nodiscard]] Result<void> AppendPrivateFile(const std::filesystem::path& path, std::string_view data);
// Renames from over to, replacing it, and forces the rename to disk.
[[nodiscard]] Result<void> RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);
// Replaces path with a file holding data, through tmp: written and forced
// to disk, then renamed over path. After a failure path is as it was, and
// tmp is gone (a full disk keeps no empty one). Allocates nothing on its
// way to success.
[[nodiscard]] Result<void> ReplacePrivateFile(const std::filesystem::path& path, const std::filesystem::path& tmp,
                                              std::string_view data);
// Removes path and forces that to disk; a missing file is no error.
[[nodiscard]] Result<void> RemoveFile(const std::filesystem::path& path);

// Reads path from start to end, handing it over in chunks. False when the
// file does not exist; any other failure (no rights, a folder in its place,
// a lock or sharing conflict, a read error) is an error, never an empty file.
[[nodiscard]] Result<bool> ReadFileChunks(const std::filesystem::path& path,
                                          const std::function<void(std::string_view)>& onChunk);

// One change the helpers above make to disk, as a test sees it: the order
// of these, and which were forced to disk, is what a power cut leaves.
struct FileOp {
    enum class Kind {
        Open,         // Path opened for writing, created if missing; Truncate: cut to empty
        Write,        // Data appended at the end of Path
        Flush,        // Path's data forced to disk
        Rename,       // Path renamed over To
        Remove,       // Path removed
        FlushFolder,  // the names in folder Path forced to disk
    };
    Kind What;
    const std::filesystem::path& Path;
    std::string_view Data = {};                 // Write
    const std::filesystem::path* To = nullptr;  // Rename
    bool Truncate = false;                      // Open
    bool Durable = false;                       // Rename: on disk when done
};

// Tests only: called before each FileOp with its details; a non-zero
// errno value fails the operation instead, as the system would. Set it
// while no other thread uses the helpers; empty: none.
using FileOpHook = std::function<int(const FileOp&)>;
void SetFileOpHook(FileOpHook hook);

// The path as UTF-8 for texts the operator reads. path::string() is in the
// ANSI code page with some Windows compilers and throws on names outside it
// (a user folder like C:\Users\João is common here).
[[nodiscard]] std::string PathText(const std::filesystem::path& path);
// The path a UTF-8 text names, whatever the ANSI code page.
[[nodiscard]] std::filesystem::path PathFromText(std::string_view text);

// "op path: reason", as system errors read.
[[nodiscard]] Error fileError(std::string_view op, const std::filesystem::path& path, int code);

}  // namespace tessaly
