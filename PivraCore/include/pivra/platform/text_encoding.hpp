#pragma once
// Decoding bytes as text in a named encoding (ICU converters).
//
// A decode fails on the first byte sequence that is not valid in the encoding, so that a
// caller trying several encodings in turn moves on to the next one instead of getting text
// full of replacement characters. A leading byte-order mark is consumed, not returned.

#include <optional>
#include <string>
#include <string_view>

namespace pivra {

enum class TextEncoding {
    utf8,
    windowsCP1252,
    utf16,  // byte-order mark decides the byte order; big-endian without one
};

// The text as UTF-8, or none when the bytes are not valid in the encoding.
std::optional<std::string> decodeText(std::string_view bytes, TextEncoding encoding);

}  // namespace pivra
