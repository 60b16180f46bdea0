#include <pivra/routing/command.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pivra;

namespace {

URL url(std::string_view text) {
    auto u = URL::make(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : *URL::make("invalid:");
}

std::string built(std::string_view target, std::optional<std::string_view> source,
                  std::optional<std::string_view> browser = std::nullopt, bool pick = false,
                  bool privateWindow = false, std::optional<std::string_view> container = std::nullopt) {
    const auto u = PivraCommand::buildRoute(url(target), source, browser, pick, privateWindow, container);
    return u ? u->absoluteString() : "<none>";
}

// The request of a route command, or null (also for a settings command).
std::optional<IncomingLinkRequest> routed(std::string_view command) {
    const auto parsed = PivraCommand::parse(url(command));
    if (!parsed) return std::nullopt;
    if (const auto* route = std::get_if<PivraCommand::Route>(&*parsed)) return route->request;
    return std::nullopt;
}

bool isSettings(std::string_view command) {
    const auto parsed = PivraCommand::parse(url(command));
    return parsed && std::holds_alternative<PivraCommand::OpenSettings>(*parsed);
}

}  // namespace

TEST(PivraCommand, BuildsTheRouteURL) {
    struct Case {
        std::string got, want;
    };
    const std::vector<Case> cases = {
        {built("tel:+123", SourceAppSentinel::shareExtension),
         "pivra://route?url=tel:%252B123&source=com.pivra.source.share-extension"},
        {built("https://e.com/?q=a+b&c=d#f", std::nullopt),
         "pivra://route?url=https://e.com/?q%3Da%252Bb%26c%3Dd%23f"},
        {built("https://e.com/", "com.x", std::nullopt, true, true, "Work"),
         "pivra://route?url=https://e.com/&source=com.x&pick=1&private=1&container=Work"},
        {built("https://e.com/", std::nullopt, "", false, false, ""),
         "pivra://route?url=https://e.com/&browser="},
        {built("https://e.com/", "", std::nullopt), "pivra://route?url=https://e.com/&source="},
        {built("ftp://x/a%20b", "caf\xC3\xA9 & co"), "pivra://route?url=ftp://x/a%2520b&source=caf%C3%A9%20%26%20co"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PivraCommand, WrittenCommandsReadBack) {
    const auto phone = PivraCommand::buildRoute(url("tel:+123"), SourceAppSentinel::shareExtension,
                                                std::nullopt, false, false, std::nullopt);
    ASSERT_TRUE(phone);
    const auto before = Date::now();
    const auto request = routed(phone->absoluteString());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url().absoluteString(), "tel:+123");
    EXPECT_EQ(request->sourceAppBundleId(), "com.pivra.source.share-extension");
    EXPECT_EQ(request->origin(), IngressOrigin::urlScheme);
    EXPECT_EQ(request->modifierFlags(), 0U);
    EXPECT_GE(request->receivedAt(), before);
    EXPECT_EQ(request->forcedBrowserBundleId(), std::nullopt);
    EXPECT_FALSE(request->forcePicker());
    EXPECT_FALSE(request->forcePrivateWindow());
    EXPECT_TRUE(request->metadata().empty());

    // A "+" of a web or mail link comes back written "%2B".
    struct Case {
        std::string target, back;
    };
    const std::vector<Case> cases = {
        {"https://e.com/s?q=a+b", "https://e.com/s?q=a%2Bb"},
        {"mailto:me+tag@e.com", "mailto:me%2Btag@e.com"},
        {"https://e.com/caf%C3%A9?x=%26#top", "https://e.com/caf%C3%A9?x=%26#top"},
    };
    for (const auto& c : cases) {
        const auto command = PivraCommand::buildRoute(url(c.target), SourceAppSentinel::safariExtension,
                                                      "org.browser", true, true, "Personal");
        ASSERT_TRUE(command) << c.target;
        const auto r = routed(command->absoluteString());
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->url().absoluteString(), c.back);
        EXPECT_EQ(r->sourceAppBundleId(), "com.pivra.source.safari-extension");
        EXPECT_EQ(r->forcedBrowserBundleId(), "org.browser");
        EXPECT_TRUE(r->forcePicker());
        EXPECT_TRUE(r->forcePrivateWindow());
        EXPECT_EQ(r->metadata().at("container"), "Personal");
    }
}

TEST(PivraCommand, ReadsTargets) {
    struct Case {
        std::string command;
        std::optional<std::string> target;  // none: no command
    };
    const std::vector<Case> cases = {
        {"pivra://route?url=TEL:%252b4930%252B1", "TEL:+4930+1"},
        {"PIVRA://OPEN?url=https://e.com/x", "https://e.com/x"},
        {"pivra://route/ignored:99?url=http://e.com&url=https://other#frag", "http://e.com"},
        {"pivra://route?url=https://e.com/?a%3D1%26b%3D2", "https://e.com/?a=1&b=2"},
        {"pivra://route", std::nullopt},
        {"pivra://route?", std::nullopt},
        {"pivra://route?source=com.pivra.source.cli", std::nullopt},
        {"pivra://route?url", std::nullopt},
        {"pivra://route?url&url=https://e.com", std::nullopt},
        {"pivra://route?URL=https://e.com", std::nullopt},
        {"pivra://route?url=", std::nullopt},
        {"pivra://route?url=file:///etc/passwd", std::nullopt},
        {"pivra://route?url=ftp://e.com", std::nullopt},
        {"pivra://route?url=data:text/plain,x", std::nullopt},
        {"pivra://route?url=pivra://route?url=https://e.com", std::nullopt},
        {"pivra://route?url=e.com/no-scheme", std::nullopt},
        {"pivra://route?url=http://h:99999/", std::nullopt},
        {"pivra://elsewhere?url=https://e.com", std::nullopt},
        {"pivra:route?url=https://e.com", std::nullopt},
        {"other://route?url=https://e.com", std::nullopt},
        {"//route?url=https://e.com", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = routed(c.command);
        if (c.target) {
            ASSERT_TRUE(r) << c.command;
            EXPECT_EQ(r->url().absoluteString(), *c.target) << c.command;
        } else {
            EXPECT_FALSE(r) << c.command;
        }
    }
}

TEST(PivraCommand, SettingsCommand) {
    EXPECT_TRUE(isSettings("pivra://settings"));
    EXPECT_TRUE(isSettings("Pivra://SETTINGS/x?url=https://e.com#y"));
    EXPECT_FALSE(isSettings("pivra:settings"));
    EXPECT_FALSE(PivraCommand::parse(url("pivra:settings")));
    EXPECT_FALSE(isSettings("pivra://route?url=https://e.com"));
}

TEST(PivraCommand, OptionalItemsFallBack) {
    const std::string base = "pivra://route?url=https://e.com";
    struct Case {
        std::string items;
        std::string source;
        std::optional<std::string> browser;
        bool pick, privateWindow;
        std::optional<std::string> container;
    };
    const std::string fallback(SourceAppSentinel::urlScheme);
    const std::vector<Case> cases = {
        {"", fallback, std::nullopt, false, false, std::nullopt},
        {"&source=com.pivra.source.cli", "com.pivra.source.cli", std::nullopt, false, false, std::nullopt},
        {"&source=com.other.app", fallback, std::nullopt, false, false, std::nullopt},
        {"&source=COM.PIVRA.SOURCE.CLI", fallback, std::nullopt, false, false, std::nullopt},
        {"&source=", fallback, std::nullopt, false, false, std::nullopt},
        {"&source&source=com.pivra.source.cli", fallback, std::nullopt, false, false, std::nullopt},
        {"&pick=1&pick=0&private=1&private=0", fallback, std::nullopt, true, true, std::nullopt},
        {"&pick=0&pick=1&private=0&private=1", fallback, std::nullopt, false, false, std::nullopt},
        {"&pick=true&private=01", fallback, std::nullopt, false, false, std::nullopt},
        {"&pick&private", fallback, std::nullopt, false, false, std::nullopt},
        {"&browser=", fallback, "", false, false, std::nullopt},
        {"&browser", fallback, std::nullopt, false, false, std::nullopt},
        {"&browser=com.a&browser=com.b", fallback, "com.a", false, false, std::nullopt},
        {"&container=", fallback, std::nullopt, false, false, std::nullopt},
        {"&container=Personal", fallback, std::nullopt, false, false, "Personal"},
        {"&container=&container=Work", fallback, std::nullopt, false, false, std::nullopt},
        {"&other=1&Pick=1", fallback, std::nullopt, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = routed(base + c.items);
        ASSERT_TRUE(r) << c.items;
        EXPECT_EQ(r->sourceAppBundleId(), c.source) << c.items;
        EXPECT_EQ(r->forcedBrowserBundleId(), c.browser) << c.items;
        EXPECT_EQ(r->forcePicker(), c.pick) << c.items;
        EXPECT_EQ(r->forcePrivateWindow(), c.privateWindow) << c.items;
        if (c.container) {
            EXPECT_EQ(r->metadata(), (std::map<std::string, std::string>{{"container", *c.container}})) << c.items;
        } else {
            EXPECT_TRUE(r->metadata().empty()) << c.items;
        }
    }
}
