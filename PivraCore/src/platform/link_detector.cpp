#include <pivra/platform/link_detector.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <string>

namespace pivra {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }
bool isLocalPartChar(char c) {
    return isAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool isLabelChar(char c) { return isAlnum(c) || c == '-'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view s, std::size_t at, std::string_view prefix) {
    if (s.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(s[at + i]) != prefix[i]) return false;
    }
    return true;
}

// Schemes recognised without "//" after the colon; any other scheme needs "://", which
// keeps "Note:" or "10:30" in ordinary prose from reading as links.
constexpr std::array<std::string_view, 3> opaqueSchemes{"mailto", "tel", "sms"};

// Characters that end a link: white space, controls, and the quotes and angle brackets
// that commonly enclose one.
bool endsLink(UChar32 c) {
    if (c < 0) return true;  // ill-formed UTF-8
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '<': case '>': case '"': case '`':
        case 0x2018: case 0x2019: case 0x201C: case 0x201D:  // curly quotes
        case 0x00AB: case 0x00BB:                            // guillemets
        case 0x3001: case 0x3002:                            // ideographic comma and full stop
        case 0xFF08: case 0xFF09:                            // full-width parentheses
            return true;
        default:
            return u_isUWhiteSpace(c) != 0;
    }
}

// End of the run of link characters that starts at `from`.
std::size_t bodyEnd(std::string_view text, std::size_t from) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int64_t>(text.size());
    int64_t i = static_cast<int64_t>(from);
    while (i < n) {
        int64_t next = i;
        UChar32 c;
        U8_NEXT(p, next, n, c);
        if (endsLink(c)) break;
        i = next;
    }
    return static_cast<std::size_t>(i);
}

// Drops sentence punctuation and closing brackets without an opening one in the link.
// The brackets are counted once; dropping a closing bracket only lowers its own count.
std::size_t trimEnd(std::string_view text, std::size_t start, std::size_t end) {
    static constexpr std::string_view opening = "([{";
    static constexpr std::string_view closing = ")]}";
    std::array<std::size_t, 3> opened{};
    std::array<std::size_t, 3> closed{};
    for (std::size_t i = start; i < end; ++i) {
        if (const auto k = opening.find(text[i]); k != std::string_view::npos) ++opened[k];
        if (const auto k = closing.find(text[i]); k != std::string_view::npos) ++closed[k];
    }
    while (end > start) {
        const char c = text[end - 1];
        if (c == '.' || c == ',' || c == ':' || c == ';' || c == '!' || c == '?' || c == '\'') {
            --end;
            continue;
        }
        const auto k = closing.find(c);
        if (k == std::string_view::npos || closed[k] <= opened[k]) break;
        --closed[k];
        --end;
    }
    return end;
}

std::optional<LinkDetector::Match> makeMatch(std::string_view text, std::size_t start, std::size_t end,
                                             std::string_view prefix) {
    if (end <= start) return std::nullopt;
    auto url = URL::make(std::string(prefix) + std::string(text.substr(start, end - start)));
    if (!url) return std::nullopt;
    return LinkDetector::Match{std::move(*url), start, end - start};
}

// A link that starts with a scheme at `at` (a word start). `scanned` is set to where the
// caller may resume when nothing matches: past a candidate that did not form a URL, so
// that a long run of broken candidates is not scanned over and over.
std::optional<LinkDetector::Match> schemeLink(std::string_view text, std::size_t at, std::size_t& scanned) {
    std::size_t i = at;
    while (i < text.size() && isSchemeChar(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    std::size_t rest = i + 1;
    if (text.substr(rest, 2) == "//") {
        rest += 2;
    } else {
        bool opaque = false;
        for (auto scheme : opaqueSchemes) {
            opaque = opaque || (i - at == scheme.size() && startsWithIgnoringCase(text, at, scheme));
        }
        if (!opaque) return std::nullopt;
    }
    const std::size_t body = bodyEnd(text, rest);
    const std::size_t end = trimEnd(text, rest, body);
    if (end == rest) return std::nullopt;  // nothing after the scheme
    scanned = body;
    return makeMatch(text, at, end, "");
}

std::optional<LinkDetector::Match> wwwLink(std::string_view text, std::size_t at, std::size_t& scanned) {
    if (!startsWithIgnoringCase(text, at, "www.")) return std::nullopt;
    const std::size_t host = at + 4;
    if (host >= text.size() || !isLabelChar(text[host])) return std::nullopt;
    const std::size_t body = bodyEnd(text, at);
    const std::size_t end = trimEnd(text, at, body);
    if (end <= host) return std::nullopt;
    scanned = body;
    return makeMatch(text, at, end, "http://");
}

// local@label.label…; the last label holds letters only, at least two.
std::optional<LinkDetector::Match> emailAddress(std::string_view text, std::size_t at) {
    std::size_t i = at;
    while (i < text.size() && isLocalPartChar(text[i])) ++i;
    if (i == at || i >= text.size() || text[i] != '@') return std::nullopt;
    if (text[at] == '.' || text[i - 1] == '.') return std::nullopt;
    std::size_t pos = i + 1;
    std::size_t end = pos;
    std::size_t labels = 0;
    bool lastAlpha = false;
    std::size_t lastLength = 0;
    for (;;) {
        const std::size_t labelStart = pos;
        bool alpha = true;
        while (pos < text.size() && isLabelChar(text[pos])) {
            alpha = alpha && isAlpha(text[pos]);
            ++pos;
        }
        if (pos == labelStart || text[labelStart] == '-' || text[pos - 1] == '-') break;
        ++labels;
        end = pos;
        lastAlpha = alpha;
        lastLength = pos - labelStart;
        if (pos + 1 < text.size() && text[pos] == '.' && isLabelChar(text[pos + 1])) {
            ++pos;
            continue;
        }
        break;
    }
    if (labels < 2 || !lastAlpha || lastLength < 2) return std::nullopt;
    return makeMatch(text, at, end, "mailto:");
}

}  // namespace

std::optional<LinkDetector::Match> LinkDetector::firstMatch(std::string_view text) {
    // Each kind is tried only where a word of its characters starts, and a candidate that
    // does not form a URL is skipped whole, so the work stays linear in the text.
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        const char before = at == 0 ? ' ' : text[at - 1];
        std::size_t scanned = at;
        if (isAlpha(c) && !isSchemeChar(before)) {
            if (auto m = schemeLink(text, at, scanned)) return m;
            if (auto m = wwwLink(text, at, scanned)) return m;
        }
        if (scanned == at && isLocalPartChar(c) && !isLocalPartChar(before)) {
            if (auto m = emailAddress(text, at)) return m;
        }
        at = scanned > at ? scanned : at + 1;
    }
    return std::nullopt;
}

}  // namespace pivra
