#pragma once
// Hashing helpers for value records whose equality compares texts under canonical
// equivalence: such a record must hash a text by its NFC form, or two equal records could
// land in different buckets.

#include <pivra/platform/text.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

namespace pivra {

// Mixes `value` into `seed` (order-sensitive).
inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

// A hash of a text that agrees with text::equal: canonically equivalent texts hash alike.
inline std::size_t hashText(std::string_view s) {
    if (text::isASCII(s)) return std::hash<std::string_view>{}(s);  // ASCII is already NFC
    return std::hash<std::string>{}(text::nfc(s));
}

}  // namespace pivra
