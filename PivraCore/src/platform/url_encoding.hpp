#pragma once
// Percent-encoding by URL part (RFC 3986 character classes). Private to the URL layer.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pivra::url_encoding {

enum class CharClass : std::uint8_t {
    user,       // unreserved, sub-delims
    password,   // user and ":"
    host,       // unreserved, sub-delims (a registered name)
    path,       // unreserved, sub-delims, ":", "@", "/"
    query,      // path and "?" (also the fragment's class)
    queryItem,  // query without "&", "+" and "=": one name or value of a query item
};

constexpr bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isHex(char c) noexcept {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

namespace detail {
constexpr std::array<bool, 256> table(CharClass cls) {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        t[static_cast<std::size_t>(c)] = isAlpha(ch) || isDigit(ch);
    }
    auto allow = [&t](std::string_view chars) {
        for (char ch : chars) t[static_cast<unsigned char>(ch)] = true;
    };
    allow("-._~");
    switch (cls) {
    case CharClass::user: allow("!$&'()*+,;="); break;
    case CharClass::password: allow("!$&'()*+,;=:"); break;
    case CharClass::host: allow("!$&'()*+,;="); break;
    case CharClass::path: allow("!$&'()*+,;=:@/"); break;
    case CharClass::query: allow("!$&'()*+,;=:@/?"); break;
    case CharClass::queryItem: allow("!$'()*,;:@/?"); break;
    }
    return t;
}
inline constexpr std::array<std::array<bool, 256>, 6> tables = {
    table(CharClass::user),  table(CharClass::password), table(CharClass::host),
    table(CharClass::path),  table(CharClass::query),    table(CharClass::queryItem),
};
inline constexpr char hexDigits[] = "0123456789ABCDEF";
}  // namespace detail

constexpr bool isAllowed(char c, CharClass cls) noexcept {
    return detail::tables[static_cast<std::size_t>(cls)][static_cast<unsigned char>(c)];
}

inline void appendEscape(std::string& out, char c) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += detail::hexDigits[b >> 4];
    out += detail::hexDigits[b & 0x0F];
}

inline bool isEscapeAt(std::string_view s, std::size_t i) noexcept {
    return s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
}

// Encodes every byte the class does not allow, "%" included.
inline void appendEncoded(std::string& out, std::string_view s, CharClass cls) {
    for (char c : s) {
        if (isAllowed(c, cls)) out += c;
        else appendEscape(out, c);
    }
}

inline std::string percentEncoded(std::string_view s, CharClass cls) {
    std::string out;
    out.reserve(s.size());
    appendEncoded(out, s, cls);
    return out;
}

// Keeps text that is already valid as it is (escapes keep their letter case) and encodes
// only what the class does not allow, including a "%" that starts no escape.
inline void appendLenient(std::string& out, std::string_view s, CharClass cls) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' ? isEscapeAt(s, i) : isAllowed(c, cls))
            out += c;
        else
            appendEscape(out, c);
    }
}

// True when every byte is allowed by the class or part of a well-formed escape.
inline bool isValidEncoded(std::string_view s, CharClass cls) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (!isEscapeAt(s, i)) return false;
            i += 2;
        } else if (!isAllowed(s[i], cls)) {
            return false;
        }
    }
    return true;
}

constexpr int hexValue(char c) noexcept {
    return isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// Decodes each well-formed escape once; a "%" that starts no escape stays as it is.
inline std::string percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (isEscapeAt(s, i)) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

inline std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace pivra::url_encoding
