#pragma once
// A 16-byte UUID whose text form is the upper-case canonical one
// ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pivra {

class UUID {
public:
    UUID() noexcept = default;  // the nil UUID
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) noexcept : bytes_(bytes) {}

    // A new random (version 4) UUID.
    static UUID random();
    // Parses the canonical 8-4-4-4-12 form in either letter case; nothing else.
    static std::optional<UUID> fromString(std::string_view text) noexcept;

    // Upper-case canonical text.
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace pivra

template <>
struct std::hash<pivra::UUID> {
    std::size_t operator()(const pivra::UUID& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
