#pragma once
// Text helpers over UTF-8 std::string, backed by ICU with fast paths for pure ASCII.
//
// "Exact" comparisons here are case-sensitive but treat canonically equivalent Unicode
// texts as equal (both sides are compared in NFC), and a prefix, suffix or contained text
// must begin and end on character (grapheme cluster) boundaries: "e" is no prefix of "e"
// followed by a combining accent. Lower-casing is the full Unicode lower-case mapping
// (root locale). Ill-formed UTF-8 never crashes: lower-casing, NFC and trimming keep such
// bytes as they are, and each counts as one character.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace pivra::text {

bool isASCII(std::string_view s) noexcept;
bool isValidUTF8(std::string_view s) noexcept;

// Full Unicode lower-case mapping.
std::string lowercased(std::string_view s);

// NFC form of the text.
std::string nfc(std::string_view s);

// Equality, prefix, suffix and containment under canonical equivalence.
bool equal(std::string_view a, std::string_view b);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

// A text together with whether it is pure ASCII, for a text compared many times: the
// comparisons below then skip the scan that the plain forms make on every call.
struct ScannedText {
    std::string_view text;
    bool ascii = true;

    ScannedText() = default;
    explicit ScannedText(std::string_view t) noexcept : text(t), ascii(isASCII(t)) {}
    ScannedText(std::string_view t, bool isASCIIText) noexcept : text(t), ascii(isASCIIText) {}
};

namespace detail {
// Whether a character boundary lies before s[at] in a pure ASCII text: everywhere but
// between CR and LF, the one pair of ASCII characters that forms a single character.
inline bool asciiBoundary(std::string_view s, std::size_t at) noexcept {
    return at == 0 || at >= s.size() || !(s[at - 1] == '\r' && s[at] == '\n');
}
// The comparisons below for texts that are not both ASCII.
bool equalUnicode(std::string_view a, std::string_view b);
bool hasPrefixUnicode(std::string_view s, std::string_view prefix);
bool hasSuffixUnicode(std::string_view s, std::string_view suffix);
}  // namespace detail

// The same comparisons as above. The pure ASCII cases, by far the most common, are
// written here so that a caller comparing one text with thousands of others makes no call.
// Most texts compared differ in their first byte (their last, for suffixes), which is
// tested before the whole comparison.
inline bool equal(ScannedText a, ScannedText b) {
    if (a.text.size() == b.text.size() && (a.text.empty() || a.text.front() == b.text.front()) && a.text == b.text) {
        return true;
    }
    if (a.ascii && b.ascii) return false;
    return detail::equalUnicode(a.text, b.text);
}
inline bool hasPrefix(ScannedText s, ScannedText prefix) {
    if (prefix.text.empty()) return true;
    if (s.ascii && prefix.ascii) {
        return s.text.size() >= prefix.text.size() && s.text.front() == prefix.text.front() &&
               s.text.substr(0, prefix.text.size()) == prefix.text && detail::asciiBoundary(s.text, prefix.text.size());
    }
    return detail::hasPrefixUnicode(s.text, prefix.text);
}
inline bool hasSuffix(ScannedText s, ScannedText suffix) {
    if (suffix.text.empty()) return true;
    if (s.ascii && suffix.ascii) {
        const std::size_t size = suffix.text.size();
        return s.text.size() >= size && s.text.back() == suffix.text.back() &&
               s.text.substr(s.text.size() - size) == suffix.text &&
               detail::asciiBoundary(s.text, s.text.size() - size);
    }
    return detail::hasSuffixUnicode(s.text, suffix.text);
}
bool contains(ScannedText s, ScannedText needle);

// Every occurrence of `target` replaced by `replacement`, found from the start without
// overlaps under the same comparison as contains(): case-sensitive, canonically equivalent
// sequences equal, matching whole characters only. An empty target replaces nothing, and
// a text without an occurrence comes back byte for byte. The parts kept stay as they were
// written; only a kept part that does not begin and end where whole normalisation segments
// begin comes back in NFC.
std::string replacingOccurrences(std::string_view s, std::string_view target, std::string_view replacement);

// Number of user-perceived characters (extended grapheme clusters). Counting stops once
// it passes `limit`, so a huge input costs no more than the bound it is checked against:
// the result is then some value greater than `limit`.
std::size_t characterCount(std::string_view s,
                           std::size_t limit = std::numeric_limits<std::size_t>::max());

// Removes Unicode white space and new-line characters from both ends.
std::string trimmed(std::string_view s);

}  // namespace pivra::text
