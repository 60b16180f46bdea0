// The public-address guard: address classification, the host-text test, and the judgement
// of a resolver answer. Lookups use numeric hosts only, which the system resolver answers
// without asking any server.

#include <pivra/shortlink/shortlink_resolver.hpp>

#include "shortlink/address_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pivra {
namespace {

std::vector<std::uint8_t> raw(const std::string& literal) {
    std::uint8_t buffer[16];
    if (inet_pton(AF_INET, literal.c_str(), buffer) == 1) return {buffer, buffer + 4};
    if (inet_pton(AF_INET6, literal.c_str(), buffer) == 1) return {buffer, buffer + 16};
    ADD_FAILURE() << "not a literal: " << literal;
    return {};
}

bool isPublic(const std::string& literal) {
    const auto bytes = raw(literal);
    if (bytes.size() == 4) return ShortlinkResolver::isPublicIPv4({bytes[0], bytes[1], bytes[2], bytes[3]});
    std::array<std::uint8_t, 16> v6{};
    std::copy(bytes.begin(), bytes.end(), v6.begin());
    return ShortlinkResolver::isPublicIPv6(v6);
}

TEST(ShortlinkAddressGuard, ClassifiesAddresses) {
    const std::vector<std::string> refused = {
        "0.0.0.0", "0.255.1.1", "10.1.2.3", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.1.1",
        "172.16.0.1", "172.31.255.255", "192.0.0.8", "192.0.2.7", "192.88.99.1", "192.168.0.1", "198.18.0.1",
        "198.19.0.1", "198.51.100.9", "203.0.113.5", "224.0.0.1", "239.1.1.1", "240.0.0.1", "255.255.255.255",
        "::", "::1", "::10.0.0.1", "64:ff9b::1.2.3.4", "fe80::1", "fc00::1", "fd12::1", "ff02::1", "1000::1",
        "4000::1", "2001:db8::1", "2002:c000:201::1", "2001:0:1::1", "2001:1ff::1", "3fff::1", "3fff:fff::1",
        "::ffff:10.0.0.1", "::ffff:127.0.0.1", "::ffff:224.1.1.1",
    };
    const std::vector<std::string> accepted = {
        "172.32.0.1", "172.15.255.255", "100.128.0.1", "100.63.255.255", "198.20.0.1", "11.22.33.44",
        "223.255.255.255", "192.0.1.1", "192.31.196.1", "192.175.48.1", "169.253.1.1", "1.1.1.1",
        "2001:200::1", "2a01:1:2::3", "3ffe::1", "3fff:1000::1", "2001:db9::1", "2003::1",
        "::ffff:11.22.33.44",
    };
    for (const auto& address : refused) EXPECT_FALSE(isPublic(address)) << address;
    for (const auto& address : accepted) EXPECT_TRUE(isPublic(address)) << address;
}

TEST(ShortlinkAddressGuard, HostLiteralTest) {
    struct Case {
        std::string host;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"localhost", false},       {"LocalHost", false},     {"api.localhost", false},
        {"A.LOCALHOST", false},     {"localhost.", true},     {"notlocalhost", true},
        {".localhost", false},
        {"127.0.0.1", false},       {"10.0.0.1", false},      {"11.22.33.44", true},
        {"::1", false},             {"2a01:1:2::3", true},    {"[::1]", false},
        {"[2a01:1:2::3]", false},   {"fe80::1%en0", false},   {"host:80", false},
        {"10.1", true},             {"bit.ly", true},         {std::string("1.1.1.1\0x", 9), true},
    };
    for (const auto& c : cases) EXPECT_EQ(ShortlinkResolver::isPublicHostLiteral(c.host), c.accepted) << c.host;
}

TEST(ShortlinkAddressGuard, AddressStrings) {
    EXPECT_EQ(ShortlinkResolver::addressString(raw("11.22.33.44")), "11.22.33.44");
    EXPECT_EQ(ShortlinkResolver::addressString(raw("2a01:0001:0002:0000:0000:0000:0000:0003")), "2a01:1:2::3");
    EXPECT_EQ(ShortlinkResolver::addressString(raw("::ffff:11.22.33.44")), "::ffff:11.22.33.44");
    EXPECT_EQ(ShortlinkResolver::addressString(std::vector<std::uint8_t>{1, 2, 3}), std::nullopt);
    EXPECT_EQ(ShortlinkResolver::addressString(std::vector<std::uint8_t>{}), std::nullopt);
}

TEST(ShortlinkAddressGuard, JudgesAnswersAllOrNothing) {
    using List = std::optional<ShortlinkResolver::AddressList>;
    struct Case {
        std::vector<std::string> answer;
        List expected;
    };
    const std::vector<Case> cases = {
        {{"11.22.33.44"}, List{{"11.22.33.44"}}},
        {{"11.22.33.44", "2a01:1:2::3", "11.22.33.44", "1.1.1.1"}, List{{"11.22.33.44", "2a01:1:2::3", "1.1.1.1"}}},
        {{"11.22.33.44", "10.0.0.1"}, std::nullopt},  // one private address refuses the name
        {{"2a01:1:2::3", "::1"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<std::uint8_t>> answer;
        for (const auto& address : c.answer) answer.push_back(raw(address));
        EXPECT_EQ(detail::publicAddressStrings(answer), c.expected) << ::testing::PrintToString(c.answer);
    }
    // An address of another length counts as not public.
    EXPECT_EQ(detail::publicAddressStrings({raw("11.22.33.44"), {1, 2, 3, 4, 5}}), std::nullopt);
}

TEST(ShortlinkAddressGuard, NumericLookups) {
    // Numeric hosts are converted by the system resolver itself, without any query.
    EXPECT_EQ(ShortlinkResolver::lookUpPublicAddresses("127.0.0.1"), std::nullopt);
    EXPECT_EQ(ShortlinkResolver::lookUpPublicAddresses("10.1"), std::nullopt);  // shorthand for 10.0.0.1
    EXPECT_EQ(ShortlinkResolver::defaultResolvePublicAddresses("localhost", {}), std::nullopt);
    EXPECT_EQ(ShortlinkResolver::defaultResolvePublicAddresses("[::1]", {}), std::nullopt);
    const auto loopback = ShortlinkResolver::lookUpAddresses("127.0.0.1");
    if (loopback) {  // AI_ADDRCONFIG may leave nothing on a machine without IPv4 addresses
        ASSERT_FALSE(loopback->empty());
        EXPECT_EQ(loopback->front(), raw("127.0.0.1"));
    }
    const auto publicAnswer = ShortlinkResolver::lookUpPublicAddresses("11.22.33.44");
    if (publicAnswer) {
        EXPECT_EQ(*publicAnswer, ShortlinkResolver::AddressList{"11.22.33.44"});
    }
    EXPECT_EQ(ShortlinkResolver::lookUpAddresses(std::string("1.1.1.1\0", 8)), std::nullopt);
}

}  // namespace
}  // namespace pivra
