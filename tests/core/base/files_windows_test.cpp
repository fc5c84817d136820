// What only Windows does to the file helpers: sharing modes, drive roots,
// wide paths and Windows error codes.
#include "base/files.h"
#include "base/owner_only.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "support/held_file.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using test::HeldFile;
using test::readFile;
using test::TempDir;
using test::writeFile;

// "João" as UTF-8: what the operator must read in texts.
const std::string joaoUTF8 = "Jo\xC3\xA3o";
const fs::path joao(L"Jo\u00E3o");

TEST(FilesOnWindows, ReplaceFailsWhileTheTargetIsHeldAndSucceedsAfter) {
    TempDir dir;
    writeFile(dir / "data", "old");
    writeFile(dir / "data.tmp", "new");
    HeldFile held(dir / "data");
    ASSERT_TRUE(held.held());

    const auto failed = RenameOver(dir / "data.tmp", dir / "data");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text().rfind("rename ", 0), 0u) << failed.error().Text();
    EXPECT_NE(failed.error().Text().find("data.tmp"), std::string::npos) << failed.error().Text();
    // Neither file is touched by the failed attempt.
    EXPECT_EQ(readFile(dir / "data"), "old");
    EXPECT_EQ(readFile(dir / "data.tmp"), "new");

    held.release();
    ASSERT_TRUE(RenameOver(dir / "data.tmp", dir / "data"));
    EXPECT_EQ(readFile(dir / "data"), "new");
    EXPECT_FALSE(fs::exists(dir / "data.tmp"));
}

TEST(FilesOnWindows, NonAsciiPathsWorkAndReadAsUtf8) {
    TempDir dir;
    const fs::path sub = dir.path() / joao / "TessalyAgent";
    ASSERT_TRUE(MakePrivateDir(sub));
    ASSERT_TRUE(WritePrivateFile(sub / "a", "1"));
    ASSERT_TRUE(AppendPrivateFile(sub / "a", "2"));
    EXPECT_EQ(readFile(sub / "a"), "12");
    EXPECT_NE(PathText(sub).find("\\" + joaoUTF8 + "\\TessalyAgent"), std::string::npos) << PathText(sub);

    const auto failed = WritePrivateFile(sub / "missing" / "a", "x");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Text().find(joaoUTF8), std::string::npos) << failed.error().Text();
}

TEST(FilesOnWindows, MakePrivateDirCreatesEveryLevelBelowTheDrive) {
    TempDir dir;
    const auto deep = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(deep.has_root_name());
    ASSERT_TRUE(MakePrivateDir(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(MakePrivateDir(deep));  // already there

    writeFile(dir / "file", "x");
    const auto failed = MakePrivateDir(dir.path() / "file" / "sub");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text().rfind("mkdir ", 0), 0u) << failed.error().Text();
}

TEST(FilesOnWindows, TheDataFolderLetsInItsOwnerAlone) {
    // The list itself: the current user alone, handed down to what is inside.
    const auto acl = OwnerOnlyACL();
    ASSERT_TRUE(acl) << acl.error().Text();
    EXPECT_TRUE(*IsOwnerOnly(acl->get()));
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl->get(), 0, &ace));
    const auto flags = static_cast<ACE_HEADER*>(ace)->AceFlags;
    EXPECT_EQ(flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);

    TempDir dir;
    const auto data = dir.path() / "Tessaly" / "data";
    ASSERT_TRUE(MakePrivateDir(data));
    fs::create_directories(dir.path() / "shared");
    ASSERT_TRUE(MakePrivateDir(dir.path() / "shared"));
    if (RunningUnderWine()) GTEST_SKIP() << "Wine keeps no access lists on files";
    EXPECT_TRUE(*IsOwnerOnly(data));
    // A file made inside takes the folder's list.
    ASSERT_TRUE(WritePrivateFile(data / "config.json", "{}"));
    EXPECT_TRUE(*IsOwnerOnly(data / "config.json"));
    // An existing folder is the operator's choice and stays as it is.
    EXPECT_FALSE(*IsOwnerOnly(dir.path() / "shared"));
}

TEST(FilesOnWindows, WindowsErrorTextsAreSentencesWithoutTheTrailingBreak) {
    for (const unsigned long code :
         {static_cast<unsigned long>(ERROR_ACCESS_DENIED), static_cast<unsigned long>(ERROR_SHARING_VIOLATION)}) {
        const auto text = WindowsErrorText(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_NE(text.back(), '\n') << code;
        EXPECT_NE(text.back(), '.') << code;
        EXPECT_NE(text, "erro " + std::to_string(code));
    }
    EXPECT_EQ(WindowsErrorText(0xDEADBEEFUL), "erro 3735928559");
}

}  // namespace
}  // namespace tessaly
