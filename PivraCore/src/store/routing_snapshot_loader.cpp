#include <pivra/store/routing_snapshot_loader.hpp>

#include <pivra/model/browser_entry.hpp>
#include <pivra/model/rewrite_rule.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/model/settings.hpp>
#include <pivra/platform/json.hpp>
#include <pivra/platform/text.hpp>
#include <pivra/shortlink/shortlink_resolver.hpp>

#include <variant>
#include <vector>

namespace pivra {
namespace {

using Keys = SharedRoutingStore::Keys;

std::string_view asText(const PropertyList::Data& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A stored JSON list, decoded as a whole: missing data or one bad record gives no list.
template <typename T>
std::vector<T> readList(const Preferences& defaults, std::string_view key) {
    const auto bytes = defaults.data(key);
    if (!bytes) return {};
    auto decoded = json::decodeList<T>(asText(*bytes));
    if (!decoded) return {};
    return std::move(*decoded);
}

template <typename E>
E readMode(const Preferences& defaults, std::string_view key, E fallback) {
    const auto stored = defaults.string(key);
    return fromRawValue<E>(stored ? *stored : std::string()).value_or(fallback);
}

std::optional<UUID> readIdentifier(const Preferences& defaults, std::string_view key) {
    const auto stored = defaults.string(key);
    if (!stored) return std::nullopt;
    return UUID::fromString(*stored);
}

// Set membership under canonical equivalence: both sides are compared in NFC.
class TextSet {
public:
    explicit TextSet(const std::set<std::string>& texts) {
        for (const auto& t : texts) members_.insert(canonical(t));
    }
    bool contains(std::string_view t) const { return members_.count(canonical(t)) != 0; }

private:
    static std::string canonical(std::string_view t) { return text::isASCII(t) ? std::string(t) : text::nfc(t); }
    std::set<std::string> members_;
};

std::vector<BrowserEntry> launchTargets(std::vector<BrowserEntry> entries, const std::optional<TextSet>& installed) {
    std::erase_if(entries, [&](const BrowserEntry& entry) {
        return !entry.enabled || !entry.isInstalled || (installed && !installed->contains(entry.bundleIdentifier));
    });
    return entries;
}

RoutingConfiguration load(const SharedRoutingStore& store,
                          const std::optional<std::set<std::string>>& installedBundleIdsOverride) {
    const Preferences& defaults = *store.defaults();

    // 1. The JSON lists.
    auto browsers = readList<BrowserEntry>(defaults, Keys::browsers);
    auto emailClients = readList<BrowserEntry>(defaults, Keys::emailClients);
    auto phoneClients = readList<BrowserEntry>(defaults, Keys::phoneClients);
    auto rules = readList<Rule>(defaults, Keys::rules);
    auto rewriteRules = readList<URLRewriteRule>(defaults, Keys::globalRewriteRules);

    // 2. Learned preferences.
    std::map<std::string, std::string> learned;
    if (const auto counts = defaults.data(Keys::learnedDomainPreferences)) {
        learned = RoutingSnapshotLoader::deriveLearnedPreferences(asText(*counts));
    }

    // 3. Tracking parameters, compared later with lower-cased query names.
    std::set<std::string> utmStripParameters;
    if (const auto names = defaults.stringArray(Keys::utmStripList)) {
        for (const auto& name : *names) utmStripParameters.insert(text::lowercased(name));
    }

    // 4. Modes, by exact raw value.
    const auto activationMode = readMode(defaults, Keys::activationMode, ActivationMode::always);
    const auto defaultSelection = readMode(defaults, Keys::defaultSelection, DefaultSelectionBehavior::alwaysFirst);
    const auto shortlinkMode =
        readMode(defaults, Keys::shortlinkResolutionMode, ShortlinkResolutionMode::exactHostHTTPAndHTTPS);

    // 5. Switches: only a stored Boolean counts.
    const bool isEnabled = defaults.boolean(Keys::isEnabled).value_or(true);
    const bool globalUTMStripping = defaults.boolean(Keys::globalUTMStripping).value_or(false);
    const bool shortlinkEnabled = defaults.boolean(Keys::shortlinkResolutionEnabled).value_or(false);

    // 6. Shortlink hosts: only a missing key means the built-in list; anything stored that
    // is no list of names (or an empty list) means none.
    std::set<std::string> shortlinkHosts;
    if (!defaults.object(Keys::shortlinkResolutionHosts)) {
        shortlinkHosts = ShortlinkResolver::canonicalHostAllowlist(ShortlinkResolver::defaultShortenerHosts());
    } else if (const auto hosts = defaults.stringArray(Keys::shortlinkResolutionHosts)) {
        shortlinkHosts = ShortlinkResolver::canonicalHostAllowlist(*hosts);
    }

    // 7. Last-used entries.
    auto lastUsedBrowser = readIdentifier(defaults, Keys::lastUsedBrowserId);
    auto lastUsedEmail = readIdentifier(defaults, Keys::lastUsedEmailId);
    auto lastUsedPhone = readIdentifier(defaults, Keys::lastUsedPhoneId);

    // 8. The installed set for rules. Without any stored set every rule target counts as
    // installed, so rules keep working before the main application has listed anything.
    std::set<std::string> installed;
    if (installedBundleIdsOverride) {
        installed = *installedBundleIdsOverride;
    } else if (const auto stored = defaults.stringArray(Keys::installedBundleIds)) {
        installed.insert(stored->begin(), stored->end());
    } else {
        for (const auto& rule : rules) installed.insert(rule.targetBundleId);
    }
    const TextSet installedSet(installed);

    // 9. Rules: enabled, in evaluation order, aimed at something that exists. A target that
    // is a path names an application by location and needs no installed check. Dropping
    // rules before ordering gives the same list (the ordering is stable) and spares the
    // ordering a copy of every dropped rule.
    std::erase_if(rules, [&](const Rule& rule) {
        return !text::hasPrefix(rule.targetBundleId, "/") && !installedSet.contains(rule.targetBundleId);
    });
    std::vector<Rule> orderedRules = RuleOrdering::enabled(rules);
    rules.clear();

    // 10. Launch targets; only an override narrows them further.
    std::optional<TextSet> overrideSet;
    if (installedBundleIdsOverride) overrideSet.emplace(*installedBundleIdsOverride);
    browsers = launchTargets(std::move(browsers), overrideSet);
    emailClients = launchTargets(std::move(emailClients), overrideSet);
    phoneClients = launchTargets(std::move(phoneClients), overrideSet);

    // 11. Global rewrite rules.
    std::erase_if(rewriteRules, [](const URLRewriteRule& rule) {
        return !rule.enabled || !std::holds_alternative<RewriteScopeGlobal>(rule.scope);
    });

    // 12. The machine identifier (created and stored on first use).
    std::string machine = store.localMachineIdentifier();

    return RoutingConfiguration(std::move(browsers), std::move(emailClients), std::move(phoneClients),
                                std::move(orderedRules), std::move(rewriteRules), std::move(utmStripParameters),
                                globalUTMStripping, activationMode, defaultSelection, isEnabled, std::move(learned),
                                lastUsedBrowser, lastUsedEmail, lastUsedPhone, shortlinkEnabled, shortlinkHosts,
                                shortlinkMode, std::move(machine));
}

}  // namespace

std::map<std::string, std::string> RoutingSnapshotLoader::deriveLearnedPreferences(std::string_view text) {
    json::TreeArena arena;
    auto parsed = json::parse(text, json::maximumNestingDepth, &arena);
    if (!parsed) return {};
    // Host -> entry identifier -> picks, in the order the JSON gives them.
    const json::Object* hosts = parsed->if_object();
    if (!hosts) return {};
    for (const auto& host : *hosts) {
        const json::Object* counts = host.value().if_object();
        if (!counts) return {};
        for (const auto& count : *counts) {
            if (!json::decode<std::int64_t>(count.value())) return {};
        }
    }

    std::map<std::string, std::string> out;
    for (const auto& host : *hosts) {
        std::int64_t total = 0;
        bool fits = true;
        const json::Object::value_type* best = nullptr;
        std::int64_t bestCount = 0;
        for (const auto& count : host.value().get_object()) {
            const std::int64_t n = *json::decode<std::int64_t>(count.value());
            // A sum outside the 64-bit range is beyond what the counts can mean: skip the host.
            if (__builtin_add_overflow(total, n, &total)) {
                fits = false;
                break;
            }
            if (!best || n > bestCount) {
                best = &count;
                bestCount = n;
            }
        }
        if (!fits || !best || total < learnedPreferenceMinimumCount) continue;
        const double share = static_cast<double>(bestCount) / static_cast<double>(total);
        if (share > learnedPreferenceMinimumShare) out.insert_or_assign(std::string(host.key()), std::string(best->key()));
    }
    return out;
}

std::optional<RoutingConfiguration> RoutingSnapshotLoader::loadConfiguration(
    const SharedRoutingStore& store, const std::optional<std::set<std::string>>& installedBundleIdsOverride) {
    try {
        return load(store, installedBundleIdsOverride);
    } catch (...) {
        // Only running out of memory can get here. The configuration of defaults is the
        // documented answer for a suite that cannot be read.
        return RoutingConfiguration({}, {}, {}, {}, {}, {}, false, ActivationMode::always,
                                    DefaultSelectionBehavior::alwaysFirst, true, {}, std::nullopt, std::nullopt,
                                    std::nullopt, false, ShortlinkResolver::defaultShortenerHosts(),
                                    ShortlinkResolutionMode::exactHostHTTPAndHTTPS, std::nullopt);
    }
}

}  // namespace pivra
