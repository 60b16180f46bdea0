#include <pivra/platform/text.hpp>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include <vector>

namespace pivra::text {
namespace {

bool isASCIIByte(char c) noexcept { return static_cast<unsigned char>(c) < 0x80; }

const icu::Normalizer2* nfcInstance() {
    // The instance belongs to ICU and lives for the process; fetching it once keeps the
    // lookup off the hot path.
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    return instance;
}

// One character break iterator per thread: creating one loads rule data and costs far more
// than a count over a short text, and an iterator must not be shared between threads.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return iterator.get();
}

// Counts the clusters of a stretch that starts and ends on cluster boundaries, stopping as
// soon as the running total passes `limit`.
std::size_t countClustersICU(std::string_view s, std::size_t count, std::size_t limit) {
    icu::BreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, s.data(), static_cast<int64_t>(s.size()), &status);
    if (it == nullptr || U_FAILURE(status)) {
        utext_close(&ut);
        // Without ICU data every code point counts as one character: an upper bound that
        // still stops at the limit.
        for (std::size_t i = 0; i < s.size() && count <= limit; ++i)
            if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
        return count;
    }
    it->setText(&ut, status);
    if (U_SUCCESS(status)) {
        it->first();
        while (count <= limit && it->next() != icu::BreakIterator::DONE) ++count;
    }
    utext_close(&ut);
    return count;
}

// True when a cluster boundary certainly lies between s[k-1] and s[k]: two ASCII
// characters are always separate clusters except CR followed by LF.
bool asciiBoundary(std::string_view s, std::size_t k) noexcept {
    return isASCIIByte(s[k - 1]) && isASCIIByte(s[k]) && detail::asciiBoundary(s, k);
}

bool isBoundary(std::string_view s, std::size_t pos) {
    if (pos == 0 || pos >= s.size()) return true;
    if (isASCIIByte(s[pos - 1]) && isASCIIByte(s[pos])) return asciiBoundary(s, pos);
    icu::BreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    // Look only at a window around the position that begins and ends on certain
    // boundaries, so a check in a long text stays local.
    std::size_t start = pos - 1;
    while (start > 0 && !asciiBoundary(s, start)) --start;
    std::size_t end = pos + 1;
    while (end < s.size() && !asciiBoundary(s, end)) ++end;
    if (end - start > static_cast<std::size_t>(INT32_MAX)) return true;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, s.data() + start, static_cast<int64_t>(end - start), &status);
    bool result = true;
    if (it != nullptr && U_SUCCESS(status)) {
        it->setText(&ut, status);
        if (U_SUCCESS(status)) result = it->isBoundary(static_cast<int32_t>(pos - start)) != 0;
    }
    utext_close(&ut);
    return result;
}

// Both texts already in NFC: a match counts only when it starts and ends on character
// boundaries of the text searched, so "e" is no prefix of "e" followed by a combining accent.
bool matchesAt(std::string_view hay, std::size_t at, std::size_t len) {
    return isBoundary(hay, at) && isBoundary(hay, at + len);
}

// Marks every cluster boundary of the text (size + 1 flags); false when ICU is unusable.
bool markBoundaries(std::string_view s, std::vector<bool>& out) {
    icu::BreakIterator* it = characterIterator();
    if (it == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_SUCCESS(status)) it->setText(&ut, status);
    if (U_SUCCESS(status)) {
        out.assign(s.size() + 1, false);
        for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next())
            out[static_cast<std::size_t>(b)] = true;
    }
    utext_close(&ut);
    return U_SUCCESS(status);
}

// The NFC form of a text that is not in NFC, normalised one segment at a time, with the
// place in `s` where each segment began, indexed by where it begins in the NFC form (npos
// elsewhere; the end maps to the end). A segment starts before every character that never
// combines with what precedes it, so the segments' NFC forms together are the NFC form of
// the whole. False for ill-formed UTF-8 or when ICU is unusable.
bool nfcWithSegmentSources(std::string_view s, std::string& out, std::vector<std::size_t>& source) {
    const icu::Normalizer2* n = nfcInstance();
    if (n == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX) || !isValidUTF8(s)) return false;
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // (place in out, place in s)
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    std::int32_t segment = 0;
    auto flush = [&](std::int32_t end) {
        starts.emplace_back(out.size(), static_cast<std::size_t>(segment));
        out += nfc(s.substr(static_cast<std::size_t>(segment), static_cast<std::size_t>(end - segment)));
        segment = end;
    };
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (at > segment && n->hasBoundaryBefore(c)) flush(at);
    }
    if (length > segment) flush(length);
    starts.emplace_back(out.size(), s.size());
    source.assign(out.size() + 1, std::string_view::npos);
    for (const auto& [at, from] : starts) source[at] = from;
    return true;
}

}  // namespace

bool isASCII(std::string_view s) noexcept {
    // Eight bytes at a time: links are long and nearly always ASCII, and this test runs
    // before almost every comparison.
    constexpr std::uint64_t highBits = 0x8080808080808080u;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        if ((word & highBits) != 0) return false;
    }
    for (; i < s.size(); ++i)
        if (!isASCIIByte(s[i])) return false;
    return true;
}

bool isValidUTF8(std::string_view s) noexcept {
    if (s.size() > static_cast<std::size_t>(INT32_MAX)) {
        // U8_NEXT indexes with int32_t; check the text in pieces that end between
        // sequences (before a byte that starts one).
        std::size_t i = 0;
        while (i < s.size()) {
            std::size_t end = std::min(s.size(), i + (static_cast<std::size_t>(INT32_MAX) - 4));
            while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 &&
                   end > i + 1)
                --end;
            if (!isValidUTF8(s.substr(i, end - i))) return false;
            i = end;
        }
        return true;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

std::string lowercased(std::string_view s) {
    if (isASCII(s)) {
        std::string out(s);
        // Without a branch, so that the compiler can treat many bytes at once.
        for (char& c : out) c = static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
        return out;
    }
    std::string out;
    out.reserve(s.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    // The root locale ("") gives the language-neutral full mapping; ill-formed bytes are
    // copied through unchanged.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX))),
                              sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(s);
    if (s.size() > static_cast<std::size_t>(INT32_MAX)) out.append(s.substr(INT32_MAX));
    return out;
}

std::string nfc(std::string_view s) {
    if (isASCII(s)) return std::string(s);
    const icu::Normalizer2* n = nfcInstance();
    if (n == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(s);
    const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
    UErrorCode status = U_ZERO_ERROR;
    if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(s);
    status = U_ZERO_ERROR;
    std::string out;
    out.reserve(s.size());
    icu::StringByteSink<std::string> sink(&out);
    n->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(s);
    return out;
}

bool equal(std::string_view a, std::string_view b) {
    return a == b || equal(ScannedText(a), ScannedText(b));
}

namespace detail {

bool equalUnicode(std::string_view a, std::string_view b) { return nfc(a) == nfc(b); }

bool hasPrefixUnicode(std::string_view s, std::string_view prefix) {
    const std::string hs = nfc(s);
    const std::string hp = nfc(prefix);
    return std::string_view(hs).substr(0, hp.size()) == hp && matchesAt(hs, 0, hp.size());
}

bool hasSuffixUnicode(std::string_view s, std::string_view suffix) {
    const std::string hs = nfc(s);
    const std::string hx = nfc(suffix);
    if (hs.size() < hx.size()) return false;
    const std::size_t at = hs.size() - hx.size();
    return std::string_view(hs).substr(at) == hx && matchesAt(hs, at, hx.size());
}

}  // namespace detail

bool hasPrefix(std::string_view s, std::string_view prefix) {
    return prefix.empty() || hasPrefix(ScannedText(s), ScannedText(prefix));
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
    return suffix.empty() || hasSuffix(ScannedText(s), ScannedText(suffix));
}

bool contains(std::string_view s, std::string_view needle) {
    return needle.empty() || contains(ScannedText(s), ScannedText(needle));
}

bool contains(ScannedText scanned, ScannedText scannedNeedle) {
    const std::string_view s = scanned.text;
    const std::string_view needle = scannedNeedle.text;
    if (needle.empty()) return true;
    if (scanned.ascii && scannedNeedle.ascii) {
        // Candidates are the places holding the needle's first two bytes, found in one
        // pass before any whole comparison: a link holds many "/" and "." but few places
        // where a rule's pattern goes on as it begins.
        if (needle.size() > s.size()) return false;
        const char first = needle.front();
        if (needle.size() == 1) {
            for (std::size_t at = s.find(first); at != std::string_view::npos; at = s.find(first, at + 1)) {
                if (matchesAt(s, at, 1)) return true;
            }
            return false;
        }
        const char second = needle[1];
        const std::size_t last = s.size() - needle.size() + 1;  // candidates lie before it
        for (std::size_t at = 0; at < last; ++at) {
            if (s[at] == first && s[at + 1] == second && s.compare(at, needle.size(), needle) == 0 &&
                matchesAt(s, at, needle.size()))
                return true;
        }
        return false;
    }
    const std::string hay = nfc(s);
    const std::string pin = nfc(needle);
    // The boundaries of the whole text are found in one pass the first time a candidate
    // needs them, so many candidates in a long text cost no more than one walk.
    std::vector<bool> boundary;
    for (std::size_t at = hay.find(pin); at != std::string::npos; at = hay.find(pin, at + 1)) {
        if (boundary.empty() && !markBoundaries(hay, boundary)) {
            if (matchesAt(hay, at, pin.size())) return true;
            continue;
        }
        if (!boundary.empty() && boundary[at] && boundary[at + pin.size()]) return true;
    }
    return false;
}

std::string replacingOccurrences(std::string_view s, std::string_view target, std::string_view replacement) {
    if (target.empty()) return std::string(s);
    const bool ascii = isASCII(s) && isASCII(target);
    std::string hayStorage;
    std::string pinStorage;
    // Where the searched form differs from the text, the places in the text where its
    // normalisation segments begin, so that the parts kept are copied from the text itself.
    std::vector<std::size_t> source;
    if (!ascii) {
        hayStorage = nfc(s);
        pinStorage = nfc(target);
        std::string segmented;
        if (hayStorage != s && (!nfcWithSegmentSources(s, segmented, source) || segmented != hayStorage))
            source.clear();
    }
    const std::string_view hay = ascii ? s : std::string_view(hayStorage);
    const std::string_view pin = ascii ? target : std::string_view(pinStorage);
    auto keep = [&](std::string& out, std::size_t from, std::size_t to) {
        if (!source.empty() && source[from] != std::string_view::npos && source[to] != std::string_view::npos) {
            out.append(s.substr(source[from], source[to] - source[from]));
        } else {
            out.append(hay.substr(from, to - from));
        }
    };

    std::vector<bool> boundary;
    bool boundariesKnown = false;
    auto wholeCharacters = [&](std::size_t at) {
        if (ascii) return matchesAt(hay, at, pin.size());
        if (!boundariesKnown) boundariesKnown = markBoundaries(hay, boundary);
        if (!boundariesKnown) return matchesAt(hay, at, pin.size());
        return static_cast<bool>(boundary[at]) && static_cast<bool>(boundary[at + pin.size()]);
    };

    std::string out;
    std::size_t copied = 0;
    bool replaced = false;
    for (std::size_t at = hay.find(pin); at != std::string_view::npos;) {
        if (!wholeCharacters(at)) {
            at = hay.find(pin, at + 1);
            continue;
        }
        keep(out, copied, at);
        out.append(replacement);
        copied = at + pin.size();
        replaced = true;
        at = hay.find(pin, copied);
    }
    if (!replaced) return std::string(s);
    keep(out, copied, hay.size());
    return out;
}

std::size_t characterCount(std::string_view s, std::size_t limit) {
    const std::size_t n = s.size();
    std::size_t count = 0;
    std::size_t pos = 0;
    // Walk ASCII stretches byte by byte and hand only the stretches around non-ASCII
    // bytes to ICU; every hand-over starts and ends on a certain boundary.
    while (pos < n && count <= limit) {
        if (isASCIIByte(s[pos]) && (pos + 1 == n || isASCIIByte(s[pos + 1]))) {
            pos += (s[pos] == '\r' && pos + 1 < n && s[pos + 1] == '\n') ? 2 : 1;
            ++count;
            continue;
        }
        std::size_t end = pos + 1;
        while (end < n && !asciiBoundary(s, end)) ++end;
        // A single stretch beyond ICU's 32-bit indices is cut; the cut may split one
        // cluster in two, a miscount that only texts of gigabytes can meet.
        end = std::min(end, pos + static_cast<std::size_t>(INT32_MAX));
        count = countClustersICU(s.substr(pos, end - pos), count, limit);
        pos = end;
    }
    return count;
}

std::string trimmed(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    std::size_t begin = 0;
    std::size_t end = s.size();
    // White space and new lines are White_Space code points (this covers the space and
    // separator categories and the line breaks CR, LF, VT, FF, NEL, LS and PS).
    while (begin < end) {
        if (p[begin] < 0x80) {
            if (!u_isUWhiteSpace(p[begin])) break;
            ++begin;
            continue;
        }
        int32_t i = 0;
        const auto len = static_cast<int32_t>(std::min<std::size_t>(end - begin, 4));
        UChar32 c;
        U8_NEXT(p + begin, i, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin += static_cast<std::size_t>(i);
    }
    while (end > begin) {
        if (p[end - 1] < 0x80) {
            if (!u_isUWhiteSpace(p[end - 1])) break;
            --end;
            continue;
        }
        const std::size_t windowStart = end - std::min<std::size_t>(end - begin, 4);
        auto i = static_cast<int32_t>(end - windowStart);
        UChar32 c;
        U8_PREV(p + windowStart, 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = windowStart + static_cast<std::size_t>(i);
    }
    return std::string(s.substr(begin, end - begin));
}

}  // namespace pivra::text
