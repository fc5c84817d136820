// The Windows branches of the settings: the roaming application-data folder,
// the computer's name, wide paths, and a config.json another program holds.
#include "config/config.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "support/held_file.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using test::HeldFile;
using test::TempDir;

// The wide environment: a narrow value would pass through the ANSI code page.
class ScopedWideEnv {
public:
    ScopedWideEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        if (const wchar_t* old = _wgetenv(name)) old_ = old;
        _wputenv_s(name, value);  // an empty value removes it
    }
    ~ScopedWideEnv() { _wputenv_s(name_.c_str(), old_ ? old_->c_str() : L""); }
    ScopedWideEnv(const ScopedWideEnv&) = delete;
    ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

fs::path roamingAppData() {
    PWSTR path = nullptr;
    fs::path result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path))) result = path;
    CoTaskMemFree(path);
    return result;
}

Config valid(std::string callsign) {
    Config c = DefaultConfig();
    c.Callsign = std::move(callsign);
    // Not a literal assigned over a string: GCC 12 at -O3 sees a false
    // overlap there (-Wrestrict).
    c.APIKey.assign(1, 'k');
    return c;
}

TEST(DataDirOnWindows, IsTessalyAgentInTheRoamingApplicationDataFolder) {
    ScopedWideEnv unset(L"TESSALY_AGENT_DIR", L"");
    const auto roaming = roamingAppData();
    ASSERT_FALSE(roaming.empty());
    ASSERT_TRUE(roaming.is_absolute()) << PathText(roaming);
    EXPECT_EQ(DataDir(), roaming / "TessalyAgent");
}

TEST(DataDirOnWindows, OverrideWithANonAsciiFolder) {
    TempDir dir;
    const fs::path folder = dir.path() / L"Jo\u00E3o";
    ScopedWideEnv set(L"TESSALY_AGENT_DIR", folder.c_str());
    EXPECT_EQ(DataDir(), folder);

    Config c = valid("PY3XXX");
    c.StationName = "Estação do João";
    ASSERT_TRUE(SaveConfig(c));
    EXPECT_EQ(LoadConfig(), c);
    EXPECT_TRUE(fs::exists(folder / "config.json"));
}

TEST(HostNameOnWindows, IsTheComputersDnsHostName) {
    wchar_t buf[256];
    DWORD n = 256;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, buf, &n));
    const auto name = HostName();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name, PathText(std::wstring(buf, n)));  // the same UTF-8 conversion
    EXPECT_EQ(DefaultConfig().StationName, name);
}

TEST(SaveConfigOnWindows, FailsWhileConfigJsonIsHeldAndSucceedsAfter) {
    TempDir dir;
    ASSERT_TRUE(SaveConfig(valid("PY3OLD"), dir.path()));
    HeldFile held(dir / "config.json");
    ASSERT_TRUE(held.held());

    const auto failed = SaveConfig(valid("PY3NEW"), dir.path());
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Text().find("config.json"), std::string::npos) << failed.error().Text();
    EXPECT_EQ(LoadConfig(dir.path()).Callsign, "PY3OLD");

    held.release();
    ASSERT_TRUE(SaveConfig(valid("PY3NEW"), dir.path()));
    EXPECT_EQ(LoadConfig(dir.path()).Callsign, "PY3NEW");
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
}

}  // namespace
}  // namespace tessaly
