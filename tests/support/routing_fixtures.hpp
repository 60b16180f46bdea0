#pragma once
// Small builders for routing tests: entries, rules, rewrite rules, configurations and
// requests with the defaults a test does not care about.

#include <pivra/model/browser_entry.hpp>
#include <pivra/model/link_request.hpp>
#include <pivra/model/rewrite_rule.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/platform/date.hpp>
#include <pivra/platform/url.hpp>
#include <pivra/platform/uuid.hpp>
#include <pivra/routing/routing_configuration.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::fixtures {

inline URL url(std::string_view text) {
    auto parsed = URL::make(text);
    if (!parsed) throw std::invalid_argument("test URL does not parse: " + std::string(text));
    return *parsed;
}

inline UUID uuid(std::string_view text) {
    auto parsed = UUID::fromString(text);
    if (!parsed) throw std::invalid_argument("test UUID does not parse: " + std::string(text));
    return *parsed;
}

inline BrowserEntry entry(std::string bundleIdentifier, std::string displayName, std::string_view id) {
    BrowserEntry e;
    e.id = uuid(id);
    e.bundleIdentifier = std::move(bundleIdentifier);
    e.displayName = std::move(displayName);
    return e;
}

inline URLRewriteRule rewrite(std::string matchPattern, std::string replacement, bool isRegex = false) {
    URLRewriteRule r;
    r.id = UUID::random();
    r.name = matchPattern + " -> " + replacement;
    r.enabled = true;
    r.matchPattern = std::move(matchPattern);
    r.replacement = std::move(replacement);
    r.isRegex = isRegex;
    r.scope = RewriteScopeGlobal{};
    return r;
}

inline Rule rule(MatchType matchType, std::string pattern, std::string targetBundleId, std::string name = "rule") {
    Rule r;
    r.id = UUID::random();
    r.name = std::move(name);
    r.matchType = matchType;
    r.pattern = std::move(pattern);
    r.targetBundleId = std::move(targetBundleId);
    r.targetAppName = "Target App";
    return r;
}

// Every field of a configuration, with the values of a plain set-up.
struct ConfigSpec {
    std::vector<BrowserEntry> browsers;
    std::vector<BrowserEntry> emailClients;
    std::vector<BrowserEntry> phoneClients;
    std::vector<Rule> rules;
    std::vector<URLRewriteRule> globalRewriteRules;
    std::set<std::string> utmStripParameters{"utm_source", "utm_medium"};
    bool globalUTMStrippingEnabled = false;
    ActivationMode activationMode = ActivationMode::always;
    DefaultSelectionBehavior defaultSelectionBehavior = DefaultSelectionBehavior::alwaysFirst;
    bool isEnabled = true;
    std::map<std::string, std::string> learnedDomainPreferences;
    std::optional<UUID> lastUsedBrowserId;
    std::optional<UUID> lastUsedEmailClientId;
    std::optional<UUID> lastUsedPhoneClientId;
    bool shortlinkResolutionEnabled = false;
    std::set<std::string> shortlinkResolutionHosts;
    ShortlinkResolutionMode shortlinkResolutionMode = ShortlinkResolutionMode::exactHostHTTPAndHTTPS;
    std::optional<std::string> currentMachineIdentifier;

    RoutingConfiguration build() const {
        return RoutingConfiguration(browsers, emailClients, phoneClients, rules, globalRewriteRules, utmStripParameters,
                                    globalUTMStrippingEnabled, activationMode, defaultSelectionBehavior, isEnabled,
                                    learnedDomainPreferences, lastUsedBrowserId, lastUsedEmailClientId,
                                    lastUsedPhoneClientId, shortlinkResolutionEnabled, shortlinkResolutionHosts,
                                    shortlinkResolutionMode, currentMachineIdentifier);
    }
};

// The fields of a request that the decision reads, set one by one:
// RequestSpec(link).withFlags(...).forcing("org.browser").picking().privately().
struct RequestSpec {
    explicit RequestSpec(std::string_view link) : url(link) {}
    RequestSpec from(std::string source) const {
        auto r = *this;
        r.sourceAppBundleId = std::move(source);
        return r;
    }
    RequestSpec withFlags(std::uint64_t flags) const {
        auto r = *this;
        r.modifierFlags = flags;
        return r;
    }
    RequestSpec forcing(std::string bundleId) const {
        auto r = *this;
        r.forcedBrowserBundleId = std::move(bundleId);
        return r;
    }
    RequestSpec picking() const {
        auto r = *this;
        r.forcePicker = true;
        return r;
    }
    RequestSpec privately() const {
        auto r = *this;
        r.forcePrivateWindow = true;
        return r;
    }

    std::string url;
    std::optional<std::string> sourceAppBundleId;
    std::uint64_t modifierFlags = 0;
    std::optional<std::string> forcedBrowserBundleId;
    bool forcePicker = false;
    bool forcePrivateWindow = false;

    IncomingLinkRequest build() const {
        return IncomingLinkRequest(fixtures::url(url), sourceAppBundleId, IngressOrigin::defaultHandler, modifierFlags,
                                   Date{0}, {}, forcedBrowserBundleId, forcePicker, forcePrivateWindow);
    }
};

}  // namespace pivra::fixtures
