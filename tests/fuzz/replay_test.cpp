// Replays every input kept under tests/data/fuzz/<target>/ (seeds, and each
// crash or hang the fuzzers found) through that target's check, so the
// normal and sanitizer builds guard what fuzzing once found.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "checks.h"
#include "support/temp_dir.h"

namespace tessaly::fuzz {

// Names the target in GoogleTest's messages.
void PrintTo(const Target& target, std::ostream* out) {
    *out << target.name;
}

namespace {

namespace fs = std::filesystem;

const fs::path dataDir = TESSALY_TEST_DATA;

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class Replay : public testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInputPassesTheCheck) {
    const Target& target = GetParam();
    const fs::path dir = dataDir / "fuzz" / target.name;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::vector<fs::path> inputs = filesIn(dir);
    ASSERT_FALSE(inputs.empty()) << "no seeds in " << dir;
    // The real datagrams seed the datagram fuzzer too.
    if (target.name == "datagram") {
        for (const auto& file : filesIn(dataDir)) inputs.push_back(file);
    }
    for (const auto& file : inputs) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(target.check(test::readFile(file)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, testing::ValuesIn(targets().begin(), targets().end()),
                         [](const testing::TestParamInfo<Target>& param) { return std::string(param.param.name); });

// A regression input left in a folder no target reads would guard nothing.
TEST(Replay, EveryFolderBelongsToATarget) {
    for (const auto& entry : fs::directory_iterator(dataDir / "fuzz")) {
        EXPECT_TRUE(entry.is_directory() && findTarget(entry.path().filename().string()) != nullptr) << entry.path();
    }
}

}  // namespace
}  // namespace tessaly::fuzz
