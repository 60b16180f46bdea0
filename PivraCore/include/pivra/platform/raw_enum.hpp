#pragma once
// One mechanism for enumerations whose cases have text raw values.
//
// An enumeration opts in by specialising RawEnumTraits with the raw value of each case,
// indexed by the case's underlying value (cases are numbered 0, 1, 2, ... in declaration
// order), and optionally the display names:
//
//   enum class Colour { red, green };
//   template <> struct RawEnumTraits<Colour> {
//       static constexpr std::array<std::string_view, 2> rawValues{"red", "green"};
//       static constexpr std::array<std::string_view, 2> displayNames{"Red", "Green"};
//       static constexpr bool identifiedByRawValue = true;  // optional: id() gives the raw value
//   };

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace pivra {

template <typename E>
struct RawEnumTraits;  // specialised per enumeration

template <typename E>
concept RawEnum = std::is_enum_v<E> && requires { RawEnumTraits<E>::rawValues; };

template <typename E>
concept DisplayNamedEnum = RawEnum<E> && requires { RawEnumTraits<E>::displayNames; };

// Enumerations whose cases are identified (in lists, pickers, stored settings) by their
// raw value opt in with `identifiedByRawValue = true`.
template <typename E>
concept IdentifiableEnum = RawEnum<E> && requires {
    requires RawEnumTraits<E>::identifiedByRawValue;
};

template <RawEnum E>
constexpr std::string_view rawValue(E value) noexcept {
    const auto index = static_cast<std::size_t>(value);
    const auto& raw = RawEnumTraits<E>::rawValues;
    return index < raw.size() ? raw[index] : std::string_view{};
}

// Exact, case-sensitive, whole-text lookup; no value for anything else.
template <RawEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) noexcept {
    const auto& raw = RawEnumTraits<E>::rawValues;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// Every case in declaration order.
template <RawEnum E>
constexpr auto allCases() noexcept {
    constexpr std::size_t n = RawEnumTraits<E>::rawValues.size();
    std::array<E, n> cases{};
    for (std::size_t i = 0; i < n; ++i) cases[i] = static_cast<E>(i);
    return cases;
}

template <IdentifiableEnum E>
constexpr std::string_view id(E value) noexcept {
    return rawValue(value);
}

template <DisplayNamedEnum E>
constexpr std::string_view displayName(E value) noexcept {
    const auto index = static_cast<std::size_t>(value);
    const auto& names = RawEnumTraits<E>::displayNames;
    return index < names.size() ? names[index] : std::string_view{};
}

}  // namespace pivra
