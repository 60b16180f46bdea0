#pragma once
// The user's routing rules: how a rule tests a link (match type and pattern), which
// application opens what it catches, the optional source-application and machine filters,
// the cleaning of a caught link (UTM stripping, rewrites, normalisation) and the rule's
// own launch options for its target.

#include <pivra/model/rewrite_rule.hpp>
#include <pivra/platform/date.hpp>
#include <pivra/platform/json.hpp>
#include <pivra/platform/raw_enum.hpp>
#include <pivra/platform/uuid.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

// What a rule's pattern is tested against (see RuleMatcher).
enum class MatchType { all, domain, domainSuffix, urlPrefix, hostPathPrefix, urlContains, regex };

template <>
struct RawEnumTraits<MatchType> {
    static constexpr std::array<std::string_view, 7> rawValues{
        "all", "domain", "domainSuffix", "urlPrefix", "hostPathPrefix", "urlContains", "regex"};
    static constexpr std::array<std::string_view, 7> displayNames{
        "All URLs", "Host (exact)", "Host suffix", "Full URL prefix", "Host + path prefix", "URL contains", "Regex"};
    static constexpr bool identifiedByRawValue = true;
};

// One application that a rule's source filter admits.
struct RuleSourceApp {
    // Bundle identifier (or source sentinel) that a request's source must equal.
    std::string bundleId{};
    // Shown for it; plays no part in matching.
    std::optional<std::string> name{};

    const std::string& id() const noexcept { return bundleId; }
    // The name when there is one (also an empty one), else the bundle identifier.
    const std::string& displayName() const noexcept { return name ? *name : bundleId; }

    // Written as the legacy single source key of a rule with two or more source apps, so
    // that a reader that only knows that key does not take the rule for one without a
    // source filter.
    static const RuleSourceApp legacyMultiAppGuard;

    friend bool operator==(const RuleSourceApp& a, const RuleSourceApp& b);
};

inline const RuleSourceApp RuleSourceApp::legacyMultiAppGuard{"com.pivra.source.requires-multiple-source-apps",
                                                              std::nullopt};

struct Rule {
    UUID id{};  // the rule's identity; treat it as fixed once the rule exists
    std::string name{};
    bool enabled = true;
    MatchType matchType = MatchType::domain;
    std::string pattern{};
    URLNormalizationMode urlNormalization = URLNormalizationMode::none;
    std::string targetBundleId{};
    std::string targetAppName{};
    std::optional<UUID> targetBrowserEntryId{};
    bool isBuiltIn = false;
    std::int64_t priority = 100;  // evaluation order, lower first
    bool stripUTMParams = false;
    std::vector<URLRewriteRule> rewriteRules{};
    std::vector<RuleSourceApp> sourceApps{};  // empty admits every source
    std::optional<std::vector<std::string>> machineScopeIdentifiers{};
    std::optional<TextMap> machineScopeNames{};
    std::optional<Date> machineScopeModifiedAt{};
    std::optional<Date> lastModifiedAt{};
    std::optional<std::string> firefoxContainer{};
    std::optional<std::string> targetDisplayUUID{};
    std::optional<std::int64_t> targetDisplayIndex{};
    std::optional<TextMap> metadata{};
    std::optional<std::string> ruleProfileId{};
    std::optional<bool> ruleOpenInPrivateWindow{};
    std::optional<std::string> ruleCustomLaunchArgs{};
    std::optional<bool> ruleOpenAsNewInstance{};

    // All 26 fields; texts compare under canonical equivalence, maps as sets of pairs.
    friend bool operator==(const Rule& a, const Rule& b);
};

// Evaluation order of rules.
struct RuleOrdering {
    // Ascending priority (signed, so negative first); equal priorities keep their input
    // order.
    static std::vector<Rule> sorted(const std::vector<Rule>& rules);
    // sorted(), keeping only the enabled rules.
    static std::vector<Rule> enabled(const std::vector<Rule>& rules);
};

namespace json {

// {"bundleId": text (required), "name": text (optional)}.
template <>
struct Codec<RuleSourceApp> {
    static Result<RuleSourceApp> decode(const Value& v);
    static Value encode(const RuleSourceApp& app);
};

// Only "id" is required. When "sourceApps" is absent or null the source list comes from
// the older single-source keys "sourceAppBundleId" and "sourceAppName". Those keys are
// still written beside "sourceApps" for readers that know nothing else: the one source
// app, or the guard value when there are several.
template <>
struct Codec<Rule> {
    static Result<Rule> decode(const Value& v);
    static Value encode(const Rule& rule);
};

}  // namespace json
}  // namespace pivra
