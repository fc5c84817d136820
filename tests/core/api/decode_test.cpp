#include <gtest/gtest.h>

#include <string>

#include "api/client.h"
#include "station.h"

namespace tessaly {
namespace {

TEST(ApiDecode, StationRecordTakesEveryMemberAndIgnoresOthers) {
    const auto c = DecodeServerConfig(test::stationAnswer);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    const ServerConfig expected{"PY2ABC",
                                "Estação Rádio",
                                "delayed",
                                15,
                                -23.5,
                                -46.625,
                                "GG66",
                                "https://mapa.example/PY2ABC",
                                "https://mapa.example/p/xyz"};
    EXPECT_EQ(*c, expected);
}

TEST(ApiDecode, NullOrAbsentMembersAreNoneOrZero) {
    const std::string nulls =
        R"({"callsign":null,"name":null,"visibility":null,"delay_minutes":null,"lat":null,"lon":null,)"
        R"("grid":null,"map_url":null,"private_url":null})";
    for (const std::string& body : {nulls, std::string("{}")}) {
        const auto c = DecodeServerConfig(body);
        ASSERT_TRUE(c.has_value()) << body;
        EXPECT_EQ(*c, ServerConfig{}) << body;
    }
    const auto zeroLat = DecodeServerConfig(R"({"lat":0,"lon":-46,"grid":""})");
    ASSERT_TRUE(zeroLat.has_value());
    EXPECT_EQ(zeroLat->Lat, 0.0);  // zero is a position, not "none"
    EXPECT_EQ(zeroLat->Lon, -46.0);
    EXPECT_EQ(zeroLat->Grid, "");
}

TEST(ApiDecode, MemberOfTheWrongTypeFailsNaming) {
    for (const auto& [body, member] : std::initializer_list<std::pair<std::string, std::string>>{
             {R"({"callsign":5})", "callsign"},
             {R"({"name":true})", "name"},
             {R"({"visibility":["public"]})", "visibility"},
             {R"({"delay_minutes":"15"})", "delay_minutes"},
             {R"({"delay_minutes":1.5})", "delay_minutes"},
             {R"({"delay_minutes":9223372036854775808})", "delay_minutes"},
             {R"({"lat":"-23.5"})", "lat"},
             {R"({"lon":{}})", "lon"},
             {R"({"grid":66})", "grid"},
             {R"({"map_url":false})", "map_url"},
             {R"({"private_url":[]})", "private_url"},
         }) {
        const auto c = DecodeServerConfig(body);
        ASSERT_FALSE(c.has_value()) << body;
        EXPECT_NE(c.error().Text().find('"' + member + '"'), std::string::npos) << c.error().Text();
    }
}

TEST(ApiDecode, AnythingButOneJsonObjectFails) {
    const std::string deep = R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
    for (const std::string& body : {std::string(""), std::string(" "), std::string("null"), std::string("[]"),
                                    std::string(R"("text")"), std::string("{"), std::string("{} {}"),
                                    std::string(R"({"name":"\xff"})"), std::string("\0{}", 3), deep + "x"}) {
        EXPECT_FALSE(DecodeServerConfig(body).has_value()) << body.substr(0, 40);
        EXPECT_FALSE(DecodeIngestResult(body).has_value()) << body.substr(0, 40);
    }
    // Deep nesting in an ignored member is harmless.
    EXPECT_TRUE(DecodeServerConfig(deep).has_value());
}

TEST(ApiDecode, EveryCutOfAnAnswerFailsWithoutThrowing) {
    for (std::size_t n = 0; n < test::stationAnswer.size(); ++n) {
        EXPECT_FALSE(DecodeServerConfig(std::string_view(test::stationAnswer).substr(0, n)).has_value()) << n;
    }
    for (std::size_t n = 0; n < test::ingestAnswer.size(); ++n) {
        EXPECT_FALSE(DecodeIngestResult(std::string_view(test::ingestAnswer).substr(0, n)).has_value()) << n;
    }
}

TEST(ApiDecode, IngestResult) {
    const auto r = DecodeIngestResult(R"({"received":100,"saved":90,"deleted":4,"ignored":3,"invalid":3,"x":1})");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Received, 100);
    EXPECT_EQ(r->Saved, 90);
    EXPECT_EQ(r->Deleted, 4);
    EXPECT_EQ(r->Ignored, 3);
    EXPECT_EQ(r->Invalid, 3);

    const auto nulls = DecodeIngestResult(R"({"received":null,"saved":2})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_EQ(nulls->Received, 0);
    EXPECT_EQ(nulls->Saved, 2);

    for (const char* body : {R"({"saved":"2"})", R"({"invalid":2.0})", R"({"ignored":-1e3})", R"({"deleted":[1]})"}) {
        EXPECT_FALSE(DecodeIngestResult(body).has_value()) << body;
    }
    const auto negative = DecodeIngestResult(R"({"ignored":-1})");
    ASSERT_TRUE(negative.has_value());
    EXPECT_EQ(negative->Ignored, -1);
}

TEST(ApiDecode, ErrorAnswerKeepsAtMostThreeHundredCharactersOfTheDetail) {
    const std::string huge(std::size_t{2} << 20, 'x');
    const APIError cut = DecodeErrorAnswer(400, R"({"detail":")" + huge + R"("})");
    EXPECT_EQ(cut.Msg, std::string(300, 'x') + "…");
    EXPECT_TRUE(cut.FromServer);

    const APIError whole = DecodeErrorAnswer(400, R"({"detail":")" + std::string(300, 'x') + R"("})");
    EXPECT_EQ(whole.Msg, std::string(300, 'x'));
    EXPECT_TRUE(whole.FromServer);

    // The parser's message quotes what it read.
    const auto notJson = DecodeServerConfig('"' + huge);
    ASSERT_FALSE(notJson.has_value());
    EXPECT_LE(notJson.error().Text().size(), 400u);
    EXPECT_TRUE(notJson.error().Text().ends_with("…")) << notJson.error().Text();
    EXPECT_EQ(notJson.error().Kind(), FailureKind::BadAnswer);
}

TEST(Error, ReasonPhrases) {
    EXPECT_EQ(ReasonPhrase(401), "Unauthorized");
    EXPECT_EQ(ReasonPhrase(422), "Unprocessable Entity");
    EXPECT_EQ(ReasonPhrase(413), "Request Entity Too Large");
    EXPECT_EQ(ReasonPhrase(599), "");
    EXPECT_EQ(Error(APIError{401, std::string(ReasonPhrase(401))}).Text(), "Unauthorized (HTTP 401)");
}

}  // namespace
}  // namespace tessaly
