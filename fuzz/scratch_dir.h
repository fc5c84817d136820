#pragma once

#include <filesystem>

namespace tessaly::fuzz {

// The process's own folder for the checks that go through files, emptied on
// each call so no input sees what the one before it left. Removed at exit.
[[nodiscard]] const std::filesystem::path& emptyScratchDir();

}  // namespace tessaly::fuzz
