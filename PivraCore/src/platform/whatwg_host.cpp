// Host parsing for the browser-style URL parser: IPv6 literals, IPv4 in all the
// forms browsers accept (decimal, octal, hexadecimal, fewer than four parts),
// opaque hosts of non-special URLs, and domains through UTS #46.

#include "platform/whatwg_url_internal.hpp"

#include <pivra/platform/text.hpp>
#include <pivra/platform/whatwg_url.hpp>

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pivra::whatwg {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool isASCIIDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters no host may contain (tab and newlines never reach here: the parser
// removed them from the whole input).
constexpr bool isForbiddenHostByte(unsigned char c) noexcept {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// A domain additionally must not contain controls, '%' or DEL.
constexpr bool isForbiddenDomainByte(unsigned char c) noexcept {
    return c <= 0x1f || c == '%' || c == 0x7f || isForbiddenHostByte(c);
}

// ---- IPv6 ----------------------------------------------------------------

using IPv6Address = std::array<std::uint16_t, 8>;

std::optional<IPv6Address> parseIPv6(std::string_view input) {
    IPv6Address address{};
    std::size_t pieceIndex = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++pieceIndex;
    }
    while (at(p) != -1) {
        if (pieceIndex == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(p) != -1 && hexValue(input[p]) >= 0) {
            value = value * 0x10 + static_cast<unsigned>(hexValue(input[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) return std::nullopt;
            p -= length;
            if (pieceIndex > 6) return std::nullopt;
            int numbersSeen = 0;
            while (at(p) != -1) {
                if (numbersSeen > 0) {
                    if (at(p) == '.' && numbersSeen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (at(p) == -1 || !isASCIIDigit(input[p])) return std::nullopt;
                int ipv4Piece = -1;
                while (at(p) != -1 && isASCIIDigit(input[p])) {
                    const int number = input[p] - '0';
                    if (ipv4Piece == -1) {
                        ipv4Piece = number;
                    } else if (ipv4Piece == 0) {
                        return std::nullopt;  // no leading zeros
                    } else {
                        ipv4Piece = ipv4Piece * 10 + number;
                    }
                    if (ipv4Piece > 255) return std::nullopt;
                    ++p;
                }
                address[pieceIndex] = static_cast<std::uint16_t>(address[pieceIndex] * 0x100 + ipv4Piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
            }
            if (numbersSeen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[pieceIndex] = static_cast<std::uint16_t>(value);
        ++pieceIndex;
    }
    if (compress) {
        std::size_t swaps = pieceIndex - *compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[pieceIndex], address[*compress + swaps - 1]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return std::nullopt;
    }
    return address;
}

void appendIPv6(std::string& out, const IPv6Address& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compress;
    std::size_t bestLength = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > bestLength) {
            bestLength = j - i;
            compress = i;
        }
        i = j;
    }
    out += '[';
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char digits[4];
        int count = 0;
        unsigned value = address[i];
        do {
            digits[count++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        while (count > 0) out += digits[--count];
        if (i != 7) out += ':';
    }
    out += ']';
}

// ---- IPv4 ----------------------------------------------------------------

// Numbers are only ever compared with limits up to 2^32, so they saturate well
// above that instead of overflowing on absurdly long digit runs.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parseIPv4Number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        const int digit = hexValue(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        if (value > kSaturated) value = kSaturated;
    }
    return value;
}

// Whether a domain's last label (ignoring one trailing dot) is a number, which
// makes the whole domain an IPv4 address or a failure.
bool endsInANumber(std::string_view domain) {
    std::string_view last = domain;
    std::size_t dot = domain.rfind('.');
    if (dot != std::string_view::npos) {
        last = domain.substr(dot + 1);
        if (last.empty()) {
            const std::string_view rest = domain.substr(0, dot);
            const std::size_t before = rest.rfind('.');
            last = before == std::string_view::npos ? rest : rest.substr(before + 1);
        }
    } else if (domain.empty()) {
        return false;
    }
    if (last.empty()) return false;
    bool allDigits = true;
    for (char c : last) allDigits = allDigits && isASCIIDigit(c);
    if (allDigits) return true;
    // Short of all digits, only "0x" and hexadecimal digits make an IPv4 number.
    if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
    for (char c : last.substr(2)) {
        if (hexValue(c) < 0) return false;
    }
    return true;
}

std::optional<std::uint32_t> parseIPv4(std::string_view input) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    if (!input.empty() && input.back() == '.') input.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        const std::string_view part =
            input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 4) return std::nullopt;
        const std::optional<std::uint64_t> number = parseIPv4Number(part);
        if (!number) return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

void appendIPv4(std::string& out, std::uint32_t address) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0) out += '.';
    }
}

// ---- domains -------------------------------------------------------------

// One UTS #46 object for the process; ICU allows concurrent use of it.
const UIDNA* uts46() {
    static const UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

// Browsers accept labels of any length, empty labels and any placement of
// hyphens; everything else UTS #46 reports refuses the domain.
constexpr std::uint32_t kIgnoredIDNAErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One pass over a domain tells all the fast path needs to know.
enum DomainByte : std::uint8_t { kForbidden = 1, kUpper = 2, kNonASCII = 4 };

constexpr std::array<std::uint8_t, 256> makeDomainByteTable() {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 0x80; ++b) {
        if (isForbiddenDomainByte(static_cast<unsigned char>(b))) table[b] = kForbidden;
    }
    for (int b = 'A'; b <= 'Z'; ++b) table[b] = kUpper;
    for (int b = 0x80; b < 0x100; ++b) table[b] = kNonASCII;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDomainBytes = makeDomainByteTable();

std::uint8_t classifyDomain(std::string_view domain) noexcept {
    std::uint8_t seen = 0;
    for (char c : domain) seen |= kDomainBytes[static_cast<unsigned char>(c)];
    return seen;
}

// Appends an ASCII domain, lower-cased; refuses an empty one or one with a
// forbidden code point.
bool appendCheckedASCIIDomain(std::string& out, std::string_view ascii, std::uint8_t seen) {
    if (ascii.empty() || (seen & (kForbidden | kNonASCII)) != 0) return false;
    const std::size_t mark = out.size();
    out.append(ascii);
    if ((seen & kUpper) != 0) {
        for (std::size_t i = mark; i < out.size(); ++i) {
            if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
        }
    }
    return true;
}

}  // namespace

void appendPercentEncoded(std::string& out, std::string_view text, EncodeSet set) {
    // Copy runs of bytes that stay as they are in one go; the table is read
    // through a local pointer so the scanning loop keeps it in a register.
    const std::uint8_t* const table = kEncodeTable.data();
    const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (true) {
        const std::size_t runStart = i;
        while (i < n && (table[bytes[i]] & set) == 0) ++i;
        out.append(text.data() + runStart, i - runStart);
        if (i == n) return;
        const unsigned char b = bytes[i++];
        const char escape[3] = {'%', kHexUpper[b >> 4], kHexUpper[b & 0xf]};
        out.append(escape, 3);
    }
}

bool appendDomainToASCII(std::string& out, std::string_view domain) {
    // An all-ASCII domain is only lower-cased, even when a label starting with
    // "xn--" is no valid Punycode: browsers keep such hosts working, and
    // they need no ICU call.
    const std::uint8_t seen = classifyDomain(domain);
    if ((seen & kNonASCII) == 0) return appendCheckedASCIIDomain(out, domain, seen);

    // U+FFFD (what an invalid sequence decodes to) is never allowed in a domain.
    if (!text::isValidUTF8(domain) || domain.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const UIDNA* idna = uts46();
    if (idna == nullptr) return false;

    char stackBuffer[256];
    std::string heapBuffer;
    char* dest = stackBuffer;
    int32_t capacity = static_cast<int32_t>(sizeof stackBuffer);
    const int32_t length = static_cast<int32_t>(domain.size());
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t written = uidna_nameToASCII_UTF8(idna, domain.data(), length, dest, capacity, &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && written > 0) {
            heapBuffer.resize(static_cast<std::size_t>(written));
            dest = heapBuffer.data();
            capacity = written;
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIDNAErrors) != 0 || written < 0) return false;
        const std::string_view ascii(dest, static_cast<std::size_t>(written));
        return appendCheckedASCIIDomain(out, ascii, classifyDomain(ascii));
    }
    return false;
}

bool appendHost(std::string& out, std::string_view input, bool isOpaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return false;
        const std::optional<IPv6Address> address = parseIPv6(input.substr(1, input.size() - 2));
        if (!address) return false;
        appendIPv6(out, *address);
        return true;
    }
    if (isOpaque) {
        for (char c : input) {
            if (isForbiddenHostByte(static_cast<unsigned char>(c))) return false;
        }
        appendPercentEncoded(out, input, kC0ControlSet);
        return true;
    }

    // Percent-decode first (only when there is something to decode).
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded.reserve(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            int high, low;
            if (input[i] == '%' && i + 2 < input.size() && (high = hexValue(input[i + 1])) >= 0 &&
                (low = hexValue(input[i + 2])) >= 0) {
                decoded += static_cast<char>(high * 16 + low);
                i += 2;
            } else {
                decoded += input[i];
            }
        }
        domain = decoded;
    }

    const std::size_t mark = out.size();
    if (!appendDomainToASCII(out, domain)) return false;
    const std::string_view ascii = std::string_view(out).substr(mark);
    if (!endsInANumber(ascii)) return true;
    const std::optional<std::uint32_t> address = parseIPv4(ascii);
    out.resize(mark);
    if (!address) return false;
    appendIPv4(out, *address);
    return true;
}

}  // namespace pivra::whatwg

namespace pivra {

std::optional<std::string> WhatwgURL::domainToASCII(std::string_view domain) {
    std::string result;
    if (!whatwg::appendDomainToASCII(result, domain)) return std::nullopt;
    return result;
}

}  // namespace pivra
