#include <cstddef>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "checks.h"
#include "queue/queue.h"
#include "scratch_dir.h"

namespace tessaly::fuzz {
namespace {

constexpr std::size_t all = std::numeric_limits<std::size_t>::max();

// What the next start would find.
Result<std::vector<Item>> reload(const std::filesystem::path& dir) {
    auto queue = OpenQueue(dir);
    if (!queue) return std::unexpected(queue.error());
    return (*queue)->Peek(all).value();
}

std::string compare(const std::vector<Item>& found, const std::vector<Item>& expected, std::string_view after) {
    if (found.size() != expected.size()) {
        return "after " + std::string(after) + " the next start finds " + std::to_string(found.size()) +
               " items, not " + std::to_string(expected.size());
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i] != expected[i]) return "after " + std::string(after) + " item " + std::to_string(i) + " changed";
    }
    return {};
}

}  // namespace

std::string checkQueueFile(std::string_view input) {
    const auto& dir = emptyScratchDir();
    {
        std::ofstream out(dir / "queue.jsonl", std::ios::binary);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
        if (!out) return "could not write queue.jsonl";
    }
    auto opened = OpenQueue(dir);
    if (!opened) return "OpenQueue: " + opened.error().Text();
    Queue& queue = **opened;
    std::vector<Item> expected = queue.Peek(all).value();
    if (queue.Len() != expected.size()) return "Len differs from what Peek returns";

    // An append to whatever the file ends with, then a rewrite: neither may
    // lose, glue or alter an item the queue holds.
    const Item added{"<contactinfo><call>PY2AA</call></contactinfo>", TimePoint{std::chrono::seconds(1714566896)}};
    if (auto r = queue.Push(added.XML, added.ReceivedAt); !r) return "Push: " + r.error().Text();
    expected.push_back(added);
    auto found = reload(dir);
    if (!found) return "OpenQueue: " + found.error().Text();
    if (auto problem = compare(*found, expected, "an append"); !problem.empty()) return problem;

    if (auto r = queue.Drop(queue.Peek(1).value().front()); !r) return "Drop: " + r.error().Text();
    expected.erase(expected.begin());
    found = reload(dir);
    if (!found) return "OpenQueue: " + found.error().Text();
    return compare(*found, expected, "a rewrite");
}

}  // namespace tessaly::fuzz
