#pragma once
// The shortlink resolver: turns a link on an allow-listed URL-shortener or link-protection
// host into the URL it redirects to.
//
// The static host rules and built-in host lists below are plain functions of their arguments
// and constant sets: they keep no state, do no I/O and may be called from any thread.

#include <pivra/platform/url.hpp>
#include <pivra/shortlink/shortlink_resolution_mode.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pivra {

class ShortlinkResolver {
public:
    // --- Host rules ------------------------------------------------------------------------

    // The canonical form of a host: trimmed, lower-cased (full Unicode mapping, so a
    // character that lower-cases to an ASCII letter counts as that letter), trailing dots
    // removed, at most 253 characters of dot-separated labels of 1 to 63 characters from
    // "a"-"z", "0"-"9" and "-", no label starting or ending with "-". No value otherwise.
    // No IDNA mapping takes place: an internationalised host must come in its ASCII form.
    static std::optional<std::string> canonicalHost(std::string_view host);

    // The set of canonical forms of the texts; texts without one are dropped silently.
    template <typename Texts>
    static std::set<std::string> canonicalHostAllowlist(const Texts& hosts) {
        std::set<std::string> out;
        for (const auto& host : hosts) {
            if (auto canonical = canonicalHost(std::string_view(host))) out.insert(std::move(*canonical));
        }
        return out;
    }

    // Whether the host (lower-cased, otherwise untouched) equals an allow-list entry or, in
    // domainSuffixHTTPAndHTTPS only, ends with "." followed by an entry.
    static bool isConfiguredShortlinkHost(std::string_view host, const std::set<std::string>& allowlist,
                                          ShortlinkResolutionMode mode);

    // Whether the URL has an "http" or "https" scheme (only "https" in exactHostHTTPS) and a
    // host that isConfiguredShortlinkHost accepts. Port, user, path, query and fragment do
    // not matter.
    static bool isConfiguredShortlinkURL(const URL& url, const std::set<std::string>& allowlist,
                                         ShortlinkResolutionMode mode);

    // --- Built-in host lists (built once, read-only, safe to read from any thread) ----------

    // Public URL shorteners, among them those of social networks and a professional network;
    // the default allow-list.
    static const std::set<std::string>& defaultShortenerHosts();
    // Shorteners (a software vendor's and a music service's among them), a messaging
    // application's link service and e-mail link-protection services.
    static const std::set<std::string>& finickyV4ShortenerHosts();
    // Shorteners.
    static const std::set<std::string>& finickyV3ShortenerHosts();
};

}  // namespace pivra
