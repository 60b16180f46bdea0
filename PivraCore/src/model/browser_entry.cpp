#include <pivra/model/browser_entry.hpp>

#include <pivra/platform/hash.hpp>
#include <pivra/platform/text.hpp>

namespace pivra {

namespace {

bool optionalTextsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || text::equal(*a, *b);
}

void hashOptionalText(std::size_t& seed, const std::optional<std::string>& value) {
    hashCombine(seed, value ? 1 : 0);
    if (value) hashCombine(seed, hashText(*value));
}

void hashOptionalDate(std::size_t& seed, const std::optional<Date>& value) {
    hashCombine(seed, value ? 1 : 0);
    if (value) {
        // +0.0 and -0.0 are the same date and must hash alike.
        const double seconds = value->timeIntervalSinceReferenceDate;
        hashCombine(seed, std::hash<double>{}(seconds == 0 ? 0.0 : seconds));
    }
}

}  // namespace

std::string BrowserEntry::profileLabel(std::string_view profileName) {
    const std::string key = text::lowercased(text::trimmed(profileName));
    if (text::equal(key, "default")) return "Default Profile";
    if (text::equal(key, "default-release")) return "Default Release Profile";
    if (text::equal(key, "dev-edition-default")) return "Developer Edition Default Profile";
    return std::string(profileName);
}

std::string BrowserEntry::fullDisplayName() const {
    if (!profileName) return displayName;
    return displayName + " \u2014 " + profileLabel(*profileName);
}

bool operator==(const BrowserEntry& a, const BrowserEntry& b) {
    return a.id == b.id && text::equal(a.bundleIdentifier, b.bundleIdentifier) &&
           text::equal(a.displayName, b.displayName) && a.enabled == b.enabled && a.position == b.position &&
           optionalTextsEqual(a.profileId, b.profileId) && optionalTextsEqual(a.profileName, b.profileName) &&
           a.stripUTMParams == b.stripUTMParams && a.openInPrivateWindow == b.openInPrivateWindow &&
           a.rewriteRules == b.rewriteRules && a.source == b.source && a.isInstalled == b.isInstalled &&
           a.lastSeenAt == b.lastSeenAt && a.lastModifiedAt == b.lastModifiedAt &&
           a.customIconData == b.customIconData && optionalTextsEqual(a.userDataDirectory, b.userDataDirectory) &&
           optionalTextsEqual(a.customLaunchArgs, b.customLaunchArgs) && a.openAsNewInstance == b.openAsNewInstance;
}

std::size_t hashValue(const BrowserEntry& e) {
    std::size_t seed = std::hash<UUID>{}(e.id);
    hashCombine(seed, hashText(e.bundleIdentifier));
    hashCombine(seed, hashText(e.displayName));
    hashCombine(seed, e.enabled ? 1 : 0);
    hashCombine(seed, std::hash<std::int64_t>{}(e.position));
    hashOptionalText(seed, e.profileId);
    hashOptionalText(seed, e.profileName);
    hashCombine(seed, e.stripUTMParams ? 1 : 0);
    hashCombine(seed, e.openInPrivateWindow ? 1 : 0);
    hashCombine(seed, e.rewriteRules.size());
    for (const auto& rule : e.rewriteRules) hashCombine(seed, hashValue(rule));
    hashCombine(seed, static_cast<std::size_t>(e.source));
    hashCombine(seed, e.isInstalled ? 1 : 0);
    hashOptionalDate(seed, e.lastSeenAt);
    hashOptionalDate(seed, e.lastModifiedAt);
    hashCombine(seed, e.customIconData ? 1 : 0);
    if (e.customIconData) {
        const auto& bytes = *e.customIconData;
        hashCombine(seed, std::hash<std::string_view>{}(
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    hashOptionalText(seed, e.userDataDirectory);
    hashOptionalText(seed, e.customLaunchArgs);
    hashCombine(seed, e.openAsNewInstance ? 1 : 0);
    return seed;
}

namespace json {

Result<BrowserEntry> Codec<BrowserEntry>::decode(const Value& v) {
    ObjectReader in(v);
    BrowserEntry e;
    std::optional<UUID> id;
    in.optional("id", id);
    in.required("bundleIdentifier", e.bundleIdentifier);
    if (!in.has("displayName")) e.displayName = e.bundleIdentifier;
    in.ifPresent("displayName", e.displayName);
    in.ifPresent("enabled", e.enabled);
    in.ifPresent("position", e.position);
    in.optional("profileId", e.profileId);
    in.optional("profileName", e.profileName);
    in.ifPresent("stripUTMParams", e.stripUTMParams);
    in.ifPresent("openInPrivateWindow", e.openInPrivateWindow);
    in.ifPresent("rewriteRules", e.rewriteRules);
    in.ifPresent("source", e.source);
    in.ifPresent("isInstalled", e.isInstalled);
    in.optional("lastSeenAt", e.lastSeenAt);
    in.optional("lastModifiedAt", e.lastModifiedAt);
    in.optional("customIconData", e.customIconData);
    in.optional("userDataDirectory", e.userDataDirectory);
    in.optional("customLaunchArgs", e.customLaunchArgs);
    in.ifPresent("openAsNewInstance", e.openAsNewInstance);
    if (!in.ok()) return in.error();
    // Only a record that decoded takes a fresh identity.
    e.id = id ? *id : UUID::random();
    return e;
}

Value Codec<BrowserEntry>::encode(const BrowserEntry& e) {
    ObjectWriter out;
    out.field("id", e.id)
        .field("bundleIdentifier", e.bundleIdentifier)
        .field("displayName", e.displayName)
        .field("enabled", e.enabled)
        .field("position", e.position)
        .optional("profileId", e.profileId)
        .optional("profileName", e.profileName)
        .field("stripUTMParams", e.stripUTMParams)
        .field("openInPrivateWindow", e.openInPrivateWindow)
        .field("rewriteRules", e.rewriteRules)
        .field("source", e.source)
        .field("isInstalled", e.isInstalled)
        .optional("lastSeenAt", e.lastSeenAt)
        .optional("lastModifiedAt", e.lastModifiedAt)
        .optional("customIconData", e.customIconData)
        .optional("userDataDirectory", e.userDataDirectory)
        .optional("customLaunchArgs", e.customLaunchArgs)
        .field("openAsNewInstance", e.openAsNewInstance);
    return out.take();
}

}  // namespace json
}  // namespace pivra
