#pragma once
// The small URL-loading vocabulary of the shortlink resolver: errors, outcomes, requests,
// responses, and a URL-loading session (libcurl) whose delegate may refuse redirects.
//
// Asynchronous operations of the resolver are blocking calls here. A caller's cancellation
// is a std::stop_token: requesting stop on its source cancels the call, which then ends
// with the cancellation error.

#include <pivra/platform/url.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pivra {

// URL-loading error codes, with the desktop platform's values.
enum class URLErrorCode : int {
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    badServerResponse = -1011,
};

// An error of a load: a URL error (no further information), the cancellation of the
// calling task, or a failure of the operating system (starting curl, writing to it).
struct ShortlinkError {
    enum class Domain { url, cancellation, system };

    Domain domain = Domain::url;
    int code = 0;        // the URLErrorCode, or errno for system errors
    std::string detail;  // for system errors: the operation that failed

    static ShortlinkError url(URLErrorCode code) { return {Domain::url, static_cast<int>(code), {}}; }
    static ShortlinkError cancellation() { return {Domain::cancellation, 0, {}}; }
    static ShortlinkError system(int errorNumber, std::string operation) {
        return {Domain::system, errorNumber, std::move(operation)};
    }

    bool is(URLErrorCode c) const noexcept { return domain == Domain::url && code == static_cast<int>(c); }
    bool isCancellation() const noexcept { return domain == Domain::cancellation; }

    // A short English description, as the failure log shows it.
    std::string localizedDescription() const;

    friend bool operator==(const ShortlinkError&, const ShortlinkError&) = default;
};

// A value or the error that ended the operation (the C++20 stand-in for a throwing call).
template <typename T>
class Outcome {
public:
    Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Outcome(ShortlinkError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const ShortlinkError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, ShortlinkError> state_;
};

// Header fields in the order they were set; names compare without regard to letter case.
using HTTPHeaderFields = std::vector<std::pair<std::string, std::string>>;

enum class URLRequestCachePolicy : int {
    useProtocolCachePolicy = 0,
    reloadIgnoringLocalCacheData = 1,
    reloadIgnoringLocalAndRemoteCacheData = 4,
};

struct URLRequest {
    explicit URLRequest(std::optional<URL> url,
                        URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy,
                        double timeoutInterval = 60.0)
        : url(std::move(url)), cachePolicy(cachePolicy), timeoutInterval(timeoutInterval) {}

    std::optional<URL> url;
    URLRequestCachePolicy cachePolicy;
    double timeoutInterval;                         // seconds
    std::optional<std::string> httpMethod = "GET";  // none counts as no method
    HTTPHeaderFields headerFields;

    // Sets a field, replacing any field of the same name in any letter case; none removes it.
    void setValue(std::optional<std::string> value, std::string_view field);
    std::optional<std::string> value(std::string_view field) const;
};

struct HTTPURLResponse {
    std::optional<URL> url;
    std::int64_t statusCode = 0;
    HTTPHeaderFields headerFields;  // names unique in their exact spelling

    // Field names match without regard to letter case; of two names that differ only in
    // letter case, the one that came later in the response wins.
    std::optional<std::string> value(std::string_view field) const;
};

// A response of any protocol; `http` is present for an HTTP response.
struct URLResponse {
    std::optional<URL> url;
    std::optional<HTTPURLResponse> http;

    static URLResponse fromHTTP(HTTPURLResponse response) {
        URLResponse r;
        r.url = response.url;
        r.http = std::move(response);
        return r;
    }
};

// Configuration of a session. Sessions never store cookies, credentials or responses
// (the ephemeral kind is the only kind), so only these settings remain.
struct URLSessionConfiguration {
    URLRequestCachePolicy requestCachePolicy = URLRequestCachePolicy::useProtocolCachePolicy;
    double timeoutIntervalForRequest = 60.0;     // seconds
    double timeoutIntervalForResource = 604800.0;
    HTTPHeaderFields httpAdditionalHeaders;      // added to every request that lacks the field

    static URLSessionConfiguration ephemeral() { return {}; }
};

// Decides whether a session follows a redirect: the request to follow, or none to deliver
// the redirect answer itself as the response.
class URLSessionTaskDelegate {
public:
    virtual ~URLSessionTaskDelegate() = default;
    virtual std::optional<URLRequest> willPerformHTTPRedirection(const HTTPURLResponse& response,
                                                                 const URLRequest& newRequest) = 0;
};

// Refuses every redirect, so that a load receives the redirect answer itself.
class NoRedirectDelegate final : public URLSessionTaskDelegate {
public:
    std::optional<URLRequest> willPerformHTTPRedirection(const HTTPURLResponse&, const URLRequest&) override {
        return std::nullopt;
    }
};

// A URL-loading session over libcurl (opened on the first load, not linked). A load returns
// once the response head has arrived (the body is not read); redirects are followed only as
// far as the delegate allows. Every connection is pinned: it goes only to addresses judged
// for the host it requests, and the host is requested in the one form a browser-grade client
// would connect under, so libcurl has no other name left to look up.
// Thread-safe: loads may run concurrently with each other and with invalidateAndCancel.
class URLSession {
public:
    URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionTaskDelegate> delegate);
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    const URLSessionConfiguration& configuration() const noexcept { return configuration_; }
    const std::shared_ptr<URLSessionTaskDelegate>& delegate() const noexcept { return delegate_; }

    // Loads the request ("GET" or "HEAD", http or https only). `pinnedAddresses` are the
    // addresses judged for the request's host; any other host (a redirect's, or the request's
    // own when there are none) is judged by the public-address lookup first. Errors: the URL
    // errors (cannotFindHost when a host has no judged addresses), the cancellation error when
    // the stop token fires or the session is invalidated, a system error when libcurl cannot
    // be loaded.
    Outcome<URLResponse> load(const URLRequest& request, const std::optional<std::vector<std::string>>& pinnedAddresses,
                              std::stop_token cancellation = {}) const;

    // Cancels every load in progress and refuses later ones.
    void invalidateAndCancel() noexcept { invalidated_.store(true); }
    bool isInvalidated() const noexcept { return invalidated_.load(); }

private:
    URLSessionConfiguration configuration_;
    std::shared_ptr<URLSessionTaskDelegate> delegate_;
    std::atomic<bool> invalidated_{false};
};

}  // namespace pivra
