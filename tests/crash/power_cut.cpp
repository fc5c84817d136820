#include "power_cut.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_set>
#include <utility>

namespace tessaly::test {
namespace fs = std::filesystem;

OpRecorder::OpRecorder(fs::path dir) : dir_(std::move(dir)) {
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        start_[entry.path().filename().string()] = text.str();
    }
    SetFileOpHook([this](const FileOp& op) {
        if (op.Path.parent_path() != dir_) return 0;
        const auto name = op.Path.filename().string();
        for (auto it = failures_.begin(); it != failures_.end(); ++it) {
            if (it->kind != op.What || it->name != name) continue;
            failures_.erase(it);
            ++failed_;
            return EIO;
        }
        RecordedOp r{op.What,
                     op.Path.filename().string(),
                     op.To ? op.To->filename().string() : std::string(),
                     std::string(op.Data),
                     op.Truncate,
                     op.Durable};
        ops_.push_back(std::move(r));
        return 0;
    });
}

OpRecorder::~OpRecorder() {
    stop();
}

void OpRecorder::stop() {
    SetFileOpHook({});
}

namespace {

struct Inode {
    std::string durable;
    std::vector<const RecordedOp*> pending;  // truncations and writes since the last flush
};

struct DirOp {
    FileOp::Kind kind;  // Open (a new name), Rename or Remove
    std::string name;
    std::string to;
    std::size_t inode = 0;
};

std::string applied(std::string data, const RecordedOp& op, std::size_t keep) {
    if (op.kind == FileOp::Kind::Open) return {};  // a truncation
    data.append(op.data, 0, keep);
    return data;
}

// The disk as the operations so far left it: what is flushed, and what
// may or may not be.
class Disk {
public:
    explicit Disk(const std::map<std::string, std::string>& start) {
        for (const auto& [name, data] : start) {
            names_[name] = inodes_.size();
            inodes_.push_back(Inode{data, {}});
        }
        durable_ = names_;
    }

    void apply(const RecordedOp& op) {
        switch (op.kind) {
            case FileOp::Kind::Open:
                if (const auto it = names_.find(op.name); it != names_.end()) {
                    if (op.truncate) inodes_[it->second].pending.push_back(&op);
                } else {
                    names_[op.name] = inodes_.size();
                    pendingDir_.push_back(DirOp{op.kind, op.name, {}, inodes_.size()});
                    inodes_.emplace_back();
                }
                break;
            case FileOp::Kind::Write:
                if (const auto it = names_.find(op.name); it != names_.end())
                    inodes_[it->second].pending.push_back(&op);
                break;
            case FileOp::Kind::Flush:
                if (const auto it = names_.find(op.name); it != names_.end()) {
                    Inode& inode = inodes_[it->second];
                    for (const RecordedOp* p : inode.pending)
                        inode.durable = applied(inode.durable, *p, p->data.size());
                    inode.pending.clear();
                }
                break;
            case FileOp::Kind::Rename:
                if (const auto it = names_.find(op.name); it != names_.end()) {
                    const std::size_t inode = it->second;
                    names_.erase(it);
                    names_[op.to] = inode;
                    pendingDir_.push_back(DirOp{op.kind, op.name, op.to, inode});
                }
                if (op.durable) flushFolder();
                break;
            case FileOp::Kind::Remove:
                if (names_.erase(op.name) > 0) pendingDir_.push_back(DirOp{op.kind, op.name, {}, 0});
                break;
            case FileOp::Kind::FlushFolder:
                flushFolder();
                break;
        }
    }

    // Whether a cut now could leave anything but what the program sees.
    [[nodiscard]] bool unsettled() const {
        if (!pendingDir_.empty()) return true;
        for (const auto& [name, index] : names_) {
            if (!inodes_[index].pending.empty()) return true;
        }
        return false;
    }

    // One state a cut now could leave. keepAll / keepNone, or at random.
    enum class Pick { All, None, Random };
    [[nodiscard]] std::map<std::string, std::string> cut(Pick pick, std::mt19937_64& rng) const {
        const auto coin = [&] { return pick == Pick::All || (pick == Pick::Random && (rng() & 1) != 0); };
        std::map<std::string, std::size_t> names = durable_;
        for (const DirOp& op : pendingDir_) {
            if (!coin()) continue;
            if (op.kind == FileOp::Kind::Open) {
                names[op.name] = op.inode;
            } else if (op.kind == FileOp::Kind::Rename) {
                const auto it = names.find(op.name);
                if (it == names.end()) continue;  // its source never made it
                const std::size_t inode = it->second;
                names.erase(it);
                names[op.to] = inode;
            } else {
                names.erase(op.name);
            }
        }
        std::map<std::string, std::string> files;
        for (const auto& [name, index] : names) {
            const Inode& inode = inodes_[index];
            std::string data = inode.durable;
            std::size_t kept = pick == Pick::All ? inode.pending.size() : 0;
            if (pick == Pick::Random && !inode.pending.empty()) kept = rng() % (inode.pending.size() + 1);
            for (std::size_t i = 0; i < kept; ++i) {
                const RecordedOp& op = *inode.pending[i];
                std::size_t bytes = op.data.size();
                // The last one kept may be torn anywhere.
                if (pick == Pick::Random && i + 1 == kept && bytes > 0) bytes = rng() % (bytes + 1);
                data = applied(std::move(data), op, bytes);
            }
            files[name] = std::move(data);
        }
        return files;
    }

private:
    void flushFolder() {
        durable_ = names_;
        pendingDir_.clear();
    }

    std::vector<Inode> inodes_;
    std::map<std::string, std::size_t> names_;    // as the running program sees them
    std::map<std::string, std::size_t> durable_;  // as the disk holds them
    std::vector<DirOp> pendingDir_;
};

// Writes only what differs from the last state: most files stay the same
// from one state to the next. The check may change the folder (opening the
// queue drops a checkpoint that does not fit), so what it holds is read
// back by name and size first.
class Materialiser {
public:
    explicit Materialiser(fs::path dir) : dir_(std::move(dir)) {}
    void operator()(const std::map<std::string, std::string>& files) {
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const auto name = entry.path().filename().string();
            const auto it = files.find(name);
            const auto was = last_.find(name);
            if (it == files.end() || was == last_.end() || was->second != it->second || !entry.is_regular_file() ||
                entry.file_size() != it->second.size()) {
                fs::remove_all(entry.path());
            }
        }
        for (const auto& [name, data] : files) {
            if (fs::exists(dir_ / name)) continue;
            std::ofstream out(dir_ / name, std::ios::binary);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        last_ = files;
    }

private:
    fs::path dir_;
    std::map<std::string, std::string> last_;
};

const char* kindName(FileOp::Kind kind) {
    switch (kind) {
        case FileOp::Kind::Open:
            return "open";
        case FileOp::Kind::Write:
            return "write";
        case FileOp::Kind::Flush:
            return "flush";
        case FileOp::Kind::Rename:
            return "rename";
        case FileOp::Kind::Remove:
            return "remove";
        case FileOp::Kind::FlushFolder:
            return "flush folder";
    }
    return "?";
}

}  // namespace

PowerCutReport checkPowerCuts(const OpRecorder& recorder, const fs::path& scratch, const StateCheck& check,
                              const PowerCutLimits& limits) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto& ops = recorder.ops();
    PowerCutReport report;
    report.operations = ops.size();
    fs::create_directories(scratch);
    Materialiser materialise(scratch);
    std::unordered_set<std::size_t> checked;
    std::unordered_set<std::size_t> built;
    for (std::size_t round = 0; report.states < limits.maxStates; ++round) {
        if (round >= 2 && Clock::now() - started > limits.budget) break;
        ++report.rounds;
        const auto pick = round == 0 ? Disk::Pick::All : round == 1 ? Disk::Pick::None : Disk::Pick::Random;
        Disk disk(recorder.start());
        for (std::size_t k = 0; k <= ops.size() && report.states < limits.maxStates; ++k) {
            if (k > 0) disk.apply(ops[k - 1]);
            if (round >= 2 && !disk.unsettled()) continue;  // the first round had it
            // Each state rebuilt alone from (seed, round, k).
            std::mt19937_64 rng(limits.seed * 0x9E3779B97F4A7C15ULL + round * 1000003ULL + k);
            auto files = disk.cut(pick, rng);
            ++report.states;
            std::string key;
            for (const auto& [name, data] : files) key += name + '\0' + std::to_string(data.size()) + '\0' + data;
            const std::size_t filesKey = std::hash<std::string>{}(key);
            // The same files at the same cut give the same answer.
            if (!checked.insert(filesKey ^ (k * 0x9E3779B97F4A7C15ULL)).second) continue;
            ++report.distinct;
            if (built.insert(filesKey).second) materialise(files);
            if (auto fault = check(scratch, k, filesKey); !fault.empty()) {
                ++report.faultCount;
                if (report.faults.size() < 10) {
                    std::string where = k == 0 ? std::string("at the start")
                                               : std::string("after operation ") + std::to_string(k) + " (" +
                                                     kindName(ops[k - 1].kind) + " " + ops[k - 1].name + ")";
                    report.faults.push_back(where + ", round " + std::to_string(round) + ": " + fault);
                }
            }
        }
    }
    return report;
}

}  // namespace tessaly::test
