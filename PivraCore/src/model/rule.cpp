#include <pivra/model/rule.hpp>

#include <pivra/platform/text.hpp>

#include <algorithm>
#include <numeric>

namespace pivra {

namespace {

bool optionalTextsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::equal(*a, *b);
}

bool textListsEqual(const std::optional<std::vector<std::string>>& a,
                    const std::optional<std::vector<std::string>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                      [](const std::string& x, const std::string& y) { return text::equal(x, y); });
}

}  // namespace

bool operator==(const RuleSourceApp& a, const RuleSourceApp& b) {
    return text::equal(a.bundleId, b.bundleId) && optionalTextsEqual(a.name, b.name);
}

bool operator==(const Rule& a, const Rule& b) {
    return a.id == b.id && text::equal(a.name, b.name) && a.enabled == b.enabled && a.matchType == b.matchType &&
           text::equal(a.pattern, b.pattern) && a.urlNormalization == b.urlNormalization &&
           text::equal(a.targetBundleId, b.targetBundleId) && text::equal(a.targetAppName, b.targetAppName) &&
           a.targetBrowserEntryId == b.targetBrowserEntryId && a.isBuiltIn == b.isBuiltIn &&
           a.priority == b.priority && a.stripUTMParams == b.stripUTMParams && a.rewriteRules == b.rewriteRules &&
           a.sourceApps == b.sourceApps && textListsEqual(a.machineScopeIdentifiers, b.machineScopeIdentifiers) &&
           detail::textMapsEqual(a.machineScopeNames, b.machineScopeNames) &&
           a.machineScopeModifiedAt == b.machineScopeModifiedAt && a.lastModifiedAt == b.lastModifiedAt &&
           optionalTextsEqual(a.firefoxContainer, b.firefoxContainer) &&
           optionalTextsEqual(a.targetDisplayUUID, b.targetDisplayUUID) &&
           a.targetDisplayIndex == b.targetDisplayIndex && detail::textMapsEqual(a.metadata, b.metadata) &&
           optionalTextsEqual(a.ruleProfileId, b.ruleProfileId) &&
           a.ruleOpenInPrivateWindow == b.ruleOpenInPrivateWindow &&
           optionalTextsEqual(a.ruleCustomLaunchArgs, b.ruleCustomLaunchArgs) &&
           a.ruleOpenAsNewInstance == b.ruleOpenAsNewInstance;
}

std::vector<Rule> RuleOrdering::sorted(const std::vector<Rule>& rules) {
    // Sorting positions rather than rules keeps the comparison on (priority, position),
    // a strict total order, and copies each rule once.
    std::vector<std::size_t> order(rules.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (rules[a].priority != rules[b].priority) return rules[a].priority < rules[b].priority;
        return a < b;
    });
    std::vector<Rule> out;
    out.reserve(rules.size());
    for (std::size_t i : order) out.push_back(rules[i]);
    return out;
}

std::vector<Rule> RuleOrdering::enabled(const std::vector<Rule>& rules) {
    std::vector<Rule> out = sorted(rules);
    std::erase_if(out, [](const Rule& rule) { return !rule.enabled; });
    return out;
}

namespace json {

Result<RuleSourceApp> Codec<RuleSourceApp>::decode(const Value& v) {
    ObjectReader in(v);
    RuleSourceApp app;
    in.required("bundleId", app.bundleId);
    in.optional("name", app.name);
    return in.finish(std::move(app));
}

Value Codec<RuleSourceApp>::encode(const RuleSourceApp& app) {
    ObjectWriter out;
    out.field("bundleId", app.bundleId).optional("name", app.name);
    return out.take();
}

Result<Rule> Codec<Rule>::decode(const Value& v) {
    ObjectReader in(v);
    Rule r;
    in.required("id", r.id);
    in.ifPresent("name", r.name);
    in.ifPresent("enabled", r.enabled);
    in.ifPresent("matchType", r.matchType);
    in.ifPresent("pattern", r.pattern);
    in.ifPresent("urlNormalization", r.urlNormalization);
    in.ifPresent("targetBundleId", r.targetBundleId);
    in.ifPresent("targetAppName", r.targetAppName);
    in.optional("targetBrowserEntryId", r.targetBrowserEntryId);
    in.ifPresent("isBuiltIn", r.isBuiltIn);
    in.ifPresent("priority", r.priority);
    in.ifPresent("stripUTMParams", r.stripUTMParams);
    in.ifPresent("rewriteRules", r.rewriteRules);
    if (in.has("sourceApps")) {
        in.ifPresent("sourceApps", r.sourceApps);
    } else {
        // Rules written before several source apps existed name at most one.
        std::optional<std::string> legacyBundleId;
        std::optional<std::string> legacyName;
        in.optional("sourceAppBundleId", legacyBundleId);
        in.optional("sourceAppName", legacyName);
        if (legacyBundleId) r.sourceApps.push_back(RuleSourceApp{std::move(*legacyBundleId), std::move(legacyName)});
    }
    in.optional("machineScopeIdentifiers", r.machineScopeIdentifiers);
    in.optional("machineScopeNames", r.machineScopeNames);
    in.optional("machineScopeModifiedAt", r.machineScopeModifiedAt);
    in.optional("lastModifiedAt", r.lastModifiedAt);
    in.optional("firefoxContainer", r.firefoxContainer);
    in.optional("targetDisplayUUID", r.targetDisplayUUID);
    in.optional("targetDisplayIndex", r.targetDisplayIndex);
    in.optional("metadata", r.metadata);
    in.optional("ruleProfileId", r.ruleProfileId);
    in.optional("ruleOpenInPrivateWindow", r.ruleOpenInPrivateWindow);
    in.optional("ruleCustomLaunchArgs", r.ruleCustomLaunchArgs);
    in.optional("ruleOpenAsNewInstance", r.ruleOpenAsNewInstance);
    return in.finish(std::move(r));
}

Value Codec<Rule>::encode(const Rule& r) {
    ObjectWriter out;
    out.field("id", r.id)
        .field("name", r.name)
        .field("enabled", r.enabled)
        .field("matchType", r.matchType)
        .field("pattern", r.pattern)
        .field("urlNormalization", r.urlNormalization)
        .field("targetBundleId", r.targetBundleId)
        .field("targetAppName", r.targetAppName)
        .optional("targetBrowserEntryId", r.targetBrowserEntryId)
        .field("isBuiltIn", r.isBuiltIn)
        .field("priority", r.priority)
        .field("stripUTMParams", r.stripUTMParams)
        .field("rewriteRules", r.rewriteRules)
        .field("sourceApps", r.sourceApps)
        .optional("machineScopeIdentifiers", r.machineScopeIdentifiers)
        .optional("machineScopeNames", r.machineScopeNames)
        .optional("machineScopeModifiedAt", r.machineScopeModifiedAt)
        .optional("lastModifiedAt", r.lastModifiedAt)
        .optional("firefoxContainer", r.firefoxContainer)
        .optional("targetDisplayUUID", r.targetDisplayUUID)
        .optional("targetDisplayIndex", r.targetDisplayIndex)
        .optional("metadata", r.metadata)
        .optional("ruleProfileId", r.ruleProfileId)
        .optional("ruleOpenInPrivateWindow", r.ruleOpenInPrivateWindow)
        .optional("ruleCustomLaunchArgs", r.ruleCustomLaunchArgs)
        .optional("ruleOpenAsNewInstance", r.ruleOpenAsNewInstance);
    if (r.sourceApps.size() == 1) {
        out.field("sourceAppBundleId", r.sourceApps.front().bundleId)
            .optional("sourceAppName", r.sourceApps.front().name);
    } else if (r.sourceApps.size() > 1) {
        out.field("sourceAppBundleId", RuleSourceApp::legacyMultiAppGuard.bundleId);
    }
    return out.take();
}

}  // namespace json
}  // namespace pivra
