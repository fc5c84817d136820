#pragma once

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"

namespace tessaly::test {

// Fails the file operations a test names, with an errno value, as the
// system would, from any thread; on destruction the helpers work again.
class FailingOps {
public:
    FailingOps() {
        SetFileOpHook([this](const FileOp& op) {
            std::lock_guard lock(mu_);
            for (Rule& r : rules_) {
                if (r.left == 0 || r.kind != op.What || op.Path.filename() != r.name) continue;
                --r.left;
                ++hits_;
                return r.code;
            }
            return 0;
        });
    }
    ~FailingOps() { SetFileOpHook({}); }
    FailingOps(const FailingOps&) = delete;
    FailingOps& operator=(const FailingOps&) = delete;

    // Fails the next `times` operations of kind on the file called name.
    FailingOps& fail(FileOp::Kind kind, std::string name, int times = 1, int code = EIO) {
        std::lock_guard lock(mu_);
        rules_.push_back(Rule{kind, std::move(name), times, code});
        return *this;
    }
    // The operations named so far work again.
    void clear() {
        std::lock_guard lock(mu_);
        rules_.clear();
    }
    // How many operations failed so far.
    [[nodiscard]] int hits() const {
        std::lock_guard lock(mu_);
        return hits_;
    }

private:
    struct Rule {
        FileOp::Kind kind;
        std::filesystem::path name;
        int left;
        int code;
    };
    mutable std::mutex mu_;
    std::vector<Rule> rules_;
    int hits_ = 0;
};

}  // namespace tessaly::test
