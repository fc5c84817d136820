#include "log/log_file.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

#ifdef _WIN32
const std::string nl = "\r\n";
#else
const std::string nl = "\n";
#endif

LogFile::Options fixedDay(LogFile::Options o = {}) {
    o.Today = [] { return std::string("01/02/2026"); };
    return o;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find(nl, at);
        EXPECT_NE(end, std::string::npos) << "a line without its end";
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + nl.size();
    }
    return out;
}

// The files from oldest to newest, one text.
std::string allFiles(const TempDir& dir, int kept) {
    std::string text;
    for (int n = kept; n >= 1; --n) {
        const auto p = dir / ("agent.log." + std::to_string(n));
        if (fs::exists(p)) text += test::readFile(p);
    }
    return text + test::readFile(dir / "agent.log");
}

TEST(LogFile, AppendsEachLineWholeAfterWhatWasThere) {
    TempDir dir;
    test::writeFile(dir / "agent.log", "anterior" + nl);
    {
        LogFile log(dir / "agent.log", fixedDay());
        log.Write("12:00:00  Escutando o N1MM na porta UDP 12060");
        log.Write("12:00:01  QSO PY2AA 14 CW  (na fila)");
        log.Flush();
        EXPECT_EQ(test::readFile(dir / "agent.log"), "anterior" + nl + "Data: 01/02/2026" + nl +
                                                         "12:00:00  Escutando o N1MM na porta UDP 12060" + nl +
                                                         "12:00:01  QSO PY2AA 14 CW  (na fila)" + nl);
        // Handed over after a flush, written by the destructor.
        log.Write("12:00:02  linha\r\nforjada");
    }
    EXPECT_EQ(linesOf(test::readFile(dir / "agent.log")).back(), "12:00:02  linha  forjada");
}

TEST(LogFile, ANewDayIsWrittenBeforeItsFirstLine) {
    TempDir dir;
    std::mutex mu;
    std::string day = "01/02/2026";
    LogFile::Options o;
    o.Today = [&] {
        std::lock_guard lock(mu);
        return day;
    };
    LogFile log(dir / "agent.log", o);
    log.Write("23:59:59  a");
    log.Flush();
    {
        std::lock_guard lock(mu);
        day = "02/02/2026";
    }
    log.Write("00:00:00  b");
    log.Flush();
    EXPECT_EQ(linesOf(test::readFile(dir / "agent.log")),
              (std::vector<std::string>{"Data: 01/02/2026", "23:59:59  a", "Data: 02/02/2026", "00:00:00  b"}));
}

struct RotationCase {
    const char* name;
    std::string existing;            // in agent.log before the start
    std::vector<std::size_t> sizes;  // of the lines written, in order
};

TEST(LogFile, RotatesBetweenLinesKeepingTwoOldFiles) {
    constexpr std::uintmax_t limit = 200;
    const std::vector<RotationCase> cases{
        {"short lines", "", std::vector<std::size_t>(60, 20)},
        {"lines that fill a file exactly", "", std::vector<std::size_t>(12, 100 - nl.size())},
        {"a line longer than the limit goes whole into a file of its own", "", {20, 20, 500, 20, 20}},
        {"what the file held at the start counts", std::string(190, 'o') + nl, {20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.existing.empty()) test::writeFile(dir / "agent.log", c.existing);
        std::string written = c.existing;
        {
            LogFile::Options o = fixedDay();
            o.MaxBytes = limit;
            o.Today = [] { return std::string(); };  // no date line: sizes are the lines'
            LogFile log(dir / "agent.log", o);
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                std::string line = std::to_string(i) + ":";
                line.resize(c.sizes[i], 'x');
                log.Write(line);
                written += line + nl;
            }
        }
        EXPECT_FALSE(fs::exists(dir / "agent.log.3"));
        const std::string kept = allFiles(dir, 2);
        ASSERT_GE(written.size(), kept.size());
        // The newest lines, whole and in order.
        EXPECT_EQ(kept, written.substr(written.size() - kept.size()));
        for (const auto* name : {"agent.log", "agent.log.1", "agent.log.2"}) {
            if (!fs::exists(dir / name)) continue;
            const std::string text = test::readFile(dir / name);
            const auto lines = linesOf(text);
            EXPECT_TRUE(text.size() <= limit || lines.size() == 1) << name << " holds " << text.size() << " bytes";
        }
        EXPECT_TRUE(fs::exists(dir / "agent.log.1"));
    }
}

TEST(LogFile, LinesFromManyThreadsAreNeitherTornNorInterleaved) {
    TempDir dir;
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    {
        LogFile::Options o = fixedDay();
        o.MaxBytes = 16 * 1024;
        o.KeptOld = 100;  // everything kept, to count it
        LogFile log(dir / "agent.log", o);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < perThread; ++i) {
                    // Appended: GCC 12 at -O3 sees a false overlap in a literal plus a string.
                    log.Write(std::string("t")
                                  .append(std::to_string(t))
                                  .append(" ")
                                  .append(std::to_string(i))
                                  .append(" ")
                                  .append(40, 'x'));
                }
            });
        }
        for (auto& w : writers) w.join();
    }
    std::map<int, int> next;
    int total = 0;
    for (const auto& line : linesOf(allFiles(dir, 100))) {
        if (line.starts_with("Data: ")) continue;
        std::istringstream in(line);
        char t = 0;
        int thread = -1;
        int i = -1;
        std::string tail;
        in >> t >> thread >> i >> tail;
        ASSERT_EQ(tail, std::string(40, 'x')) << line;
        EXPECT_EQ(i, next[thread]++) << line;
        ++total;
    }
    EXPECT_EQ(total, threads * perThread);
}

// A disk that stalls holds up only the writer: Write() returns, and what
// does not fit while it waits is counted, not kept in memory.
TEST(LogFile, AStalledDiskNeverHoldsUpWriteAndOverflowIsCounted) {
    TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    bool stalled = false;
    bool released = false;
    {
        LogFile::Options o = fixedDay();
        o.MaxPendingBytes = 1000;
        o.BeforeAppend = [&] {
            std::unique_lock lock(mu);
            stalled = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        };
        LogFile log(dir / "agent.log", o);
        log.Write("primeira");
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return stalled; });
        }
        for (int i = 0; i < 100; ++i) log.Write(std::string(99, 'a') + std::to_string(i % 10));
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
        log.Flush();
    }
    const auto lines = linesOf(test::readFile(dir / "agent.log"));
    ASSERT_EQ(lines.size(), 1u + 1u + 10u + 1u);  // date, first, ten that fit, the count
    EXPECT_EQ(lines[1], "primeira");
    EXPECT_EQ(lines[11], std::string(99, 'a') + "9");
    EXPECT_TRUE(lines[12].ends_with("  ERRO: 90 linha(s) do registro não foram gravadas em agent.log (disco lento)"))
        << lines[12];
}

TEST(LogFile, AFolderThatCannotBeWrittenCostsTheLinesNotTheProgram) {
    TempDir dir;
    test::writeFile(dir / "file", "x");
    LogFile log(dir / "file" / "agent.log", fixedDay());
    log.Write("12:00:00  a");
    log.Flush();
    EXPECT_FALSE(fs::exists(dir / "file" / "agent.log"));
}

}  // namespace
}  // namespace tessaly
