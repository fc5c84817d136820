/*
 * Makes one randomly named folder under the system's temporary directory on first use, hands out
 * that same path on each call after clearing its contents, and deletes it when the static object
 * is destroyed at exit.
 */
#include "scratch_dir.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tessaly::fuzz {
namespace {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        std::random_device random;
        const fs::path base = fs::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = base / ("tessaly-fuzz-" + std::to_string(random()));
            // False means the folder already exists, so another name is tried; other failures
            // throw.
            if (fs::create_directory(path_)) return;
        }
        throw std::runtime_error("no scratch folder could be made in " + base.string());
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& empty() {
        for (const auto& entry : fs::directory_iterator(path_)) fs::remove_all(entry.path());
        return path_;
    }

private:
    fs::path path_;
};

}  // namespace

const std::filesystem::path& emptyScratchDir() {
    static ScratchDir dir;
    return dir.empty();
}

}  // namespace tessaly::fuzz
