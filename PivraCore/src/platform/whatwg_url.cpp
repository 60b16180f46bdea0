// The browser-style URL parser without base URL. It walks the input once and
// writes the serialisation (href) as it goes, recording where each component
// lands, instead of building the components separately and joining them later.
// Only the states reachable without a base URL exist here.

#include <pivra/platform/whatwg_url.hpp>

#include "platform/whatwg_url_internal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pivra {

namespace {

using whatwg::appendPercentEncoded;

bool isASCIIAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) noexcept { return c >= '0' && c <= '9'; }
char toLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool isSchemeChar(char c) noexcept {
    return isASCIIAlpha(c) || isASCIIDigit(c) || c == '+' || c == '-' || c == '.';
}

// The schemes with a fixed authority-based shape, by their default port; -1
// for file (no default port), 0 for a scheme that is not special.
int specialSchemePort(std::string_view scheme) noexcept {
    switch (scheme.size()) {
    case 2:
        return scheme == "ws" ? 80 : 0;
    case 3:
        return scheme == "wss" ? 443 : scheme == "ftp" ? 21 : 0;
    case 4:
        return scheme == "http" ? 80 : scheme == "file" ? -1 : 0;
    case 5:
        return scheme == "https" ? 443 : 0;
    default:
        return 0;
    }
}

// Bytes that end an authority or a path segment: '/', '?', '#' always, '\\'
// too in special URLs.
enum Delimiter : std::uint8_t { kEndsSpecial = 1, kEndsNonSpecial = 2 };
constexpr std::array<std::uint8_t, 256> kDelimiters = [] {
    std::array<std::uint8_t, 256> table{};
    table['/'] = table['?'] = table['#'] = kEndsSpecial | kEndsNonSpecial;
    table['\\'] = kEndsSpecial;
    return table;
}();

// "." and its percent-encoded spelling.
bool isSingleDot(std::string_view s) noexcept {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}

bool isDoubleDot(std::string_view s) noexcept {
    switch (s.size()) {
    case 2:
        return s == "..";
    case 4:
        return (s[0] == '.' && isSingleDot(s.substr(1))) || (isSingleDot(s.substr(0, 3)) && s[3] == '.');
    case 6:
        return isSingleDot(s.substr(0, 3)) && isSingleDot(s.substr(3));
    default:
        return false;
    }
}

// "C:" or "C|": a drive letter that a file URL keeps at the start of its path.
bool isWindowsDriveLetter(std::string_view s) noexcept {
    return s.size() == 2 && isASCIIAlpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// How a UTF-8 sequence that starts with lead byte b goes on, as the Encoding Standard
// decodes it: how many continuation bytes follow and the range allowed for the first
// (later ones are 0x80-0xBF). False for a byte that starts no sequence.
inline bool utf8Lead(unsigned char b, std::size_t& needed, unsigned char& lower, unsigned char& upper) {
    lower = 0x80;
    upper = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
        needed = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
        needed = 2;
        if (b == 0xe0) lower = 0xa0;
        if (b == 0xed) upper = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        needed = 3;
        if (b == 0xf0) lower = 0x90;
        if (b == 0xf4) upper = 0x8f;
    } else {
        return false;
    }
    return true;
}

// Whether the trimmed input can be parsed as it is: no tab or newline to remove
// and well-formed UTF-8. Plain ASCII goes eight bytes at a time.
bool isCleanInput(std::string_view text) noexcept {
    const std::size_t n = text.size();
    std::size_t i = 0;
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    constexpr std::uint64_t kBelowCR = 0x0e0e0e0e0e0e0e0eu;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            // No byte >= 0x80 and none below 0x0e (which covers tab, LF, CR):
            // with the high bits clear, a byte below 0x0e borrows into its own.
            if ((word & kHighBits) == 0 && ((word - kBelowCR) & ~word & kHighBits) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b == '\t' || b == '\n' || b == '\r') return false;
            ++i;
            continue;
        }
        std::size_t needed;
        unsigned char lower, upper;
        if (!utf8Lead(b, needed, lower, upper)) {
            return false;
        }
        if (n - i <= needed) return false;
        for (std::size_t k = 1; k <= needed; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c < lower || c > upper) return false;
            lower = 0x80;
            upper = 0xbf;
        }
        i += needed + 1;
    }
    return true;
}

// Decodes bytes as UTF-8, each maximal invalid subsequence becoming U+FFFD (as
// the Encoding Standard's decoder does), and drops tabs and newlines.
std::string cleanInput(std::string_view text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size() + 8);
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b != '\t' && b != '\n' && b != '\r') out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t needed;
        unsigned char lower, upper;
        if (!utf8Lead(b, needed, lower, upper)) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t seen = 0;
        while (seen < needed && i + 1 + seen < n) {
            const unsigned char c = static_cast<unsigned char>(text[i + 1 + seen]);
            if (c < lower || c > upper) break;
            lower = 0x80;
            upper = 0xbf;
            ++seen;
        }
        if (seen == needed) {
            out.append(text.data() + i, needed + 1);
        } else {
            // The bytes taken so far form one maximal subpart; the byte that
            // broke the sequence is read again on its own.
            out += kReplacement;
        }
        i += seen + 1;
    }
    return out;
}

}  // namespace

class WhatwgURLParser {
public:
    static std::optional<WhatwgURL> parse(std::string_view input);

private:
    explicit WhatwgURLParser(std::string_view in) : in_(in), n_(in.size()) {}

    bool run();
    bool parseAuthority();
    bool parseFile();
    void parsePathStart();
    void parsePath();
    void parseOpaquePath();
    void parseQueryAndFragment();
    void shortenPath();

    // The first delimiter at or after `i`, or the end of the input.
    std::size_t findDelimiter(std::size_t i) const noexcept {
        const std::uint8_t mask = url_.special_ ? kEndsSpecial : kEndsNonSpecial;
        while (i < n_ && (kDelimiters[static_cast<unsigned char>(in_[i])] & mask) == 0) ++i;
        return i;
    }
    int at(std::size_t i) const noexcept { return i < n_ ? static_cast<unsigned char>(in_[i]) : -1; }
    bool isSlash(int c) const noexcept { return c == '/' || (url_.special_ && c == '\\'); }
    void markNoHost() {
        const std::size_t here = out().size();
        url_.usernameBegin_ = url_.usernameEnd_ = url_.passwordBegin_ = url_.passwordEnd_ = here;
        url_.hostBegin_ = url_.hostEnd_ = url_.portEnd_ = here;
    }
    std::string& out() noexcept { return url_.href_; }

    std::string_view in_;
    std::size_t n_;
    std::size_t p_ = 0;
    WhatwgURL url_;
    bool file_ = false;
    int defaultPort_ = -1;
    std::size_t segments_ = 0;
};

std::optional<WhatwgURL> WhatwgURLParser::parse(std::string_view input) {
    // Leading and trailing C0 controls and spaces are not part of the URL.
    std::size_t begin = 0, end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    input = input.substr(begin, end - begin);

    std::string cleaned;
    if (!isCleanInput(input)) {
        cleaned = cleanInput(input);
        input = cleaned;
    }
    WhatwgURLParser parser(input);
    if (!parser.run()) return std::nullopt;
    return std::move(parser.url_);
}

bool WhatwgURLParser::run() {
    std::string& href = out();
    href.reserve(n_ + 16);

    // Scheme: an ASCII letter, then letters, digits, '+', '-', '.', up to ':'.
    if (n_ == 0 || !isASCIIAlpha(in_[0])) return false;
    std::size_t colon = 1;
    while (colon < n_ && isSchemeChar(in_[colon])) ++colon;
    if (colon == n_ || in_[colon] != ':') return false;
    href.append(in_.substr(0, colon));
    for (char& c : href) c = toLower(c);
    url_.schemeEnd_ = colon;
    href += ':';
    p_ = colon + 1;

    const std::string_view scheme = std::string_view(href).substr(0, colon);
    const int port = specialSchemePort(scheme);
    url_.special_ = port != 0;
    file_ = port < 0;
    defaultPort_ = port > 0 ? port : -1;

    if (file_) {
        if (!parseFile()) return false;
    } else if (url_.special_) {
        // Any run of slashes and backslashes (also none) leads to the authority.
        while (isSlash(at(p_))) ++p_;
        if (!parseAuthority()) return false;
        parsePathStart();
    } else if (at(p_) == '/' && at(p_ + 1) == '/') {
        p_ += 2;
        if (!parseAuthority()) return false;
        parsePathStart();
    } else if (at(p_) == '/') {
        ++p_;
        markNoHost();
        parsePath();
    } else {
        markNoHost();
        parseOpaquePath();
    }
    parseQueryAndFragment();
    return true;
}

bool WhatwgURLParser::parseAuthority() {
    std::string& href = out();
    const std::size_t end = findDelimiter(p_);
    const std::string_view authority = in_.substr(p_, end - p_);
    href += "//";
    url_.hasHost_ = true;

    // Credentials run up to the last '@'; earlier '@'s belong to them.
    std::string_view hostAndPort = authority;
    url_.usernameBegin_ = url_.usernameEnd_ = href.size();
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        hostAndPort = authority.substr(at + 1);
        if (hostAndPort.empty()) return false;
        const std::size_t split = userinfo.find(':');
        const std::string_view username = userinfo.substr(0, split);
        const std::string_view password =
            split == std::string_view::npos ? std::string_view() : userinfo.substr(split + 1);
        appendPercentEncoded(href, username, whatwg::kUserinfoSet);
        url_.usernameEnd_ = href.size();
        url_.passwordBegin_ = url_.passwordEnd_ = href.size();
        if (!password.empty()) {
            href += ':';
            url_.passwordBegin_ = href.size();
            appendPercentEncoded(href, password, whatwg::kUserinfoSet);
            url_.passwordEnd_ = href.size();
        }
        if (!username.empty() || !password.empty()) href += '@';
    } else {
        url_.passwordBegin_ = url_.passwordEnd_ = href.size();
    }

    // The port follows the first ':' outside brackets (IPv6 literals hold ':').
    std::size_t portColon = std::string_view::npos;
    bool insideBrackets = false;
    for (std::size_t i = 0; i < hostAndPort.size(); ++i) {
        const char c = hostAndPort[i];
        if (c == ':' && !insideBrackets) {
            portColon = i;
            break;
        }
        if (c == '[') insideBrackets = true;
        if (c == ']') insideBrackets = false;
    }
    const std::string_view hostText = hostAndPort.substr(0, portColon);
    if (hostText.empty() && (portColon != std::string_view::npos || url_.special_)) return false;

    url_.hostBegin_ = href.size();
    if (!whatwg::appendHost(href, hostText, !url_.special_)) return false;
    url_.hostEnd_ = url_.portEnd_ = href.size();

    if (portColon != std::string_view::npos) {
        const std::string_view digits = hostAndPort.substr(portColon + 1);
        std::uint32_t port = 0;
        for (char c : digits) {
            if (!isASCIIDigit(c)) return false;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return false;
        }
        if (!digits.empty() && static_cast<int>(port) != defaultPort_) {
            url_.port_ = static_cast<std::uint16_t>(port);
            href += ':';
            href += std::to_string(port);
            url_.portEnd_ = href.size();
        }
    }
    p_ = end;
    return true;
}

bool WhatwgURLParser::parseFile() {
    // A file URL always has a host, empty unless named after "//".
    std::string& href = out();
    href += "//";
    url_.hasHost_ = true;
    markNoHost();
    if (!isSlash(at(p_)) || !isSlash(at(p_ + 1))) {
        if (isSlash(at(p_))) ++p_;
        parsePath();
        return true;
    }
    p_ += 2;
    const std::size_t end = findDelimiter(p_);
    const std::string_view hostText = in_.substr(p_, end - p_);
    if (isWindowsDriveLetter(hostText)) {
        // "file://C:/x": the drive letter is the first path segment, not a host.
        parsePath();
        return true;
    }
    if (!hostText.empty()) {
        if (!whatwg::appendHost(href, hostText, false)) return false;
        if (std::string_view(href).substr(url_.hostBegin_) == "localhost") href.resize(url_.hostBegin_);
        url_.hostEnd_ = url_.portEnd_ = href.size();
    }
    p_ = end;
    parsePathStart();
    return true;
}

void WhatwgURLParser::parsePathStart() {
    if (url_.special_) {
        if (isSlash(at(p_))) ++p_;
        parsePath();
        return;
    }
    url_.pathBegin_ = url_.pathEnd_ = out().size();
    if (at(p_) == -1 || at(p_) == '?' || at(p_) == '#') return;
    if (at(p_) == '/') ++p_;
    parsePath();
}

void WhatwgURLParser::parsePath() {
    std::string& href = out();
    url_.pathBegin_ = href.size();
    segments_ = 0;
    while (true) {
        const std::size_t start = p_;
        p_ = findDelimiter(p_);
        const std::string_view segment = in_.substr(start, p_ - start);
        const bool slash = isSlash(at(p_));
        if (isDoubleDot(segment)) {
            shortenPath();
            if (!slash) {
                href += '/';
                ++segments_;
            }
        } else if (isSingleDot(segment)) {
            if (!slash) {
                href += '/';
                ++segments_;
            }
        } else {
            href += '/';
            const std::size_t segmentBegin = href.size();
            appendPercentEncoded(href, segment, whatwg::kPathSet);
            if (file_ && segments_ == 0 && isWindowsDriveLetter(segment)) href[segmentBegin + 1] = ':';
            ++segments_;
        }
        if (!slash) break;
        ++p_;
    }
    // A path starting with an empty segment and no host would read back as a
    // host ("scheme://..."); "/." in front keeps it a path.
    if (!url_.hasHost_ && segments_ > 1 && href.size() >= url_.pathBegin_ + 2 && href[url_.pathBegin_ + 1] == '/') {
        href.insert(url_.pathBegin_, "/.");
        url_.pathBegin_ += 2;
    }
    url_.pathEnd_ = href.size();
}

void WhatwgURLParser::shortenPath() {
    if (segments_ == 0) return;
    std::string& href = out();
    const std::size_t last = href.rfind('/');
    if (file_ && segments_ == 1) {
        // A file URL never climbs above its drive letter.
        const std::string_view first = std::string_view(href).substr(last + 1);
        if (first.size() == 2 && isASCIIAlpha(first[0]) && first[1] == ':') return;
    }
    href.resize(last);
    --segments_;
}

void WhatwgURLParser::parseOpaquePath() {
    std::string& href = out();
    url_.opaquePath_ = true;
    url_.pathBegin_ = href.size();
    std::size_t runStart = p_;
    while (p_ < n_ && in_[p_] != '?' && in_[p_] != '#') {
        // A space right before the query or fragment is escaped, so that the
        // path does not end in a space that a later re-parse would keep apart.
        if (in_[p_] == ' ' && (at(p_ + 1) == '?' || at(p_ + 1) == '#')) {
            appendPercentEncoded(href, in_.substr(runStart, p_ - runStart), whatwg::kC0ControlSet);
            href += "%20";
            runStart = p_ + 1;
        }
        ++p_;
    }
    appendPercentEncoded(href, in_.substr(runStart, p_ - runStart), whatwg::kC0ControlSet);
    url_.pathEnd_ = href.size();
}

void WhatwgURLParser::parseQueryAndFragment() {
    std::string& href = out();
    if (at(p_) == '?') {
        ++p_;
        const std::size_t end = std::min(in_.find('#', p_), n_);
        href += '?';
        appendPercentEncoded(href, in_.substr(p_, end - p_), url_.special_ ? whatwg::kSpecialQuerySet : whatwg::kQuerySet);
        p_ = end;
    }
    url_.queryEnd_ = href.size();
    if (at(p_) == '#') {
        href += '#';
        appendPercentEncoded(href, in_.substr(p_ + 1), whatwg::kFragmentSet);
    }
}

std::optional<WhatwgURL> WhatwgURL::parse(std::string_view input) { return WhatwgURLParser::parse(input); }

}  // namespace pivra
