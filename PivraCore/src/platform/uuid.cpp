#include <pivra/platform/uuid.hpp>

#include <uuid/uuid.h>

#include <cctype>
#include <cstring>

namespace pivra {

UUID UUID::random() {
    uuid_t raw;
    uuid_generate_random(raw);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), raw, bytes.size());
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) noexcept {
    // uuid_parse wants exactly 36 characters and a terminator; check the shape ourselves
    // so that no longer or shorter text slips through.
    if (text.size() != 36) return std::nullopt;
    char buffer[37];
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        buffer[i] = c;
    }
    buffer[36] = '\0';
    uuid_t raw;
    if (uuid_parse(buffer, raw) != 0) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), raw, bytes.size());
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    uuid_t raw;
    std::memcpy(raw, bytes_.data(), bytes_.size());
    char buffer[37];
    uuid_unparse_upper(raw, buffer);
    return std::string(buffer, 36);
}

}  // namespace pivra
