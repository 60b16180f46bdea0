#pragma once
// The shortlink resolver: turns a link on an allow-listed URL-shortener or link-protection
// host into the URL it redirects to.
//
// The static host rules and built-in host lists are plain functions of their arguments and
// constant sets: they keep no state, do no I/O and may be called from any thread.
//
// How the resolver runs. resolve() is a blocking call on the caller's thread; calls from
// several threads run side by side, as resolutions interleave at their network waits. The
// one piece of shared state, the result cache, is read and written under the resolver's
// mutex, and only between waits (the cache lookup, and the store when a call finishes),
// never across one, so the mutex is the resolver's one-at-a-time section. Every network
// wait (address lookup, HEAD or GET) runs in a deadline race (beforeDeadline): the operation
// on a thread of its own, the caller waiting until the operation's outcome, the deadline or
// the caller's cancellation, whichever comes first. Cancelling a call is requesting stop on
// the std::stop_token passed to resolve(). The deadline is a point on the steady clock, so
// that wall-clock changes neither shorten nor stretch it; cache expiry uses the wall clock.

#include <pivra/platform/date.hpp>
#include <pivra/platform/logger.hpp>
#include <pivra/platform/url.hpp>
#include <pivra/shortlink/shortlink_resolution_mode.hpp>
#include <pivra/shortlink/url_loading.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

class ShortlinkResolver {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    using AddressList = std::vector<std::string>;
    // Public addresses of a host (non-empty, distinct, in the system resolver's order), or none.
    // The stop token fires when the caller stops waiting; a lookup may ignore it, its late
    // answer is dropped.
    using PublicAddressResolver = std::function<std::optional<AddressList>(const std::string& host, std::stop_token)>;
    // Loads a request and gives its response. `pinnedAddresses` are the addresses found for the
    // hop being loaded (bound for exactly this load); the stop token fires when the load's
    // outcome is no longer wanted.
    using ResponseLoader = std::function<Outcome<URLResponse>(
        const URLRequest&, const URLSession&, const std::optional<AddressList>& pinnedAddresses, std::stop_token)>;
    using Clock = std::function<Date()>;

    static constexpr std::size_t cacheMax = 256;
    static constexpr double cacheTTL = 3600;

    // The one resolver, with the public-address lookup and the pinned curl loader.
    static ShortlinkResolver& shared();

    ShortlinkResolver(const ShortlinkResolver&) = delete;
    ShortlinkResolver& operator=(const ShortlinkResolver&) = delete;

    // Every URL reached is judged, matched against the allow-list, looked up, pinned and
    // requested with its host in the one ASCII form a browser-grade client connects under
    // (a URL whose host has none is refused); the URLs returned are as they were given.
    // The URL that the allow-listed redirect chain from `url` ends at (fresh or cached), the
    // first redirect target that leaves the allow-list, or, on refusal or any failure, the
    // start URL (`url` without user and password). Never throws. Returns soon after
    // `timeout` seconds at the latest. `timeout` must be positive, finite and below 2^64
    // nanoseconds and `maxHops` must not be negative; otherwise the start URL comes back at
    // once, nothing cached. Stop on `cancellation` ends the wait in progress.
    URL resolve(const URL& url, const std::set<std::string>& allowlist, ShortlinkResolutionMode mode, double timeout,
                int maxHops, std::stop_token cancellation = {});

    // Addresses for a URL's host under the deadline, looked up under the host's ASCII form
    // (the one requests carry): none for a scheme other than http(s), no host or none in
    // that form, a refused lookup, the deadline or cancellation.
    std::optional<AddressList> publicAddresses(const URL& url, Deadline deadline, std::stop_token cancellation) const;

    // The URL without user and password; the URL itself when it cannot be taken apart.
    static URL removingCredentials(const URL& url);

    // --- Deadline race ----------------------------------------------------------------------

    // Runs `operation` on a thread of its own and gives whichever comes first: its outcome,
    // URL error timedOut when the deadline passes (at once, without running the operation,
    // when no time remains), or the cancellation error when `cancellation` fires. The
    // operation's stop token fires once its outcome is no longer wanted; the caller never
    // waits for it to end. Defined in the library for the two outcomes the resolver races
    // (address lists and responses).
    template <typename T>
    static Outcome<T> beforeDeadline(Deadline deadline, std::function<Outcome<T>(std::stop_token)> operation,
                                     std::stop_token cancellation);

    // --- Public-address guard and address lookup ---------------------------------------------

    // Whether an address (network byte order) lies outside every loopback, private,
    // link-local, shared, documentation, benchmarking, multicast and reserved range.
    static bool isPublicIPv4(const std::array<std::uint8_t, 4>& address) noexcept;
    static bool isPublicIPv6(const std::array<std::uint8_t, 16>& address) noexcept;
    // False for "localhost" and names under it, for non-public address literals and for any
    // other text with ":"; true for every other name (names are judged by the lookup).
    static bool isPublicHostLiteral(std::string_view host);
    // The system resolver's addresses for a host (4 or 16 bytes each, in its order, repeats
    // kept), or none. Blocks for the duration of the query.
    static std::optional<std::vector<std::vector<std::uint8_t>>> lookUpAddresses(const std::string& host);
    // The presentation form of a 4- or 16-byte address; none for any other length.
    static std::optional<std::string> addressString(std::span<const std::uint8_t> address);
    // The host's addresses as distinct strings when every one of them is public; none otherwise.
    static std::optional<AddressList> lookUpPublicAddresses(const std::string& host);
    // The default lookup: none at once for a refused host text, else lookUpPublicAddresses.
    static std::optional<AddressList> defaultResolvePublicAddresses(const std::string& host, std::stop_token);
    // The default loader: the pinned curl transport with the hop's addresses; cannotFindHost
    // without addresses. The session is not used.
    static Outcome<URLResponse> defaultResponseLoader(const URLRequest& request, const URLSession& session,
                                                      const std::optional<AddressList>& pinnedAddresses,
                                                      std::stop_token cancellation);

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

private:
    friend struct ShortlinkResolverFactory;

    ShortlinkResolver(PublicAddressResolver resolvePublicAddresses, ResponseLoader responseLoader, Clock now,
                      Logger logger);

    struct CacheKey {
        URL url;
        std::vector<std::string> allowlist;  // canonical, sorted ascending
        ShortlinkResolutionMode mode;
        friend bool operator==(const CacheKey&, const CacheKey&) = default;
        friend bool operator<(const CacheKey& a, const CacheKey& b) {
            if (a.url.absoluteString() != b.url.absoluteString()) return a.url.absoluteString() < b.url.absoluteString();
            if (a.allowlist != b.allowlist) return a.allowlist < b.allowlist;
            return a.mode < b.mode;
        }
    };
    struct CacheEntry {
        URL resolved;
        Date expires;
    };

    URL finish(const CacheKey& key, const URL& resolved);
    void logFailure(const URL& hop, const ShortlinkError& error) const;

    const PublicAddressResolver resolvePublicAddresses_;
    const ResponseLoader responseLoader_;
    const Clock now_;
    const Logger logger_;
    std::mutex mutex_;  // guards cache_
    std::map<CacheKey, CacheEntry> cache_;
};

}  // namespace pivra
