// Web links of the chat service become deep links for its desktop clients only.
#include <pivra/links/deep_link_translator.hpp>

#include <gtest/gtest.h>

namespace {

using pivra::DeepLinkTranslator;
using pivra::URL;

URL url(const char* text) {
    auto u = URL::make(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : *URL::make("about:blank");
}

struct Case {
    const char* link;
    const char* target;
    const char* expected;  // nullptr: the link comes back unchanged
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.link << " for " << c.target; }

class Translation : public ::testing::TestWithParam<Case> {};

TEST_P(Translation, GivesTheDeepLinkOrTheLinkUnchanged) {
    const Case& c = GetParam();
    const URL link = url(c.link);
    const URL result = DeepLinkTranslator::translate(link, c.target);
    const URL expected = c.expected ? url(c.expected) : link;
    EXPECT_EQ(result.absoluteString(), expected.absoluteString());
    EXPECT_EQ(DeepLinkTranslator::translates(link, c.target), c.expected != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    DeepLinks, Translation,
    ::testing::Values(
        Case{"https://discord.com/channels/1/2?x=1#m", "com.hnc.Discord", "discord://-/channels/1/2?x=1#m"},
        // Scheme and host are compared lower-cased.
        Case{"HTTPS://DISCORD.COM/channels/1/2", "com.hnc.Discord", "discord://-/channels/1/2"},
        Case{"http://ptb.discord.com/channels/@me", "com.hnc.DiscordPTB", "discord://-/channels/@me"},
        Case{"https://canary.discord.com/app", "com.hnc.DiscordCanary", "discord://-/app"},
        Case{"https://www.discordapp.com/channels/9", "com.hnc.Discord", "discord://-/channels/9"},
        Case{"https://discordapp.com/channels/9", "com.hnc.DiscordPTB", "discord://-/channels/9"},
        // No path: the root, with query and fragment kept.
        Case{"https://discord.com?x=1#f", "com.hnc.Discord", "discord://-/?x=1#f"},
        Case{"https://www.discord.com", "com.hnc.Discord", "discord://-/"},
        // Port, user and password are dropped.
        Case{"https://user:secret@discord.com:8443/channels/1", "com.hnc.Discord", "discord://-/channels/1"},
        // The path, query and fragment keep their escapes as written.
        Case{"https://discord.com/a%2Fb/%41?q=%26#%23", "com.hnc.Discord", "discord://-/a%2Fb/%41?q=%26#%23"},
        Case{"https://discord.gg/abc?x=1", "com.hnc.Discord", "discord://-/invite/abc?x=1"},
        Case{"https://WWW.Discord.GG/abc", "com.hnc.DiscordCanary", "discord://-/invite/abc"},
        // Invite links without a code.
        Case{"https://discord.gg/", "com.hnc.Discord", nullptr},
        Case{"https://discord.gg", "com.hnc.Discord", nullptr},
        // Other targets, compared case-sensitively.
        Case{"https://discord.com/channels/1", "com.hnc.discord", nullptr},
        Case{"https://discord.com/channels/1", "org.mozilla.firefox", nullptr},
        Case{"https://discord.com/channels/1", "", nullptr},
        // Other schemes and hosts.
        Case{"discord://-/channels/1", "com.hnc.Discord", nullptr},
        Case{"mailto:someone@discord.com", "com.hnc.Discord", nullptr},
        Case{"ftp://discord.com/x", "com.hnc.Discord", nullptr},
        Case{"https://discord.com.example.net/channels/1", "com.hnc.Discord", nullptr},
        Case{"https://example.com/channels/1", "com.hnc.Discord", nullptr},
        Case{"https://cdn.discordapp.com/attachments/1", "com.hnc.Discord", nullptr},
        Case{"/channels/1", "com.hnc.Discord", nullptr}));

TEST(DeepLinkTranslator, DeepLinkIgnoresTheSchemeOfTheWebLink) {
    // The scheme test belongs to translate; the deep link itself only looks at the host.
    auto deep = DeepLinkTranslator::discordDeepLink(url("ftp://discord.gg/xyz"));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->absoluteString(), "discord://-/invite/xyz");
    EXPECT_FALSE(DeepLinkTranslator::discordDeepLink(url("mailto:a@discord.com")));
}

}  // namespace
