// Browser-style URL parsing: the shared conformance data (every parser case
// without base URL and every host-to-ASCII case), then the behaviour the data
// leaves out (hostile bytes, accessors of absent parts, large inputs).
#include <pivra/platform/json.hpp>
#include <pivra/platform/whatwg_url.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace {

using pivra::WhatwgURL;
namespace json = pivra::json;

const std::string kDataDir = PIVRA_SHARED_DIR "/testdata/wpt-url/";

json::Value loadData(const std::string& name) {
    std::ifstream file(kDataDir + name);
    if (!file) return nullptr;
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(text.str()).value_or(nullptr);
}

// A member's text, or "" when the member is missing or no text.
std::string textOf(const json::Value& test, std::string_view key) {
    const json::Value* v = test.get_object().if_contains(key);
    return v && v->is_string() ? std::string(json::stringView(*v)) : std::string();
}

// A text quoted as JSON, for messages.
std::string quoted(const std::string& text) { return json::serialize(json::Value(text)).value_or("?"); }

// Cases of the conformance data this parser does not follow, with the reason.
// A case listed here must still fail, so that the list cannot go stale.
const std::map<std::string, std::string> kKnownParserExceptions = {};

// The host data follows the Unicode 16.0 IDNA mapping table; the system's ICU 72
// carries the Unicode 15.0 table, in which these characters are still
// disallowed or mapped differently. They pass once ICU is 76 or newer.
const std::string kUnicode16 = "Unicode 16.0 IDNA mapping, ICU 72 has 15.0";
const std::map<std::string, std::string> kKnownHostExceptions = {
    {"look\u180Eout.net", kUnicode16 + ": U+180E is ignored, was disallowed"},
    {"look\u206Bout.net", kUnicode16 + ": U+206B is ignored, was disallowed"},
    {"\u04C0.com", kUnicode16 + ": U+04C0 maps to U+04CF, was disallowed"},
    {"\U0002F868.com", kUnicode16 + ": U+2F868 maps to U+36FC, was disallowed"},
    {"\u2183.com", kUnicode16 + ": U+2183 maps to U+2184, was disallowed"},
    {"\u1E9E.com", kUnicode16 + ": U+1E9E maps to U+00DF, was \"ss\""},
    {"\u1E9E.foo.com", kUnicode16 + ": U+1E9E maps to U+00DF, was \"ss\""},
};

bool isKnown(const std::map<std::string, std::string>& exceptions, const std::string& input) {
    for (const auto& [key, reason] : exceptions) {
        if (key == input) {
            std::cout << "known exception " << quoted(key) << ": " << reason << "\n";
            return true;
        }
    }
    return false;
}

TEST(WhatwgURLConformance, ParsesEveryCaseWithoutBase) {
    const json::Value data = loadData("urltestdata.json");
    ASSERT_TRUE(data.is_array()) << "missing or unreadable " << kDataDir << "urltestdata.json";
    int total = 0, passed = 0;
    for (const auto& test : data.get_array()) {
        if (!test.is_object()) continue;
        const json::Value* base = test.get_object().if_contains("base");
        if (!base || !base->is_null()) continue;
        const std::string input = textOf(test, "input");
        ++total;
        const std::optional<WhatwgURL> url = WhatwgURL::parse(input);
        std::string problem;
        const json::Value* failure = test.get_object().if_contains("failure");
        if (failure && failure->is_bool() && failure->get_bool()) {
            if (url) problem = "parsed as " + url->href() + ", expected failure";
        } else if (!url) {
            problem = "refused, expected " + textOf(test, "href");
        } else {
            const std::pair<const char*, std::string_view> components[] = {
                {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
                {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
                {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
                {"hash", url->hash()},
            };
            for (const auto& [key, actual] : components) {
                const std::string expected = textOf(test, key);
                if (actual != expected) {
                    problem += std::string(key) + " is \"" + std::string(actual) + "\", expected \"" + expected + "\"; ";
                }
            }
            // Serialising is stable: the href parses back to itself.
            const std::optional<WhatwgURL> again = WhatwgURL::parse(url->href());
            if (!again || again->href() != url->href()) problem += "href does not parse back to itself; ";
        }
        const bool known = isKnown(kKnownParserExceptions, input);
        if (problem.empty()) {
            ++passed;
            EXPECT_FALSE(known) << "listed as exception but passes: " << input;
        } else if (!known) {
            ADD_FAILURE() << "input " << quoted(input) << ": " << problem;
        }
    }
    std::cout << "urltestdata.json without base: " << passed << " of " << total << " passed\n";
    EXPECT_GT(total, 0);
}

TEST(WhatwgURLConformance, ConvertsEveryDomainToASCII) {
    const json::Value data = loadData("toascii.json");
    ASSERT_TRUE(data.is_array()) << "missing or unreadable " << kDataDir << "toascii.json";
    int total = 0, passed = 0;
    for (const auto& test : data.get_array()) {
        if (!test.is_object()) continue;
        const std::string input = textOf(test, "input");
        ++total;
        std::string problem;
        const std::optional<std::string> ascii = WhatwgURL::domainToASCII(input);
        const std::optional<WhatwgURL> url = WhatwgURL::parse("https://" + input + "/x");
        const json::Value* output = test.get_object().if_contains("output");
        if (!output || output->is_null()) {
            if (ascii) problem += "domainToASCII gave \"" + *ascii + "\", expected failure; ";
            if (url) problem += "parsed as " + url->href() + ", expected failure; ";
        } else {
            const std::string expected = textOf(test, "output");
            if (ascii != expected) problem += "domainToASCII gave \"" + ascii.value_or("<failure>") + "\"; ";
            if (!url) {
                problem += "URL refused; ";
            } else if (url->hostname() != expected || url->host() != expected || url->pathname() != "/x" ||
                       url->href() != "https://" + expected + "/x") {
                problem += "URL is " + url->href() + "; ";
            }
        }
        const bool known = isKnown(kKnownHostExceptions, input);
        if (problem.empty()) {
            ++passed;
            EXPECT_FALSE(known) << "listed as exception but passes: " << input;
        } else if (!known) {
            ADD_FAILURE() << "input " << quoted(input) << ": " << problem;
        }
    }
    std::cout << "toascii.json: " << passed << " of " << total << " passed\n";
    EXPECT_GT(total, 0);
}

// Bytes as C escapes, for failure messages about inputs that are no valid UTF-8.
std::string show(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out;
}

// Invalid UTF-8 reads as U+FFFD, one per maximal invalid subsequence, wherever it
// stands; controls are escaped or refused, never passed on raw.
TEST(WhatwgURL, HostileBytesAreReplacedEscapedOrRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h/\xFF", "https://h/%EF%BF%BD"},
        {"https://h/\xE2\x82" "a", "https://h/%EF%BF%BDa"},                     // truncated sequence
        {"https://h/\xED\xA0\x80", "https://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // encoded surrogate
        {"https://h/\xC3\t\xA9", "https://h/%EF%BF%BD%EF%BF%BD"},             // tab splits a sequence
        {"https://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://h/%C3%A9?%C3%A9#%C3%A9"},
        {"https://h/?\xC0\xAF", "https://h/?%EF%BF%BD%EF%BF%BD"},               // overlong '/'
        {"x:\xF4\x90\x80\x80", "x:%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},     // above U+10FFFF
        {std::string("https://h/a\0b?\0#\0x", 18), "https://h/a%00b?%00#%00x"},
        {"\x01\x1F https://h/\x7F \x00\x1F", "https://h/%7F"},
        {"h\tt\ntp\r://H\tOST/", "http://host/"},
        {"foo://h\xC3\xA9/", "foo://h%C3%A9/"},
        {"foo://a\x01" "b/", "foo://a%01b/"},  // an opaque host escapes controls
    };
    for (const auto& [input, href] : cases) {
        const auto url = WhatwgURL::parse(input);
        ASSERT_TRUE(url) << show(input);
        EXPECT_EQ(url->href(), href);
    }
    const std::string refusedInputs[] = {
        "https://\xFF/", "https://a%FF/", "https://a%C3/", std::string("https://a\0b/", 13),
        "https://a%00/",  "https://a\x7F/", "foo://a b/",  "\xFF:x", "",
    };
    for (const std::string& refused : refusedInputs) {
        EXPECT_FALSE(WhatwgURL::parse(refused)) << show(refused);
    }
}

TEST(WhatwgURL, AccessorsOfAbsentAndEmptyParts) {
    const auto mail = WhatwgURL::parse("MailTo:Someone@Example.com?subject=Hi");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->href(), "mailto:Someone@Example.com?subject=Hi");
    EXPECT_EQ(mail->scheme(), "mailto");
    EXPECT_FALSE(mail->hasHost());
    EXPECT_TRUE(mail->hasOpaquePath());
    EXPECT_FALSE(mail->isSpecial());
    EXPECT_EQ(mail->pathname(), "Someone@Example.com");
    EXPECT_EQ(mail->search(), "?subject=Hi");
    EXPECT_EQ(mail->portNumber(), std::nullopt);

    const auto empty = WhatwgURL::parse("HTTP://user:@EXAMPLE.com:80?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->href(), "http://user@example.com/?#");
    EXPECT_TRUE(empty->isSpecial());
    EXPECT_EQ(empty->username(), "user");
    EXPECT_EQ(empty->password(), "");
    EXPECT_EQ(empty->port(), "");
    EXPECT_EQ(empty->portNumber(), std::nullopt);
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->hash(), "");

    const auto ported = WhatwgURL::parse("wss://[0:0::1]:0444/x");
    ASSERT_TRUE(ported);
    EXPECT_EQ(ported->host(), "[::1]:444");
    EXPECT_EQ(ported->hostname(), "[::1]");
    EXPECT_EQ(ported->portNumber(), 444);

    const auto file = WhatwgURL::parse("file:///tmp/a");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->hasHost());
    EXPECT_EQ(file->hostname(), "");
    EXPECT_FALSE(file->hasOpaquePath());
}

TEST(WhatwgURL, DomainToASCIIWithoutPercentDecodingOrIPv4) {
    EXPECT_EQ(WhatwgURL::domainToASCII("B\xC3\xBC" "cher.Example"), "xn--bcher-kva.example");
    EXPECT_EQ(WhatwgURL::domainToASCII("EXAMPLE.com."), "example.com.");
    EXPECT_EQ(WhatwgURL::domainToASCII("0x7f.1"), "0x7f.1");  // the parser, not this step, reads addresses
    // Punycode takes time quadratic in a label's length, so ICU refuses to
    // encode a label of more than 1000 code points (DNS allows 63 bytes).
    EXPECT_TRUE(WhatwgURL::domainToASCII(std::string(999, 'a') + "\xC3\xA9"));
    EXPECT_FALSE(WhatwgURL::domainToASCII(std::string(1000, 'a') + "\xC3\xA9"));
    EXPECT_TRUE(WhatwgURL::domainToASCII(std::string(100000, 'a')));  // ASCII is never encoded
    for (const char* refused : {"", "a%41", "a b", "a\xFF", "\xE2\x98", "a\xEF\xBF\xBD", "\xE2\x80\x8D.x"}) {
        EXPECT_EQ(WhatwgURL::domainToASCII(refused), std::nullopt) << refused;
    }
}

// Inputs far beyond any real link still parse in one pass, with no deep
// recursion and no overflow in numbers of any length.
TEST(WhatwgURL, LargeInputsStayBounded) {
    std::string climb = "https://h";
    for (int i = 0; i < 200000; ++i) climb += "/a/..";
    climb += "/z";
    EXPECT_EQ(WhatwgURL::parse(climb).value().href(), "https://h/z");

    EXPECT_FALSE(WhatwgURL::parse("https://h:1" + std::string(100000, '0') + "/"));
    EXPECT_EQ(WhatwgURL::parse("https://h:" + std::string(100000, '0') + "8/").value().port(), "8");
    EXPECT_FALSE(WhatwgURL::parse("https://0x" + std::string(100000, 'f') + "/"));
    EXPECT_FALSE(WhatwgURL::parse("https://1." + std::string(100000, '9') + "/"));
    EXPECT_EQ(WhatwgURL::parse("https://0x" + std::string(100000, '0') + "1/").value().hostname(), "0.0.0.1");

    const std::string ats = "https://" + std::string(100000, '@') + "h/";
    const auto url = WhatwgURL::parse(ats);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->username().size(), 3u * 99999u);

    const std::string longHost(1 << 20, 'a');
    EXPECT_EQ(WhatwgURL::parse("https://" + longHost + "/").value().hostname(), longHost);
    std::string longUnicodeHost;
    for (int i = 0; i < 20000; ++i) longUnicodeHost += "\xC3\xA9.";
    const auto unicode = WhatwgURL::parse("https://" + longUnicodeHost + "/");
    ASSERT_TRUE(unicode);
    EXPECT_EQ(unicode->hostname().substr(0, 14), "xn--9ca.xn--9c");
}

}  // namespace
