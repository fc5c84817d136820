#include "record/forwarded_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/failing_ops.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::chrono;
using test::readFile;
using test::TempDir;
using test::writeFile;

const TimePoint morning = TimePoint{sys_days{2026y / 11 / 28}} + 10h;

ContactIdentity contact(const std::string& call, const std::string& id = "", const std::string& station = "PC1") {
    return IdentityOf(id, "2026-11-28 09:00:00", call, "14", "CW", station);
}

// One contact, whichever way it came: the parts that differ only in how
// they are written are one value.
TEST(ContactIdentity, ComparesEachPartAsAValue) {
    const auto base = IdentityOf("", "2026-11-28 09:00:00", "py2xx", "1,8", "cw", " laptop-o0nmjljk ");
    const std::vector<std::pair<const char*, ContactIdentity>> same{
        {"call in capitals", IdentityOf("", "2026-11-28 09:00:00", "PY2XX", "1,8", "cw", "LAPTOP-O0NMJLJK")},
        {"band with a point", IdentityOf("", "2026-11-28 09:00:00", "py2xx", "1.8", "CW", "laptop-o0nmjljk")},
        {"band as 1.80", IdentityOf("", "2026-11-28 09:00:00", "py2xx", "1.80", "CW", "laptop-o0nmjljk")},
        {"time with a T and a fraction",
         IdentityOf("", "2026-11-28T09:00:00.000", "py2xx", "1,8", "CW", "LAPTOP-O0NMJLJK")},
        {"station cut at 15", IdentityOf("", "2026-11-28 09:00:00", "py2xx", "1,8", "CW", "LAPTOP-O0NMJLJK-LONGER")},
    };
    for (const auto& [name, identity] : same) EXPECT_EQ(identity.Key, base.Key) << name;
    EXPECT_EQ(IdentityOf("", "2026-11-28 09:00:00", "PY2XX", "14", "CW", "").Key,
              IdentityOf("", "2026-11-28 09:00:00", "PY2XX", "14.0", "CW", "").Key);
    EXPECT_NE(IdentityOf("", "2026-11-28 09:00:01", "PY2XX", "14", "CW", "").Key,
              IdentityOf("", "2026-11-28 09:00:00", "PY2XX", "14", "CW", "").Key);
    EXPECT_EQ(IdentityOf("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "", "", "", "", "").ID,
              "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    EXPECT_EQ(IdentityOf("00000000-0000-0000-0000-000000000000", "", "", "", "", "").ID, "");
    EXPECT_EQ(StationKey(" Estação-Rádio-Número-1 "), "ESTAçãO-RáDIO-N");  // 15 characters, none cut in half
}

// Found by ID where both have one, else by key; how it first came stays.
TEST(ForwardedRecord, FindsAContactByItsIDOrItsKey) {
    TempDir dir;
    ForwardedRecord record(dir / "forwarded.jsonl");
    ASSERT_TRUE(record.Load(morning));
    record.Add(contact("PY2AA", "aa11"), ForwardedVia::UDP, morning);
    record.Add(contact("PY2BB"), ForwardedVia::Log, morning);
    EXPECT_EQ(record.Find(contact("PY2AA", "AA-11")), ForwardedVia::UDP);
    EXPECT_EQ(record.Find(contact("PY2AX", "aa11")), ForwardedVia::UDP);  // edited, same ID
    EXPECT_EQ(record.Find(contact("PY2AA", "bb22")), ForwardedVia::UDP);  // the key matches
    EXPECT_EQ(record.Find(contact("PY2BB")), ForwardedVia::Log);
    record.Add(contact("PY2BB"), ForwardedVia::UDP, morning + 1s);
    EXPECT_EQ(record.Find(contact("PY2BB")), ForwardedVia::Log);
    EXPECT_FALSE(record.Find(contact("PY2CC")));
    EXPECT_FALSE(record.Find(contact("PY2AA", "", "PC2")));
}

// Nothing reaches the file before Commit; what Commit could not write stays
// for the next one; a line torn by a power cut is skipped, and the next
// append starts on a line of its own.
TEST(ForwardedRecord, CommitsWhatWasNotedAndSurvivesATornLine) {
    TempDir dir;
    const auto path = dir / "forwarded.jsonl";
    {
        ForwardedRecord record(path);
        ASSERT_TRUE(record.Load(morning));
        record.Add(contact("PY2AA"), ForwardedVia::UDP, morning);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(record.Uncommitted(), 1u);
        {
            test::FailingOps failing;
            failing.fail(FileOp::Kind::Write, "forwarded.jsonl");
            EXPECT_FALSE(record.Commit(morning));
        }
        EXPECT_EQ(record.Uncommitted(), 1u);
        record.Add(contact("PY2BB"), ForwardedVia::Log, morning);
        ASSERT_TRUE(record.Commit(morning));
        EXPECT_EQ(record.Uncommitted(), 0u);
    }
    std::string text = readFile(path);
    writeFile(path, text + R"({"at":"2026-11-28T10:00:00Z","via":"udp","key":"2026)");  // torn
    {
        ForwardedRecord record(path);
        ASSERT_TRUE(record.Load(morning));
        EXPECT_TRUE(record.Find(contact("PY2AA")));
        EXPECT_TRUE(record.Find(contact("PY2BB")));
        record.Add(contact("PY2CC"), ForwardedVia::UDP, morning);
        ASSERT_TRUE(record.Commit(morning));
    }
    ForwardedRecord record(path);
    ASSERT_TRUE(record.Load(morning));
    for (const char* call : {"PY2AA", "PY2BB", "PY2CC"}) EXPECT_TRUE(record.Find(contact(call))) << call;
}

// Entries go after 30 days, the mark that a contact ever came stays, and
// the stations heard lately are known across a restart.
TEST(ForwardedRecord, ForgetsOldEntriesButNotThatContactsCame) {
    TempDir dir;
    const auto path = dir / "forwarded.jsonl";
    {
        ForwardedRecord record(path);
        ASSERT_TRUE(record.Load(morning));
        EXPECT_FALSE(record.EverReceived());
        record.NoteReceived("PC1", morning);
        record.Add(contact("PY2AA", "", "PC1"), ForwardedVia::UDP, morning);
        record.Add(contact("PY2BB", "", "PC2"), ForwardedVia::UDP, morning + 24h * 29);
        record.Add(contact("PY2CC", "", "PC3"), ForwardedVia::Log, morning + 24h * 29);
        ASSERT_TRUE(record.Commit(morning + 24h * 29));
    }
    const auto later = morning + 24h * 31;
    ForwardedRecord record(path);
    ASSERT_TRUE(record.Load(later));
    EXPECT_TRUE(record.EverReceived());
    EXPECT_FALSE(record.Find(contact("PY2AA", "", "PC1")));
    EXPECT_TRUE(record.Find(contact("PY2BB", "", "PC2")));
    EXPECT_EQ(record.StationsSince(later - 48h), (std::vector<std::string>{"PC2"}));  // by UDP only
    // The file was rewritten without the old entry.
    EXPECT_EQ(readFile(path).find("PY2AA"), std::string::npos);
    EXPECT_NE(readFile(path).find("first_received"), std::string::npos);
}

// A file that cannot be read is no empty record: Load says so, and Commit
// only appends to it, never rewrites what it could not read.
TEST(ForwardedRecord, AnUnreadableFileIsNeverTakenForAnEmptyOne) {
    TempDir dir;
    const auto path = dir / "forwarded.jsonl";
    std::filesystem::create_directory(path);
    ForwardedRecord record(path);
    EXPECT_FALSE(record.Load(morning));
    EXPECT_FALSE(record.Loaded());
    record.Add(contact("PY2AA"), ForwardedVia::UDP, morning);
    EXPECT_TRUE(record.Find(contact("PY2AA")));
    EXPECT_FALSE(record.Commit(morning + 24h * 40));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::remove(path);
    ASSERT_TRUE(record.Load(morning));
    EXPECT_EQ(record.Uncommitted(), 1u);  // kept for the file
    ASSERT_TRUE(record.Commit(morning));
    EXPECT_NE(readFile(path).find("PY2AA"), std::string::npos);
}

// Many contacts, each found by its ID alone and by its key alone, none
// taken for another, across a prune that copies the kept lines from the
// file (more than one piece of it) and a reload.
TEST(ForwardedRecord, ManyIdentitiesStayApartAcrossAPruneAndAReload) {
    TempDir dir;
    const auto path = dir / "forwarded.jsonl";
    std::mt19937_64 random(38);
    const auto hex = [&] {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text(32, '0');
        for (char& c : text) c = digits[random() % 16];
        return text;
    };
    const auto make = [&](std::size_t count) {
        std::vector<ContactIdentity> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(contact("PY" + hex().substr(0, 6), i % 2 == 0 ? hex() : "", "PC" + std::to_string(i % 3)));
        }
        return out;
    };
    const auto old = make(1000);
    const auto kept = make(3000);
    const auto never = make(3000);
    const auto via = [](std::size_t i) { return i % 3 == 0 ? ForwardedVia::Log : ForwardedVia::UDP; };
    {
        ForwardedRecord record(path);
        ASSERT_TRUE(record.Load(morning));
        for (std::size_t i = 0; i < old.size(); ++i) record.Add(old[i], via(i), morning);
        for (std::size_t i = 0; i < kept.size(); ++i) record.Add(kept[i], via(i), morning + 24h * 20);
        ASSERT_TRUE(record.Commit(morning + 24h * 20));
    }
    const ContactIdentity fresh = contact("PY2NEW");
    const auto expect = [&](const ForwardedRecord& record, bool oldFound, const char* when) {
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto& k = kept[i];
            ASSERT_EQ(record.Find(k), via(i)) << when << " " << k.Key;
            ASSERT_EQ(record.Find(ContactIdentity{.ID = "", .Key = k.Key, .Station = ""}), via(i)) << when;
            if (!k.ID.empty()) {
                ASSERT_EQ(record.Find(ContactIdentity{.ID = k.ID, .Key = "other", .Station = ""}), via(i)) << when;
            }
        }
        for (const auto& o : old) ASSERT_EQ(record.Find(o).has_value(), oldFound) << when << " " << o.Key;
        for (const auto& n : never) ASSERT_FALSE(record.Find(n)) << when << " " << n.Key;
        EXPECT_TRUE(record.Find(fresh)) << when;
    };
    const auto later = morning + 24h * 32;
    {
        ForwardedRecord record(path);
        ASSERT_TRUE(record.Load(morning + 24h * 25));
        record.Add(fresh, ForwardedVia::UDP, morning + 24h * 25);
        expect(record, true, "reloaded");
        ASSERT_TRUE(record.Commit(later));
        EXPECT_EQ(record.Uncommitted(), 0u);
        expect(record, false, "pruned");
    }
    const std::string text = readFile(path);
    EXPECT_EQ(text.find(old.front().Key), std::string::npos);
    EXPECT_NE(text.find(kept.back().Key), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "forwarded.jsonl.tmp"));
    ForwardedRecord record(path);
    ASSERT_TRUE(record.Load(later));
    expect(record, false, "pruned and reloaded");
}

// A prune that fails loses nothing, whether the file could not be read
// (never taken for an empty one) or the new one could not take its place;
// what was noted still goes in where it can, and the prune comes later.
TEST(ForwardedRecord, APruneThatFailsKeepsEverythingAndComesLater) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> breakIt;
        std::function<void(const std::filesystem::path&)> mendIt;
        bool committed;  // what was noted went in all the same
    };
    std::unique_ptr<test::FailingOps> failing;
    const std::vector<Case> cases{
        {"the file cannot be read",
         [](const std::filesystem::path& path) {
             std::filesystem::rename(path, std::filesystem::path(path).concat(".aside"));
             // A link to a folder: a rewrite that took it for an empty
             // file could replace it. A folder where links cannot be made.
             const auto folder = path.parent_path() / "folder";
             std::filesystem::create_directory(folder);
             std::error_code linkFailed;
             std::filesystem::create_directory_symlink(folder, path, linkFailed);
             if (linkFailed) std::filesystem::create_directory(path);
         },
         [](const std::filesystem::path& path) {
             std::filesystem::remove(path);
             std::filesystem::rename(std::filesystem::path(path).concat(".aside"), path);
         },
         false},
        {"the new file cannot take its place",
         [&](const std::filesystem::path&) {
             failing = std::make_unique<test::FailingOps>();
             failing->fail(FileOp::Kind::Rename, "forwarded.jsonl.tmp");
         },
         [&](const std::filesystem::path&) { failing.reset(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "forwarded.jsonl";
        {
            ForwardedRecord record(path);
            ASSERT_TRUE(record.Load(morning));
            record.Add(contact("PY2OLD"), ForwardedVia::UDP, morning);
            record.Add(contact("PY2KEPT"), ForwardedVia::Log, morning + 24h * 20);
            ASSERT_TRUE(record.Commit(morning + 24h * 20));
        }
        const auto later = morning + 24h * 32;
        ForwardedRecord record(path);
        ASSERT_TRUE(record.Load(morning + 24h * 25));
        record.Add(contact("PY2NEW"), ForwardedVia::UDP, morning + 24h * 25);
        c.breakIt(path);
        EXPECT_EQ(record.Commit(later).has_value(), c.committed);
        EXPECT_EQ(record.Uncommitted(), c.committed ? 0u : 1u);
        EXPECT_TRUE(record.Find(contact("PY2KEPT")));
        EXPECT_TRUE(record.Find(contact("PY2NEW")));
        c.mendIt(path);
        EXPECT_NE(readFile(path).find("PY2OLD"), std::string::npos);  // not pruned yet
        ASSERT_TRUE(record.Commit(later));
        EXPECT_EQ(record.Uncommitted(), 0u);
        const std::string text = readFile(path);
        EXPECT_EQ(text.find("PY2OLD"), std::string::npos);
        EXPECT_NE(text.find("PY2KEPT"), std::string::npos);
        EXPECT_NE(text.find("PY2NEW"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir / "forwarded.jsonl.tmp"));
        ForwardedRecord reread(path);
        ASSERT_TRUE(reread.Load(later));
        EXPECT_FALSE(reread.Find(contact("PY2OLD")));
        EXPECT_EQ(reread.Find(contact("PY2KEPT")), ForwardedVia::Log);
        EXPECT_EQ(reread.Find(contact("PY2NEW")), ForwardedVia::UDP);
    }
}

}  // namespace
}  // namespace tessaly
