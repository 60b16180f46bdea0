#pragma once

// Pieces of the browser-style URL parser shared by its source files: the
// percent-encode sets and the host parser.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pivra::whatwg {

// Percent-encode sets, one bit each. Every set holds the C0 controls, DEL and
// every byte of a non-ASCII code point, so encoding works byte by byte on UTF-8.
enum EncodeSet : std::uint8_t {
    kC0ControlSet = 1 << 0,
    kFragmentSet = 1 << 1,
    kQuerySet = 1 << 2,
    kSpecialQuerySet = 1 << 3,
    kPathSet = 1 << 4,
    kUserinfoSet = 1 << 5,
};

constexpr std::array<std::uint8_t, 256> makeEncodeTable() {
    std::array<std::uint8_t, 256> table{};
    auto add = [&table](std::string_view bytes, std::uint8_t sets) {
        for (char c : bytes) table[static_cast<unsigned char>(c)] |= sets;
    };
    constexpr std::uint8_t all = kC0ControlSet | kFragmentSet | kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet;
    for (int b = 0; b < 0x20; ++b) table[b] = all;
    for (int b = 0x7f; b < 0x100; ++b) table[b] = all;
    // Each set below extends the one(s) it is built on.
    constexpr std::uint8_t fromQuery = kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet;
    constexpr std::uint8_t fromPath = kPathSet | kUserinfoSet;
    add(" \"<>", kFragmentSet | fromQuery);
    add("`", kFragmentSet | fromPath);
    add("#", fromQuery);
    add("'", kSpecialQuerySet);
    add("?^{}", fromPath);
    add("/:;=@[\\]|", kUserinfoSet);
    return table;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = makeEncodeTable();

inline bool inEncodeSet(char c, EncodeSet set) noexcept {
    return (kEncodeTable[static_cast<unsigned char>(c)] & set) != 0;
}

// Appends `text` to `out`, writing each byte of `set` as "%XX" (upper-case hex).
void appendPercentEncoded(std::string& out, std::string_view text, EncodeSet set);

// The host parser: appends the serialised host of `input` (a domain, an IPv4
// address, "[IPv6]", or for a non-special URL an opaque host) to `out`.
// Returns false, leaving `out` as it was, when the host is refused.
bool appendHost(std::string& out, std::string_view input, bool isOpaque);

// The domain-to-ASCII step of the host parser, appending to `out`; false when
// refused (`out` then unchanged).
bool appendDomainToASCII(std::string& out, std::string_view domain);

}  // namespace pivra::whatwg
