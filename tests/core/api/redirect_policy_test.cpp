#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "api/redirect_policy.h"

namespace tessaly::http {
namespace {

constexpr int maxRedirects = 10;
constexpr const char* fix = "; corrija o endereço do servidor nas configurações";
// What curl's parser refuses: no target parts.
constexpr const char* unparsed = "https://[::1/moved";

enum class Verdict { Followed, Elsewhere, Unencrypted, TooMany };

struct RedirectCase {
    const char* name;
    const char* method;
    long status;
    Endpoint from;
    std::optional<Endpoint> target;
    int followed;  // redirects of the same request before this one
    Verdict verdict;
};

// Shown in test names and failures.
void PrintTo(const RedirectCase& c, std::ostream* os) {
    *os << c.name;
}

std::string addressOf(const std::optional<Endpoint>& e) {
    return e ? e->scheme + "://" + e->host + ":" + e->port + "/api/agent/v1/moved" : unparsed;
}

std::optional<std::string> expectedText(Verdict v, const std::string& to) {
    switch (v) {
        case Verdict::Followed:
            return std::nullopt;
        case Verdict::Elsewhere:
            return "o servidor redirecionou para outro endereço (" + to + ")" + fix;
        case Verdict::Unencrypted:
            return "o servidor redirecionou para um endereço sem criptografia (" + to + ")" + fix;
        case Verdict::TooMany:
            return "o servidor redirecionou mais de 10 vezes (último endereço: " + to + ")" + fix;
    }
    return std::nullopt;
}

class ApiRedirectPolicy : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(ApiRedirectPolicy, FollowsOrSaysWhyNot) {
    const RedirectCase& c = GetParam();
    const Redirect r{c.method, c.status, c.from, addressOf(c.target), c.target};
    const auto refused = refusal(r, c.followed, maxRedirects);
    const auto expected = expectedText(c.verdict, r.to);
    ASSERT_EQ(refused.has_value(), expected.has_value()) << (refused ? refused->Text() : "followed");
    if (refused) {
        EXPECT_EQ(refused->Text(), *expected);
        EXPECT_EQ(refused->API(), nullptr);
    }
}

const Endpoint httpsAt443{"https", "map.example", "443"};
const Endpoint httpAt80{"http", "map.example", "80"};
const Endpoint httpAt8080{"http", "map.example", "8080"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ApiRedirectPolicy,
    ::testing::Values(
        // The method survives every status for GET and HEAD, and 307/308 for the rest.
        RedirectCase{"GetMoved", "GET", 301, httpsAt443, httpsAt443, 0, Verdict::Followed},
        RedirectCase{"GetFound", "GET", 302, httpsAt443, httpsAt443, 0, Verdict::Followed},
        RedirectCase{"HeadSeeOther", "HEAD", 303, httpsAt443, httpsAt443, 0, Verdict::Followed},
        RedirectCase{"PostTemporary", "POST", 307, httpsAt443, httpsAt443, 0, Verdict::Followed},
        RedirectCase{"PutPermanent", "PUT", 308, httpsAt443, httpsAt443, 0, Verdict::Followed},
        RedirectCase{"PostMoved", "POST", 301, httpsAt443, httpsAt443, 0, Verdict::Elsewhere},
        RedirectCase{"PutFound", "PUT", 302, httpsAt443, httpsAt443, 0, Verdict::Elsewhere},
        RedirectCase{"PostSeeOther", "POST", 303, httpsAt443, httpsAt443, 0, Verdict::Elsewhere},
        // The same host only, its name compared without case.
        RedirectCase{"HostInOtherCase", "GET", 302, {"https", "Map.Example", "443"}, httpsAt443, 0, Verdict::Followed},
        RedirectCase{"AnotherHost", "GET", 302, httpsAt443, Endpoint{"https", "other.example", "443"}, 0,
                     Verdict::Elsewhere},
        RedirectCase{"LoopbackByAnotherName",
                     "GET",
                     302,
                     {"http", "127.0.0.1", "80"},
                     Endpoint{"http", "localhost", "80"},
                     0,
                     Verdict::Elsewhere},
        RedirectCase{"AnotherScheme", "GET", 302, httpsAt443, Endpoint{"ftp", "map.example", "21"}, 0,
                     Verdict::Elsewhere},
        RedirectCase{"UnparsedTarget", "GET", 302, httpsAt443, std::nullopt, 0, Verdict::Elsewhere},
        // Never from https to http, whatever the port.
        RedirectCase{"HttpsToHttp", "GET", 302, httpsAt443, httpAt80, 0, Verdict::Unencrypted},
        RedirectCase{"HttpsToHttpSamePort", "GET", 307, httpsAt443, Endpoint{"http", "map.example", "443"}, 0,
                     Verdict::Unencrypted},
        // The port stays, but for http to https on 443.
        RedirectCase{"AnotherPort", "GET", 307, httpAt8080, Endpoint{"http", "map.example", "8081"}, 0,
                     Verdict::Elsewhere},
        RedirectCase{"HttpsAnotherPort", "GET", 307, httpsAt443, Endpoint{"https", "map.example", "8443"}, 0,
                     Verdict::Elsewhere},
        RedirectCase{"HttpToHttps", "GET", 301, httpAt80, httpsAt443, 0, Verdict::Followed},
        RedirectCase{"HttpOtherPortToHttps", "PUT", 308, httpAt8080, httpsAt443, 0, Verdict::Followed},
        RedirectCase{"HttpToHttpsSamePort", "GET", 301, httpAt8080, Endpoint{"https", "map.example", "8080"}, 0,
                     Verdict::Followed},
        RedirectCase{"HttpToHttpsOtherPort", "GET", 301, httpAt8080, Endpoint{"https", "map.example", "8443"}, 0,
                     Verdict::Elsewhere},
        // At most ten, and the limit is said before anything else.
        RedirectCase{"Tenth", "GET", 302, httpsAt443, httpsAt443, 9, Verdict::Followed},
        RedirectCase{"Eleventh", "GET", 302, httpsAt443, httpsAt443, 10, Verdict::TooMany},
        RedirectCase{"EleventhElsewhere", "POST", 301, httpsAt443, std::nullopt, 10, Verdict::TooMany},
        // A lost method is said before the lost encryption.
        RedirectCase{"PostMovedToHttp", "POST", 301, httpsAt443, httpAt80, 0, Verdict::Elsewhere}));

TEST(ApiRedirectStatus, OnlyThoseThatNameANewAddressForTheSameRequest) {
    for (const long status : {301L, 302L, 303L, 307L, 308L}) EXPECT_TRUE(isRedirect(status)) << status;
    for (const long status : {200L, 204L, 300L, 304L, 305L, 306L, 309L, 404L}) {
        EXPECT_FALSE(isRedirect(status)) << status;
    }
}

TEST(ApiLoopback, IsThisMachineUnderAnyOfItsNames) {
    struct HostCase {
        std::string_view host;
        bool loopback;
    };
    for (const auto& [host, loopback] : {
             HostCase{"127.0.0.1", true},
             HostCase{"127.255.255.255", true},
             HostCase{"127.000.0.1", true},
             HostCase{"localhost", true},
             HostCase{"LocalHost.", true},
             HostCase{"[::1]", true},
             HostCase{"::1", false},  // curl writes IPv6 hosts in brackets
             HostCase{"127.0.0.256", false},
             HostCase{"127.0.0.0001", false},
             HostCase{"127.1", false},
             HostCase{"127.0.0.1.5", false},
             HostCase{"127..0.1", false},
             HostCase{"127.0.0.1.nip.io", false},
             HostCase{"128.0.0.1", false},
             HostCase{"localhost.example", false},
             HostCase{"", false},
         }) {
        EXPECT_EQ(isLoopback(host), loopback) << host;
    }
}

TEST(ApiLoopback, OnlyHttpToAnotherMachineIsClearText) {
    EXPECT_TRUE(plainToAnotherMachine({"http", "map.example", "80"}));
    EXPECT_TRUE(plainToAnotherMachine({"http", "192.168.0.10", "8080"}));
    EXPECT_FALSE(plainToAnotherMachine({"https", "map.example", "443"}));
    EXPECT_FALSE(plainToAnotherMachine({"http", "127.0.0.1", "8080"}));
    EXPECT_FALSE(plainToAnotherMachine({"http", "[::1]", "80"}));
    EXPECT_FALSE(plainToAnotherMachine({"http", "localhost", "80"}));
}

}  // namespace
}  // namespace tessaly::http
