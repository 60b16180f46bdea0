#pragma once
// One launch target: a browser, a mail client or a phone app, with its profile, window,
// UTM, rewrite and launch options.
//
// The routing core reads only the fields that decide routing; the launch options
// (profileId, userDataDirectory, customLaunchArgs, openAsNewInstance), the time stamps and
// the icon travel unchanged with the entry to whoever launches it. Lists of entries are
// always used in their stored order; `position` is kept for the settings application only.

#include <pivra/model/rewrite_rule.hpp>
#include <pivra/model/settings.hpp>
#include <pivra/platform/date.hpp>
#include <pivra/platform/json.hpp>
#include <pivra/platform/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

struct BrowserEntry {
    // Rules (Rule::targetBrowserEntryId), the last-used settings and the learned
    // preferences name an entry by it. Treat it as fixed once the entry exists.
    UUID id{};
    std::string bundleIdentifier{};
    std::string displayName{};
    bool enabled = true;
    std::int64_t position = 0;
    std::optional<std::string> profileId{};
    std::optional<std::string> profileName{};
    bool stripUTMParams = false;
    bool openInPrivateWindow = false;
    std::vector<URLRewriteRule> rewriteRules{};
    BrowserSource source = BrowserSource::autoDetected;
    bool isInstalled = true;
    std::optional<Date> lastSeenAt{};
    std::optional<Date> lastModifiedAt{};
    std::optional<Data> customIconData{};
    std::optional<std::string> userDataDirectory{};
    std::optional<std::string> customLaunchArgs{};
    bool openAsNewInstance = false;

    // displayName, or displayName + " — " + profileLabel(profileName) when a profile name
    // is present (even an empty one).
    std::string fullDisplayName() const;

    // A friendly label for a browser-profile name: the well-known default profile names
    // (compared trimmed and lower-cased) get a readable label, any other name comes back
    // exactly as given.
    static std::string profileLabel(std::string_view profileName);

    // All 18 fields; texts compare under canonical equivalence.
    friend bool operator==(const BrowserEntry& a, const BrowserEntry& b);
};

// A hash over all 18 fields, consistent with operator== (texts hashed in NFC).
std::size_t hashValue(const BrowserEntry& entry);

namespace json {

// "bundleIdentifier" is required; every other key is read only when present (null counts
// as absent): a missing "id" gets a new random UUID, a missing "displayName" copies the
// bundle identifier. Optional fields are written only when present.
template <>
struct Codec<BrowserEntry> {
    static Result<BrowserEntry> decode(const Value& v);
    static Value encode(const BrowserEntry& entry);
};

}  // namespace json
}  // namespace pivra

template <>
struct std::hash<pivra::BrowserEntry> {
    std::size_t operator()(const pivra::BrowserEntry& entry) const { return pivra::hashValue(entry); }
};
