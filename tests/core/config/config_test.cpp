#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tessaly {
namespace {

using test::TempDir;

Config valid() {
    Config c = DefaultConfig();
    c.Callsign = "PY3XXX";
    // Not a literal assigned over a string: GCC 12 at -O3 sees a false
    // overlap there (-Wrestrict).
    c.APIKey.assign(1, 'k');
    return c;
}

TEST(LoadConfig, DefaultsWithoutAFile) {
    TempDir dir;
    const Config c = LoadConfig(dir.path());
    EXPECT_EQ(c.UDPPort, 12060);
    EXPECT_EQ(c.Server, DefaultServer);
    EXPECT_EQ(c.StationName, HostName());
    EXPECT_EQ(c.Callsign, "");
    EXPECT_EQ(c.Lat, "");
    EXPECT_FALSE(Ready(c));
    EXPECT_EQ(Validate(c).error().Text(), "informe o indicativo");
}

TEST(LoadConfig, DecodesEachFieldOverTheDefaults) {
    const Config d = DefaultConfig();
    struct Case {
        const char* name;
        std::string text;
        std::string callsign;
        std::int64_t port;
    } cases[] = {
        {"not json", "callsign: PY2AA", "", 12060},
        {"array", R"(["PY2AA"])", "", 12060},
        {"port zero", R"({"callsign":"PY2AA","udp_port":0})", "PY2AA", 12060},
        {"port absent", R"({"callsign":"PY2AA"})", "PY2AA", 12060},
        {"port as string", R"({"callsign":"PY2AA","udp_port":"2237"})", "PY2AA", 12060},
        {"port fractional", R"({"callsign":"PY2AA","udp_port":2237.5})", "PY2AA", 12060},
        {"port too large", R"({"callsign":"PY2AA","udp_port":18446744073709551615})", "PY2AA", 12060},
        {"port null", R"({"callsign":"PY2AA","udp_port":null})", "PY2AA", 12060},
        {"callsign null", R"({"callsign":null,"udp_port":2237})", "", 2237},
        {"callsign number", R"({"callsign":7,"udp_port":2237})", "", 2237},
        {"unknown keys", R"({"callsign":"PY2AA","udp_port":2237,"extra":[1]})", "PY2AA", 2237},
        {"out of range port kept", R"({"udp_port":70000})", "", 70000},
    };
    for (const auto& c : cases) {
        TempDir dir;
        test::writeFile(dir / "config.json", c.text);
        const Config got = LoadConfig(dir.path());
        EXPECT_EQ(got.Callsign, c.callsign) << c.name;
        EXPECT_EQ(got.UDPPort, c.port) << c.name;
        EXPECT_EQ(got.Server, d.Server) << c.name;
    }
}

TEST(SaveConfig, WritesTheExactFileAndReadsItBack) {
    TempDir dir;
    Config c;
    c.Callsign = "PY3XXX";
    c.APIKey = "tsk_<&>";
    c.Server = "https://example.org/mapa";
    c.UDPPort = 12061;
    c.StationName = "PC Run \"1\"";
    c.Grid = "GG40ab";
    c.Lat = "-29.68";
    c.Lon = "-51.13";
    const auto sub = dir.path() / "a" / "b";
    ASSERT_TRUE(SaveConfig(c, sub));
    EXPECT_EQ(test::readFile(sub / "config.json"),
              "{\n"
              "  \"callsign\": \"PY3XXX\",\n"
              "  \"api_key\": \"tsk_\\u003c\\u0026\\u003e\",\n"
              "  \"server\": \"https://example.org/mapa\",\n"
              "  \"udp_port\": 12061,\n"
              "  \"station_name\": \"PC Run \\\"1\\\"\",\n"
              "  \"grid\": \"GG40ab\",\n"
              "  \"lat\": \"-29.68\",\n"
              "  \"lon\": \"-51.13\"\n"
              "}");
    EXPECT_EQ(LoadConfig(sub), c);
    EXPECT_FALSE(std::filesystem::exists(sub / "config.json.tmp"));
#ifndef _WIN32
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(sub).permissions() & perms::all, perms::owner_all);
    EXPECT_EQ(std::filesystem::status(sub / "config.json").permissions() & perms::all,
              perms::owner_read | perms::owner_write);
#endif
}

// A key of its own after lon, only when set: without catch-up the file is
// byte for byte what it was before the setting existed. Not part of the
// settings' validity: a log that is not there stops nothing.
TEST(SaveConfig, TheN1MMLogComesAfterLonOnlyWhenSet) {
    TempDir dir;
    Config c = valid();
    const std::string without = EncodeConfig(c);
    EXPECT_EQ(without.find("n1mm_log"), std::string::npos);
    c.N1MMLog = "C:\\Users\\Jo\u00E3o\\Documents\\N1MM Logger+\\Databases\\ham.s3db";
    ASSERT_TRUE(SaveConfig(c, dir.path()));
    const std::string with = test::readFile(dir / "config.json");
    EXPECT_EQ(
        with,
        without.substr(0, without.size() - 2) +
            ",\n  \"n1mm_log\": \"C:\\\\Users\\\\Jo\u00E3o\\\\Documents\\\\N1MM Logger+\\\\Databases\\\\ham.s3db\"\n}");
    EXPECT_EQ(LoadConfig(dir.path()), c);
    EXPECT_TRUE(Validate(c));
    c.N1MMLog = " \t";
    Normalize(c);
    EXPECT_EQ(EncodeConfig(c), without);
}

TEST(SaveConfig, ReportsAnUnusableDirectory) {
    TempDir dir;
    test::writeFile(dir / "file", "x");
    const auto r = SaveConfig(valid(), dir.path() / "file" / "sub");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("file"), std::string::npos) << r.error().Text();
}

TEST(Normalize, CleansEachField) {
    Config c;
    c.Callsign = "  py3xxx \t";
    c.APIKey = "\u00A0key\n\u3000";
    c.Server = " https://example.org/// ";
    c.StationName = " PC 1 ";
    c.Grid = " GG40ab ";
    c.Lat = " -29,68 ";
    c.Lon = "-51,13";
    Normalize(c);
    EXPECT_EQ(c.Callsign, "PY3XXX");
    EXPECT_EQ(c.APIKey, "key");
    EXPECT_EQ(c.Server, "https://example.org");
    EXPECT_EQ(c.StationName, "PC 1");
    EXPECT_EQ(c.Grid, "GG40ab");
    EXPECT_EQ(c.Lat, "-29.68");
    EXPECT_EQ(c.Lon, "-51.13");
}

TEST(Validate, ReportsTheFirstFailureInOrder) {
    const std::string badServer = std::string("endereço do servidor inválido (ex.: ") + DefaultServer + ")";
    struct Case {
        const char* name;
        void (*edit)(Config&);
        std::string error;  // empty: valid
    } cases[] = {
        {"valid", [](Config&) {}, ""},
        {"no callsign, all wrong",
         [](Config& c) {
             c.Callsign = "";
             c.APIKey = "";
             c.Server.assign(1, 'x');  // not a literal over a string: a false -Wrestrict at -O3
             c.UDPPort = 0;
             c.Lat.assign(1, '1');
         },
         "informe o indicativo"},
        {"no key", [](Config& c) { c.APIKey = ""; }, "informe a chave de API (gerada na página Config do site)"},
        {"host and port only", [](Config& c) { c.Server = "example.org:8080"; }, badServer},
        {"ftp", [](Config& c) { c.Server = "ftp://example.org"; }, badServer},
        {"no host", [](Config& c) { c.Server = "https://"; }, badServer},
        {"port only", [](Config& c) { c.Server = "https://:443"; }, badServer},
        {"blank in host", [](Config& c) { c.Server = "https://exa mple.org"; }, badServer},
        {"capital scheme", [](Config& c) { c.Server = "HTTPS://example.org"; }, ""},
        {"http with port and path", [](Config& c) { c.Server = "http://127.0.0.1:8080/x"; }, ""},
        {"ipv6", [](Config& c) { c.Server = "http://[::1]:8080"; }, ""},
        {"port 0", [](Config& c) { c.UDPPort = 0; }, "porta UDP inválida"},
        {"port -1", [](Config& c) { c.UDPPort = -1; }, "porta UDP inválida"},
        {"port 65536", [](Config& c) { c.UDPPort = 65536; }, "porta UDP inválida"},
        {"port 1", [](Config& c) { c.UDPPort = 1; }, ""},
        {"port 65535", [](Config& c) { c.UDPPort = 65535; }, ""},
        {"lat only", [](Config& c) { c.Lat = "10"; }, "informe latitude E longitude, ou deixe as duas vazias"},
        {"lon only", [](Config& c) { c.Lon = "10"; }, "informe latitude E longitude, ou deixe as duas vazias"},
        {"bounds",
         [](Config& c) {
             c.Lat = "90";
             c.Lon = "-180";
         },
         ""},
        {"lat past bound",
         [](Config& c) {
             c.Lat = "90.0001";
             c.Lon.assign(1, '0');
         },
         "latitude/longitude inválidas"},
        {"lon past bound",
         [](Config& c) {
             c.Lat.assign(1, '0');
             c.Lon = "180.5";
         },
         "latitude/longitude inválidas"},
        {"lat not a number",
         [](Config& c) {
             c.Lat = "abc";
             c.Lon = "10";
         },
         "latitude/longitude inválidas"},
        {"nan",
         [](Config& c) {
             c.Lat = "nan";
             c.Lon = "10";
         },
         "latitude/longitude inválidas"},
        {"exponent and sign",
         [](Config& c) {
             c.Lat = "+1e1";
             c.Lon = "-1.5E1";
         },
         ""},
        {"grid not validated",
         [](Config& c) {
             c.Grid = "???";
             c.StationName = "";
         },
         ""},
    };
    for (const auto& c : cases) {
        Config cfg = valid();
        c.edit(cfg);
        const auto r = Validate(cfg);
        EXPECT_EQ(r ? "" : r.error().Text(), c.error) << c.name;
        EXPECT_EQ(Ready(cfg), c.error.empty()) << c.name;
    }
}

TEST(DataDir, EnvironmentOverrides) {
    {
        test::ScopedEnv env("TESSALY_AGENT_DIR", "/tmp/somewhere else");
        EXPECT_EQ(DataDir(), std::filesystem::path("/tmp/somewhere else"));
    }
    test::ScopedEnv env("TESSALY_AGENT_DIR", std::nullopt);
    EXPECT_EQ(DataDir().filename(), "TessalyAgent");
}

}  // namespace
}  // namespace tessaly
