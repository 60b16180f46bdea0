// Shortlink settings: the resolution mode, canonical hosts, the membership tests and the
// built-in host lists.

#include <pivra/platform/json.hpp>
#include <pivra/shortlink/shortlink_resolver.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pivra {
namespace {

using Mode = ShortlinkResolutionMode;

TEST(ShortlinkResolutionMode, RawValuesAndJSON) {
    EXPECT_EQ(rawValue(Mode::exactHostHTTPAndHTTPS), "exactHostHTTPAndHTTPS");
    EXPECT_EQ(rawValue(Mode::domainSuffixHTTPAndHTTPS), "domainSuffixHTTPAndHTTPS");
    EXPECT_EQ(rawValue(Mode::exactHostHTTPS), "exactHostHTTPS");
    EXPECT_EQ(fromRawValue<Mode>("exactHostHTTPS"), Mode::exactHostHTTPS);
    for (const char* text : {"exacthosthttps", "exactHostHTTPS ", "", "domainSuffix"}) {
        EXPECT_EQ(fromRawValue<Mode>(text), std::nullopt) << text;
    }

    EXPECT_EQ(json::encode(Mode::domainSuffixHTTPAndHTTPS), json::Value("domainSuffixHTTPAndHTTPS"));
    auto decoded = json::decode<Mode>(json::Value("exactHostHTTPAndHTTPS"));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, Mode::exactHostHTTPAndHTTPS);
    auto unknown = json::decode<Mode>(json::Value("EXACTHOSTHTTPS"));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind, json::DecodingError::Kind::dataCorrupted);
    auto wrongType = json::decode<Mode>(json::Value(1));
    ASSERT_FALSE(wrongType.ok());
    EXPECT_EQ(wrongType.error().kind, json::DecodingError::Kind::typeMismatch);

    EXPECT_EQ(std::hash<Mode>{}(Mode::exactHostHTTPS), std::hash<std::string_view>{}("exactHostHTTPS"));
}

std::string labels(int count, int length) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += '.';
        out += std::string(static_cast<std::size_t>(length), static_cast<char>('a' + i % 26));
    }
    return out;
}

TEST(ShortlinkResolverHosts, CanonicalHost) {
    // 4 labels of 62 and a dot each: 4 * 62 + 3 = 251; plus ".a" = 253.
    const std::string host253 = labels(4, 62) + ".a";
    const std::string host254 = labels(4, 62) + ".ab";
    ASSERT_EQ(host253.size(), 253u);
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"  Bit.LY..\n", "bit.ly"},
        {"bit.ly", "bit.ly"},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {".", std::nullopt},
        {"...", std::nullopt},
        {host253, host253},
        {" " + host253 + ". ", host253},  // counted after trimming and removing the dot
        {host254, std::nullopt},
        {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
        {std::string(64, 'a') + ".com", std::nullopt},
        {".bit.ly", std::nullopt},
        {"bit..ly", std::nullopt},
        {"-bit.ly", std::nullopt},
        {"bit-.ly", std::nullopt},
        {"my-link.example", "my-link.example"},
        {"my_link.example", std::nullopt},
        {"bit.ly:443", std::nullopt},
        {"user@bit.ly", std::nullopt},
        {"*.bit.ly", std::nullopt},
        {"bit.ly/path", std::nullopt},
        {"[::1]", std::nullopt},
        {"::1", std::nullopt},
        {"192.168.1.10", "192.168.1.10"},
        {"123.example", "123.example"},
        {"b\xC3\xBC" "cher.example", std::nullopt},         // "bücher": non-ASCII letter
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},  // the same in ACE form
        {"\xE2\x84\xAA" "ink.example", "kink.example"},     // KELVIN SIGN lower-cases to "k"
        {"\xC4\xB0" "nk.example", std::nullopt},             // "İ" lower-cases to i + combining dot
        {"bit .ly", std::nullopt},
        {std::string("bit\0.ly", 7), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortlinkResolver::canonicalHost(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(ShortlinkResolverHosts, CanonicalHostAllowlist) {
    const std::vector<std::string> input = {"Bit.ly", " bit.ly. ", "BIT.LY..", "t.co", "bad host", "-x.com", ""};
    const std::set<std::string> expected = {"bit.ly", "t.co"};
    const auto once = ShortlinkResolver::canonicalHostAllowlist(input);
    EXPECT_EQ(once, expected);
    EXPECT_EQ(ShortlinkResolver::canonicalHostAllowlist(once), once);
    EXPECT_TRUE(ShortlinkResolver::canonicalHostAllowlist(std::vector<std::string>{}).empty());
}

TEST(ShortlinkResolverHosts, HostMembershipByMode) {
    const std::set<std::string> allowlist = {"bit.ly", "Short.Example"};
    struct Case {
        std::string host;
        bool exact;   // exactHostHTTPAndHTTPS and exactHostHTTPS
        bool suffix;  // domainSuffixHTTPAndHTTPS
    };
    const std::vector<Case> cases = {
        {"bit.ly", true, true},
        {"BIT.LY", true, true},
        {"short.example", true, true},  // entries are lower-cased too
        {"go.bit.ly", false, true},
        {"a.b.bit.ly", false, true},
        {"xbit.ly", false, false},
        {"bit.ly.", false, false},
        {"go.bit.ly.", false, false},
        {" bit.ly", false, false},
        {"ly", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShortlinkResolver::isConfiguredShortlinkHost(c.host, allowlist, Mode::exactHostHTTPAndHTTPS), c.exact)
            << c.host;
        EXPECT_EQ(ShortlinkResolver::isConfiguredShortlinkHost(c.host, allowlist, Mode::exactHostHTTPS), c.exact)
            << c.host;
        EXPECT_EQ(ShortlinkResolver::isConfiguredShortlinkHost(c.host, allowlist, Mode::domainSuffixHTTPAndHTTPS),
                  c.suffix)
            << c.host;
    }
    EXPECT_FALSE(ShortlinkResolver::isConfiguredShortlinkHost("bit.ly", {}, Mode::domainSuffixHTTPAndHTTPS));
}

TEST(ShortlinkResolverHosts, URLMembershipBySchemeAndMode) {
    const std::set<std::string> allowlist = {"bit.ly"};
    struct Case {
        std::string url;
        bool httpAndHTTPS;
        bool httpsOnly;
        bool suffix;
    };
    const std::vector<Case> cases = {
        {"https://bit.ly/abc", true, true, true},
        {"http://bit.ly/abc", true, false, true},
        {"HTTPS://bit.ly/abc", true, true, true},
        {"HtTp://BIT.LY:8080/abc?x=1#f", true, false, true},
        {"https://user:pw@bit.ly/abc", true, true, true},
        {"https://go.bit.ly/abc", false, false, true},
        {"ftp://bit.ly/abc", false, false, false},
        {"mailto:someone@bit.ly", false, false, false},
        {"bit.ly/abc", false, false, false},
        {"https://evilbit.ly/", false, false, false},
        {"https://[::1]/", false, false, false},
    };
    for (const auto& c : cases) {
        const auto url = URL::make(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(ShortlinkResolver::isConfiguredShortlinkURL(*url, allowlist, Mode::exactHostHTTPAndHTTPS),
                  c.httpAndHTTPS)
            << c.url;
        EXPECT_EQ(ShortlinkResolver::isConfiguredShortlinkURL(*url, allowlist, Mode::exactHostHTTPS), c.httpsOnly)
            << c.url;
        EXPECT_EQ(ShortlinkResolver::isConfiguredShortlinkURL(*url, allowlist, Mode::domainSuffixHTTPAndHTTPS),
                  c.suffix)
            << c.url;
    }
}

TEST(ShortlinkResolverHosts, BuiltInListsAreCanonicalAndSized) {
    struct List {
        const char* name;
        const std::set<std::string>& hosts;
        std::size_t size;
    };
    const List lists[] = {
        {"default", ShortlinkResolver::defaultShortenerHosts(), 17},
        {"v4", ShortlinkResolver::finickyV4ShortenerHosts(), 18},
        {"v3", ShortlinkResolver::finickyV3ShortenerHosts(), 15},
    };
    for (const auto& list : lists) {
        EXPECT_EQ(list.hosts.size(), list.size) << list.name;
        for (const auto& host : list.hosts) {
            EXPECT_EQ(ShortlinkResolver::canonicalHost(host), host) << list.name << ": " << host;
        }
        EXPECT_EQ(ShortlinkResolver::canonicalHostAllowlist(list.hosts), list.hosts) << list.name;
    }
    // The lists share hosts, and each call hands back the same set.
    EXPECT_TRUE(ShortlinkResolver::defaultShortenerHosts().contains("bit.ly"));
    EXPECT_TRUE(ShortlinkResolver::finickyV3ShortenerHosts().contains("bit.ly"));
    EXPECT_EQ(&ShortlinkResolver::defaultShortenerHosts(), &ShortlinkResolver::defaultShortenerHosts());
}

}  // namespace
}  // namespace pivra
