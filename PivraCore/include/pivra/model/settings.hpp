#pragma once
// The small enumerations the routing settings are made of.
//
// Each is stored as its raw value (the case name); the raw-value mechanism of
// raw_enum.hpp gives rawValue, fromRawValue, allCases, and id/displayName where a case
// has them, and json.hpp reads and writes them as one JSON string.

#include <pivra/platform/raw_enum.hpp>

#include <array>
#include <string_view>

namespace pivra {

// What happens to a link that no rule routes.
enum class ActivationMode { always, holdShift, smartFallback };

// Which picker entry is preselected.
enum class DefaultSelectionBehavior { alwaysFirst, lastUsed, smart };

// How an entry came into its list. The routing core only carries it.
enum class BrowserSource { autoDetected, manual, suggested };

template <>
struct RawEnumTraits<ActivationMode> {
    static constexpr std::array<std::string_view, 3> rawValues{"always", "holdShift", "smartFallback"};
    static constexpr std::array<std::string_view, 3> displayNames{
        "Always show picker", "Open directly; hold Shift to choose", "Auto-pick when confident"};
    static constexpr bool identifiedByRawValue = true;
};

template <>
struct RawEnumTraits<DefaultSelectionBehavior> {
    static constexpr std::array<std::string_view, 3> rawValues{"alwaysFirst", "lastUsed", "smart"};
    static constexpr std::array<std::string_view, 3> displayNames{
        "First in browser list", "Last browser I used", "Learned preference for this site"};
    static constexpr bool identifiedByRawValue = true;
};

template <>
struct RawEnumTraits<BrowserSource> {
    static constexpr std::array<std::string_view, 3> rawValues{"autoDetected", "manual", "suggested"};
};

}  // namespace pivra
