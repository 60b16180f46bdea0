// Host rules and built-in host lists of the shortlink resolver.

#include <pivra/platform/text.hpp>
#include <pivra/shortlink/shortlink_resolver.hpp>

#include <initializer_list>

namespace pivra {

namespace {

constexpr std::size_t maxHostLength = 253;
constexpr std::size_t maxLabelLength = 63;

bool isLabelCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::set<std::string> makeHostSet(std::initializer_list<const char*> hosts) {
    return std::set<std::string>(hosts.begin(), hosts.end());
}

}  // namespace

std::optional<std::string> ShortlinkResolver::canonicalHost(std::string_view host) {
    std::string text = text::lowercased(text::trimmed(host));
    while (!text.empty() && text.back() == '.') text.pop_back();
    if (text.empty()) return std::nullopt;
    // Every accepted host is pure ASCII, where characters are bytes. A text over the limit
    // in bytes but not in characters holds non-ASCII characters, which the label rules
    // refuse anyway, so the byte count gives the same answer.
    if (text.size() > maxHostLength) return std::nullopt;
    if (text.find_first_of("/:@*") != std::string::npos) return std::nullopt;

    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view label =
            std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty()) return std::nullopt;
        if (label.front() == '-' || label.back() == '-') return std::nullopt;
        for (unsigned char c : label) {
            if (!isLabelCharacter(c)) return std::nullopt;  // non-ASCII, capitals cannot remain
        }
        // All ASCII from here on: the byte count is the character count.
        if (label.size() > maxLabelLength) return std::nullopt;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return text;
}

bool ShortlinkResolver::isConfiguredShortlinkHost(std::string_view host, const std::set<std::string>& allowlist,
                                                  ShortlinkResolutionMode mode) {
    const std::string lowered = text::lowercased(host);
    const bool suffixes = mode == ShortlinkResolutionMode::domainSuffixHTTPAndHTTPS;
    for (const std::string& entry : allowlist) {
        const std::string loweredEntry = text::lowercased(entry);
        if (text::equal(lowered, loweredEntry)) return true;
        if (suffixes && text::hasSuffix(lowered, "." + loweredEntry)) return true;
    }
    return false;
}

bool ShortlinkResolver::isConfiguredShortlinkURL(const URL& url, const std::set<std::string>& allowlist,
                                                 ShortlinkResolutionMode mode) {
    const auto scheme = url.scheme();
    if (!scheme) return false;
    const std::string lowered = text::lowercased(*scheme);
    const auto host = url.host();
    if (!host) return false;
    if (lowered != "http" && lowered != "https") return false;
    if (mode == ShortlinkResolutionMode::exactHostHTTPS && lowered != "https") return false;
    return isConfiguredShortlinkHost(*host, allowlist, mode);
}

const std::set<std::string>& ShortlinkResolver::defaultShortenerHosts() {
    static const std::set<std::string> hosts = makeHostSet({
        "bit.ly", "tinyurl.com", "t.co", "goo.gl", "ow.ly", "buff.ly", "lnkd.in", "fb.me", "redd.it",
        "is.gd", "rebrand.ly", "t.ly", "cutt.ly", "rb.gy", "shorturl.at", "tiny.cc", "bl.ink",
    });
    return hosts;
}

const std::set<std::string>& ShortlinkResolver::finickyV4ShortenerHosts() {
    static const std::set<std::string> hosts = makeHostSet({
        // URL shorteners, a software vendor's and a music service's among them.
        "aka.ms", "spoti.fi", "bit.ly", "tinyurl.com", "t.co", "goo.gl", "ow.ly", "buff.ly", "is.gd",
        "v.gd", "lnkd.in", "fb.me", "amzn.to", "dlvr.it",
        // A messaging application's link service.
        "t.me", "telegram.me",
        // E-mail link protection.
        "urldefense.com", "safelinks.protection.outlook.com",
    });
    return hosts;
}

const std::set<std::string>& ShortlinkResolver::finickyV3ShortenerHosts() {
    static const std::set<std::string> hosts = makeHostSet({
        "bit.ly", "j.mp", "tinyurl.com", "t.co", "goo.gl", "ow.ly", "buff.ly", "is.gd", "v.gd", "lnkd.in",
        "fb.me", "amzn.to", "dlvr.it", "trib.al", "su.pr",
    });
    return hosts;
}

}  // namespace pivra
