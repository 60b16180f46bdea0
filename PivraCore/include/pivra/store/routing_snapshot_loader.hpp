#pragma once
// Turns the settings stored in the shared suite into one routing configuration.
//
// Every key is read afresh on each call; a missing or unreadable key takes its default,
// so loading always yields a configuration. Besides decoding, the loader does the work the
// decision relies on not having to do: rules enabled-only and in evaluation order, launch
// targets enabled and installed, global rewrite rules enabled and of global scope, tracking
// parameter names lower-cased, and pick counts reduced to learned per-site preferences.

#include <pivra/routing/routing_configuration.hpp>
#include <pivra/store/shared_routing_store.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pivra {

struct RoutingSnapshotLoader {
    RoutingSnapshotLoader() = delete;

    // A host needs at least this many picks in total before a preference is learned...
    static constexpr std::int64_t learnedPreferenceMinimumCount = 3;
    // ...and its most picked entry must have strictly more than this share of them.
    static constexpr double learnedPreferenceMinimumShare = 0.7;

    // The configuration stored in the store's suite; always present. With an override,
    // the override is the set of installed applications for rules and launch targets
    // alike, and the stored "installedBundleIds" is not read.
    static std::optional<RoutingConfiguration> loadConfiguration(
        const SharedRoutingStore& store, const std::optional<std::set<std::string>>& installedBundleIdsOverride);

    // Host -> identifier text of the entry learned for it, from the stored pick counts
    // (JSON: host -> entry identifier -> count). Empty when the JSON does not decode.
    static std::map<std::string, std::string> deriveLearnedPreferences(std::string_view json);
};

}  // namespace pivra
