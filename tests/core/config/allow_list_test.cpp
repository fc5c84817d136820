#include "config/allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

constexpr std::uint32_t address(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(AllowList, ParsesEachFormAndMatchesItsSenders) {
    const std::uint32_t thisPC = ThisPCAddress;
    const std::uint32_t otherLoopback = address(127, 0, 0, 2);
    const std::uint32_t op2 = address(192, 168, 1, 12);
    const std::uint32_t sameNet = address(192, 168, 1, 200);
    const std::uint32_t otherNet = address(192, 168, 2, 12);
    struct Case {
        const char* setting;
        bool thisPCAlone;
        std::string described;
        std::vector<std::uint32_t> allowed;
        std::vector<std::uint32_t> refused;
    } cases[] = {
        {"", false, "qualquer computador", {thisPC, otherLoopback, op2, otherNet}, {}},
        {" ANY ", false, "qualquer computador", {thisPC, op2}, {}},
        {"this_pc", true, "só este PC", {thisPC}, {otherLoopback, op2}},
        {"This_PC", true, "só este PC", {thisPC}, {otherLoopback}},
        {"192.168.1.12", false, "este PC e 192.168.1.12", {thisPC, op2}, {otherLoopback, sameNet, otherNet}},
        {"192.168.1.12, 192.168.1.0/24",
         false,
         "este PC e 192.168.1.12, 192.168.1.0/24",
         {thisPC, op2, sameNet},
         {otherNet, otherLoopback}},
        {"192.168.1.12 192.168.2.12;127.0.0.2",
         false,
         "este PC e 192.168.1.12, 192.168.2.12, 127.0.0.2",
         {op2, otherNet, otherLoopback},
         {sameNet}},
        {"192.168.1.77/16", false, "este PC e 192.168.0.0/16", {op2, otherNet}, {address(10, 0, 0, 1)}},
        {"10.0.0.0/0", false, "este PC e 0.0.0.0/0", {op2, address(10, 0, 0, 1)}, {}},
        {"192.168.001.012", false, "este PC e 192.168.1.12", {op2}, {sameNet}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto list = AllowList::Parse(c.setting);
        ASSERT_TRUE(list) << list.error().Text();
        EXPECT_EQ(list->ThisPCAlone(), c.thisPCAlone);
        EXPECT_EQ(list->Describe(), c.described);
        for (const auto a : c.allowed) EXPECT_TRUE(list->Allows(a)) << AddressText(a);
        for (const auto a : c.refused) EXPECT_FALSE(list->Allows(a)) << AddressText(a);
    }
}

TEST(AllowList, RefusesWhatIsNoAddressNamingIt) {
    const std::string example =
        "\" não é um endereço IPv4 nem uma faixa (ex.: 192.168.1.12, 192.168.1.0/24; ou any, this_pc)";
    struct Case {
        const char* setting;
        std::string error;
    } cases[] = {
        {"192.168.1.300", "Aceitar contatos de: \"192.168.1.300" + example},
        {"192.168.1.12, 192.168.1", "Aceitar contatos de: \"192.168.1" + example},
        {"192.168.1.0/33", "Aceitar contatos de: \"192.168.1.0/33" + example},
        {"192.168.1.0/", "Aceitar contatos de: \"192.168.1.0/" + example},
        {"192.168..1", "Aceitar contatos de: \"192.168..1" + example},
        {"+1.2.3.4", "Aceitar contatos de: \"+1.2.3.4" + example},
        {"1.2.3.4.5", "Aceitar contatos de: \"1.2.3.4.5" + example},
        {"pc-op2", "Aceitar contatos de: \"pc-op2" + example},
        {"fe80::1", "Aceitar contatos de: \"fe80::1" + example},
        {"this_pc, 192.168.1.12", "Aceitar contatos de: this_pc vale sozinho, sem endereços"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto list = AllowList::Parse(c.setting);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().Text(), c.error);
    }
}

// A JSON string after lon, only when set: an existing config.json keeps
// taking any computer and is written as before.
TEST(SaveConfig, AcceptFromComesLastOnlyWhenSetAndIsValidated) {
    test::TempDir dir;
    Config c = DefaultConfig();
    c.Callsign = "PY3XXX";
    c.APIKey.assign(1, 'k');
    const std::string without = EncodeConfig(c);
    EXPECT_EQ(without.find("accept_from"), std::string::npos);
    c.AcceptFrom = "192.168.1.12, 192.168.1.0/24";
    ASSERT_TRUE(SaveConfig(c, dir.path()));
    EXPECT_EQ(test::readFile(dir / "config.json"),
              without.substr(0, without.size() - 2) + ",\n  \"accept_from\": \"192.168.1.12, 192.168.1.0/24\"\n}");
    EXPECT_EQ(LoadConfig(dir.path()), c);
    EXPECT_TRUE(Validate(c));

    c.AcceptFrom = " 192.168.1.300 ";
    Normalize(c);
    EXPECT_EQ(c.AcceptFrom, "192.168.1.300");
    ASSERT_FALSE(Validate(c));
    EXPECT_TRUE(Validate(c).error().Text().starts_with("Aceitar contatos de: \"192.168.1.300\""))
        << Validate(c).error().Text();
    c.AcceptFrom = "\t";
    Normalize(c);
    EXPECT_EQ(EncodeConfig(c), without);
}

}  // namespace
}  // namespace tessaly
