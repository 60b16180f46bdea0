// Links found in plain text: scheme links, "www." links and bare e-mail addresses.
#include <pivra/platform/link_detector.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using pivra::LinkDetector;

std::optional<std::string> firstLink(std::string_view text) {
    auto m = LinkDetector::firstMatch(text);
    if (!m) return std::nullopt;
    return m->url.absoluteString();
}

TEST(LinkDetector, FindsTheFirstLinkInTextOrder) {
    struct Case {
        const char* text;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"https://example.com/a", "https://example.com/a"},
        {"Read https://one.example/a and http://two.example/b.", "https://one.example/a"},
        {"Mail me@example.org or see https://example.com", "mailto:me@example.org"},
        {"See https://example.com, then reply to me@example.org", "https://example.com"},
        {"Try www.example.com/path?q=1 today", "http://www.example.com/path?q=1"},
        {"Scheme case stays: HTTPS://Example.com/X", "HTTPS://Example.com/X"},
        {"call tel:+15551234 now", "tel:+15551234"},
        {"write to mailto:a.b+tag@example.co.uk.", "mailto:a.b+tag@example.co.uk"},
        {"ftp://files.example.com/pub/x.tar.gz", "ftp://files.example.com/pub/x.tar.gz"},
        {"file:///Users/me/report.pdf", "file:///Users/me/report.pdf"},
        // Sentence punctuation and enclosing brackets and quotes stay outside.
        {"(see https://example.com/a)", "https://example.com/a"},
        {"https://en.example.org/wiki/Foo_(bar)), yes", "https://en.example.org/wiki/Foo_(bar)"},
        {"\"https://example.com/q\"", "https://example.com/q"},
        {"<https://example.com/angle>", "https://example.com/angle"},
        {"link: https://example.com/end?!", "https://example.com/end"},
        {"\u201Chttps://example.com/curly\u201D", "https://example.com/curly"},
        {"https://example.com/\u00A0after a no-break space", "https://example.com/"},
        // Non-ASCII stays in the link, encoded by the URL.
        {"https://example.com/caf\u00e9 ok", "https://example.com/caf%C3%A9"},
        // Not links.
        {"no links here", std::nullopt},
        {"Note: meet at 10:30", std::nullopt},
        {"https:// nothing after", std::nullopt},
        {"a@b, x@localhost, y@example.c, @example.com", std::nullopt},
        {"awww.example.com", std::nullopt},
        {"", std::nullopt},
        // A candidate that forms no URL (bad port) gives way to a later link.
        {"http://host:99999/ then https://ok.example/", "https://ok.example/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firstLink(c.text), c.link) << c.text;
    }
}

TEST(LinkDetector, ReportsWhereTheLinkStandsInTheText) {
    const std::string text = "x \u00e9 (www.example.com).";
    auto m = LinkDetector::firstMatch(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(text.substr(m->offset, m->length), "www.example.com");
    EXPECT_EQ(m->url.absoluteString(), "http://www.example.com");
}

TEST(LinkDetector, FindsALinkAfterALongRunOfBrokenCandidates) {
    // Every piece starts a candidate that forms no URL; rescanning each one to the end of
    // the run would make this text take minutes.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "http://h:x/a@b@";
    text += " https://end.example/";
    EXPECT_EQ(firstLink(text), "https://end.example/");
}

TEST(LinkDetector, DropsEachUnbalancedClosingBracketOfALongRun) {
    struct Case {
        std::string text;
        std::string link;
    };
    const Case cases[] = {
        {"https://a.example/x" + std::string(120000, ')'), "https://a.example/x"},
        {"https://a.example/(x" + std::string(120000, ')'), "https://a.example/(x)"},
        {"https://a.example/[x]{y" + std::string(60000, '}') + std::string(60000, '.'), "https://a.example/[x]{y}"},
        {"https://a.example/(x)" + std::string(60000, ')') + "]", "https://a.example/(x)"},
    };
    for (const auto& c : cases) {
        const auto m = LinkDetector::firstMatch(c.text);
        ASSERT_TRUE(m) << c.link;
        EXPECT_EQ(c.text.substr(m->offset, m->length), c.link);
    }
}

TEST(LinkDetector, SurvivesIllFormedUTF8) {
    EXPECT_EQ(firstLink("\xFF\xFEhttps://example.com/\xC3(rest"), "https://example.com/");
    EXPECT_EQ(firstLink("\xE2\x82"), std::nullopt);
}

}  // namespace
