// The configuration snapshot and the equality of route decisions.

#include "support/routing_fixtures.hpp"

#include <pivra/routing/route_decision.hpp>

#include <gtest/gtest.h>

namespace pivra {
namespace {

using namespace fixtures;

TEST(RoutingConfiguration, ShortlinkHostsAreCanonicalised) {
    ConfigSpec spec;
    spec.shortlinkResolutionHosts = {"Bit.LY", " bit.ly..", "bit.ly", "t.co", "bad host", "user@x.com", ""};
    EXPECT_EQ(spec.build().shortlinkResolutionHosts(), (std::set<std::string>{"bit.ly", "t.co"}));

    spec.shortlinkResolutionHosts.clear();
    EXPECT_TRUE(spec.build().shortlinkResolutionHosts().empty());  // no defaults filled in here
}

TEST(RoutingConfiguration, OtherFieldsAreStoredAsGiven) {
    ConfigSpec spec;
    spec.utmStripParameters = {"UTM_Source", "fbclid"};
    spec.learnedDomainPreferences = {{"Example.COM", "lower-case-text"}};
    spec.currentMachineIdentifier = " machine ";
    spec.activationMode = ActivationMode::smartFallback;
    spec.shortlinkResolutionMode = ShortlinkResolutionMode::exactHostHTTPS;
    const auto configuration = spec.build();
    EXPECT_EQ(configuration.utmStripParameters(), spec.utmStripParameters);
    EXPECT_EQ(configuration.learnedDomainPreferences(), spec.learnedDomainPreferences);
    EXPECT_EQ(configuration.currentMachineIdentifier(), " machine ");
    EXPECT_EQ(configuration.activationMode(), ActivationMode::smartFallback);
    EXPECT_EQ(configuration.shortlinkResolutionMode(), ShortlinkResolutionMode::exactHostHTTPS);
}

TEST(RouteDecision, Equality) {
    const URL link = url("https://example.com/");
    const auto a = entry("org.a", "A", "A0000000-0000-4000-8000-000000000001");
    const auto b = entry("org.b", "B", "A0000000-0000-4000-8000-000000000002");
    auto matched = rule(MatchType::all, "", "org.a");
    auto touched = matched;
    touched.lastModifiedAt = Date{1};

    EXPECT_FALSE(RouteDecision(OpenSystemDefault{link}) == RouteDecision(OpenSystemMailHandler{link}));
    EXPECT_TRUE(RouteDecision(OpenSystemPhoneHandler{link}) == RouteDecision(OpenSystemPhoneHandler{link}));

    EXPECT_FALSE(RouteDecision(OpenDirect{a, link, false, "r", matched}) ==
                 RouteDecision(OpenDirect{a, link, false, "r", touched}));
    EXPECT_TRUE(RouteDecision(OpenDirect{a, link, false, "r", std::nullopt}) ==
                RouteDecision(OpenDirect{a, link, false, "r", std::nullopt}));
    EXPECT_FALSE(RouteDecision(OpenDirect{a, link, false, "r", std::nullopt}) ==
                 RouteDecision(OpenDirect{a, link, true, "r", std::nullopt}));

    const auto pickerOf = [&](std::vector<BrowserEntry> entries, std::optional<std::string> reason) {
        return RouteDecision(ShowPicker{std::move(entries), 0, link, false, std::move(reason), std::nullopt, false});
    };
    EXPECT_FALSE(pickerOf({a, b}, std::nullopt) == pickerOf({b, a}, std::nullopt));
    EXPECT_FALSE(pickerOf({a, b}, std::nullopt) == pickerOf({a, b}, "Shift held: skipped rules and rewrites"));
    EXPECT_TRUE(pickerOf({a, b}, "x") == pickerOf({a, b}, "x"));
}

}  // namespace
}  // namespace pivra
