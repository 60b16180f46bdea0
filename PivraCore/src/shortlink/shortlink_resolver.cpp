// The shortlink resolver: hop-by-hop redirect following under a deadline, with a bounded,
// expiring result cache.

#include <pivra/platform/text.hpp>
#include <pivra/shortlink/pinned_curl_transport.hpp>
#include <pivra/shortlink/shortlink_resolver.hpp>

#include "shortlink/connection_host.hpp"
#include "shortlink/deadline_race.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cmath>

namespace pivra {

// The two outcomes the resolver races.
template Outcome<std::optional<ShortlinkResolver::AddressList>>
ShortlinkResolver::beforeDeadline<std::optional<ShortlinkResolver::AddressList>>(
    Deadline, std::function<Outcome<std::optional<AddressList>>(std::stop_token)>, std::stop_token);
template Outcome<URLResponse> ShortlinkResolver::beforeDeadline<URLResponse>(
    Deadline, std::function<Outcome<URLResponse>(std::stop_token)>, std::stop_token);

namespace {

// Timeouts from here up are treated as this long: the deadline must stay representable on
// the steady clock, and no call can wait that long anyway.
constexpr double longestTimeout = 3e9;  // seconds, about 95 years
// A timeout must stay below 2^64 nanoseconds.
constexpr double timeoutLimit = 18446744073.709551616;

bool isHTTPScheme(const std::optional<std::string>& scheme) {
    if (!scheme) return false;
    const std::string lowered = text::lowercased(*scheme);
    return lowered == "http" || lowered == "https";
}

bool isRedirect(std::int64_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

ShortlinkResolver::ShortlinkResolver(PublicAddressResolver resolvePublicAddresses, ResponseLoader responseLoader,
                                     Clock now, Logger logger)
    : resolvePublicAddresses_(std::move(resolvePublicAddresses)),
      responseLoader_(std::move(responseLoader)),
      now_(std::move(now)),
      logger_(std::move(logger)) {}

ShortlinkResolver& ShortlinkResolver::shared() {
    // Never destroyed: threads of abandoned lookups may still run at process exit.
    static ShortlinkResolver* const instance = new ShortlinkResolver(
        defaultResolvePublicAddresses, defaultResponseLoader, [] { return Date::now(); },
        Logger("com.pivra.core", "shortlink"));
    return *instance;
}

URL ShortlinkResolver::removingCredentials(const URL& url) {
    // Only the user information goes; every other byte of the text stays as it was.
    auto parsed = boost::urls::parse_uri_reference(url.absoluteString());
    if (!parsed) return url;
    boost::urls::url rebuilt(*parsed);
    if (!rebuilt.has_userinfo()) return url;
    rebuilt.remove_userinfo();
    auto result = URL::make(rebuilt.buffer());
    return result ? *result : url;
}

Outcome<URLResponse> ShortlinkResolver::defaultResponseLoader(const URLRequest& request, const URLSession&,
                                                             const std::optional<AddressList>& pinnedAddresses,
                                                             std::stop_token cancellation) {
    if (!pinnedAddresses || pinnedAddresses->empty()) return ShortlinkError::url(URLErrorCode::cannotFindHost);
    return PinnedCurlTransport::response(request, *pinnedAddresses, std::move(cancellation));
}

std::optional<ShortlinkResolver::AddressList> ShortlinkResolver::publicAddresses(const URL& url, Deadline deadline,
                                                                                 std::stop_token cancellation) const {
    if (!isHTTPScheme(url.scheme())) return std::nullopt;
    // The name looked up is the name the request will carry and the pin will cover.
    const auto request = detail::withConnectionHost(url);
    if (!request) return std::nullopt;
    auto host = request->host();
    if (!host) return std::nullopt;
    // A copy of the lookup goes with the operation: it may outlive this call (and this
    // resolver) when the race gives up on it.
    auto lookup = resolvePublicAddresses_;
    auto result = beforeDeadline<std::optional<AddressList>>(
        deadline,
        [lookup, host = std::move(*host)](std::stop_token token) -> Outcome<std::optional<AddressList>> {
            return lookup(host, token);
        },
        std::move(cancellation));
    // Timed out or cancelled: no addresses, silently.
    return result ? result.value() : std::nullopt;
}

URL ShortlinkResolver::resolve(const URL& url, const std::set<std::string>& allowlist, ShortlinkResolutionMode mode,
                               double timeout, int maxHops, std::stop_token cancellation) {
    const URL start = removingCredentials(url);
    const std::set<std::string> canonical = canonicalHostAllowlist(allowlist);
    if (!(timeout > 0) || !(timeout < timeoutLimit) || maxHops < 0) return start;
    // Each URL reached is judged, looked up, pinned and requested under one spelling of its
    // host, the one the request carries (its "request URL" below); the URLs themselves, as
    // given, are what the call returns and caches. A host without that spelling is refused.
    const auto startRequest = detail::withConnectionHost(start);
    if (!startRequest || !isConfiguredShortlinkURL(*startRequest, canonical, mode)) return start;

    const CacheKey key{start, std::vector<std::string>(canonical.begin(), canonical.end()), mode};
    {
        std::lock_guard lock(mutex_);
        const auto entry = cache_.find(key);
        if (entry != cache_.end() && entry->second.expires > now_()) return entry->second.resolved;
    }

    const Deadline deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(timeout, longestTimeout)));

    URLSessionConfiguration configuration = URLSessionConfiguration::ephemeral();
    configuration.requestCachePolicy = URLRequestCachePolicy::reloadIgnoringLocalAndRemoteCacheData;
    configuration.timeoutIntervalForRequest = timeout;
    configuration.timeoutIntervalForResource = timeout;
    configuration.httpAdditionalHeaders = {{"User-Agent", "Pivra/1.0"}};
    // Shared with the loads, which may outlive this call when a race gives up on them.
    const auto session = std::make_shared<URLSession>(configuration, std::make_shared<NoRedirectDelegate>());
    struct InvalidateOnExit {
        URLSession& session;
        ~InvalidateOnExit() { session.invalidateAndCancel(); }
    } invalidateOnExit{*session};

    const auto loader = responseLoader_;
    const auto load = [&](const URLRequest& request, const AddressList& addresses) {
        return beforeDeadline<URLResponse>(
            deadline,
            [loader, session, request, addresses](std::stop_token token) {
                // The hop's addresses are bound for exactly this load.
                const std::optional<AddressList> pinnedAddresses = addresses;
                return loader(request, *session, pinnedAddresses, token);
            },
            cancellation);
    };

    URL current = start;
    URL currentRequest = *startRequest;
    std::set<std::string> visited;                  // by request URL text
    std::map<std::string, AddressList> addressMap;  // by request URL text
    int hops = 0;
    if (maxHops == 0) return finish(key, current);

    while (true) {
        if (!(detail::secondsUntil(deadline) > 0)) return start;
        const std::string& requestText = currentRequest.absoluteString();
        if (visited.contains(requestText)) return finish(key, current);
        visited.insert(requestText);

        AddressList addresses;
        if (const auto known = addressMap.find(requestText); known != addressMap.end()) {
            addresses = known->second;
        } else {
            auto found = publicAddresses(currentRequest, deadline, cancellation);
            if (!found) return start;
            addresses = *found;
            addressMap.emplace(requestText, std::move(*found));
        }
        if (addresses.empty()) return start;

        double remaining = detail::secondsUntil(deadline);
        if (!(remaining > 0)) return start;
        URLRequest request(currentRequest, URLRequestCachePolicy::useProtocolCachePolicy, remaining);
        request.httpMethod = "HEAD";
        request.setValue(std::nullopt, "Cookie");
        auto response = load(request, addresses);
        if (!response) {
            logFailure(current, response.error());
            return start;
        }
        if (response.value().http &&
            (response.value().http->statusCode == 405 || response.value().http->statusCode == 501)) {
            remaining = detail::secondsUntil(deadline);
            if (!(remaining > 0)) return start;
            request.httpMethod = "GET";
            request.timeoutInterval = remaining;
            request.setValue("bytes=0-0", "Range");
            response = load(request, addresses);
            if (!response) {
                logFailure(current, response.error());
                return start;
            }
        }

        const auto& http = response.value().http;
        if (!http || !isRedirect(http->statusCode)) return finish(key, current);
        const auto location = http->value("Location");
        if (!location) return finish(key, current);
        const auto next = URL::make(*location, current);
        if (!next) return finish(key, current);
        const URL target = removingCredentials(*next);

        if (!isHTTPScheme(target.scheme())) return start;
        auto targetRequest = detail::withConnectionHost(target);
        const auto targetHost = targetRequest ? targetRequest->host() : std::nullopt;
        if (!targetHost || !isPublicHostLiteral(*targetHost)) return start;
        if (!isConfiguredShortlinkURL(*targetRequest, canonical, mode)) return target;
        auto targetAddresses = publicAddresses(*targetRequest, deadline, cancellation);
        if (!targetAddresses) return start;
        addressMap.insert_or_assign(targetRequest->absoluteString(), std::move(*targetAddresses));

        current = target;
        currentRequest = std::move(*targetRequest);
        ++hops;
        if (hops == maxHops) return finish(key, current);
    }
}

URL ShortlinkResolver::finish(const CacheKey& key, const URL& resolved) {
    std::lock_guard lock(mutex_);
    const Date now = now_();
    cache_.insert_or_assign(key, CacheEntry{resolved, Date{now.timeIntervalSinceReferenceDate + cacheTTL}});
    if (cache_.size() > cacheMax) {
        auto oldest = cache_.begin();
        for (auto entry = cache_.begin(); entry != cache_.end(); ++entry) {
            if (entry->second.expires < oldest->second.expires) oldest = entry;
        }
        cache_.erase(oldest);
    }
    return resolved;
}

void ShortlinkResolver::logFailure(const URL& hop, const ShortlinkError& error) const {
    if (!logger_.isEnabled(LogLevel::error)) return;
    const auto scheme = hop.scheme();
    const auto host = hop.host();
    const std::string where = scheme && host ? text::lowercased(*scheme) + "://" + *host : "<invalid URL>";
    logger_.error("Shortlink resolution failed for %s: %s", {LogArgument(where), LogArgument(error.localizedDescription())});
}

}  // namespace pivra
