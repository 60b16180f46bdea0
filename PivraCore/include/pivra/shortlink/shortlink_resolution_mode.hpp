#pragma once
// How a link's host meets the shortlink allow-list, and which schemes qualify.

#include <pivra/platform/raw_enum.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

namespace pivra {

enum class ShortlinkResolutionMode {
    exactHostHTTPAndHTTPS,     // host equals an entry; "http" and "https"
    domainSuffixHTTPAndHTTPS,  // host equals an entry or is a subdomain of one; "http" and "https"
    exactHostHTTPS,            // host equals an entry; "https" only
};

// Raw values are the case names. The mode has no display names; JSON is the raw value
// as one string (through json::Codec of raw enums).
template <>
struct RawEnumTraits<ShortlinkResolutionMode> {
    static constexpr std::array<std::string_view, 3> rawValues{
        "exactHostHTTPAndHTTPS", "domainSuffixHTTPAndHTTPS", "exactHostHTTPS"};
};

}  // namespace pivra

// A mode hashes as its raw-value text, so hashes agree with those of stored raw values.
template <>
struct std::hash<pivra::ShortlinkResolutionMode> {
    std::size_t operator()(pivra::ShortlinkResolutionMode mode) const noexcept {
        return std::hash<std::string_view>{}(pivra::rawValue(mode));
    }
};
