// Requests, responses, errors, and the libcurl-backed URL-loading session.

#include <pivra/platform/text.hpp>
#include <pivra/shortlink/pinned_curl_transport.hpp>
#include <pivra/shortlink/shortlink_resolver.hpp>
#include <pivra/shortlink/url_loading.hpp>

#include "platform/shared_library.hpp"
#include "shortlink/connection_host.hpp"

// Only the declarations: libcurl is opened at run time, never linked.
#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace pivra {

namespace {

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> lastValue(const HTTPHeaderFields& fields, std::string_view name) {
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
        if (equalIgnoringASCIICase(field->first, name)) return field->second;
    }
    return std::nullopt;
}

}  // namespace

std::string ShortlinkError::localizedDescription() const {
    switch (domain) {
    case Domain::cancellation:
        return "The operation was cancelled.";
    case Domain::system:
        return "Could not " + detail + ": " + std::strerror(code);
    case Domain::url:
        break;
    }
    switch (static_cast<URLErrorCode>(code)) {
    case URLErrorCode::badURL: return "The URL is not valid.";
    case URLErrorCode::timedOut: return "The request timed out.";
    case URLErrorCode::unsupportedURL: return "The URL is not supported.";
    case URLErrorCode::cannotFindHost: return "A server with the specified hostname could not be found.";
    case URLErrorCode::cannotConnectToHost: return "Could not connect to the server.";
    case URLErrorCode::badServerResponse: return "The server returned a bad response.";
    }
    return "The URL could not be loaded (error " + std::to_string(code) + ").";
}

void URLRequest::setValue(std::optional<std::string> value, std::string_view field) {
    std::erase_if(headerFields, [&](const auto& f) { return equalIgnoringASCIICase(f.first, field); });
    if (value) headerFields.emplace_back(std::string(field), std::move(*value));
}

std::optional<std::string> URLRequest::value(std::string_view field) const { return lastValue(headerFields, field); }

std::optional<std::string> HTTPURLResponse::value(std::string_view field) const {
    return lastValue(headerFields, field);
}

// --- URLSession --------------------------------------------------------------------------------

namespace {

constexpr int maxSessionRedirects = 16;

// libcurl, opened on the first load of any session. Most processes never load a URL (a
// preview, a route, a profile registration), and linking libcurl would make every one of
// them map it and the many libraries it needs (TLS, Kerberos, LDAP, ...) at start.
struct CurlLibrary {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
};

// The library, or none when it cannot be opened. Opened (and initialised) once per process
// and never closed. It is found by its ABI name, the way the dynamic loader finds a linked
// library.
const CurlLibrary* curlLibrary() {
    static const CurlLibrary* const library = []() -> const CurlLibrary* {
        void* handle = shared_library::open("libcurl.so.4");
        if (!handle) return nullptr;
        CurlLibrary functions;
        using shared_library::bind;
        const bool bound = bind(handle, "curl_global_init", functions.globalInit) &&
                           bind(handle, "curl_easy_init", functions.easyInit) &&
                           bind(handle, "curl_easy_setopt", functions.easySetopt) &&
                           bind(handle, "curl_easy_perform", functions.easyPerform) &&
                           bind(handle, "curl_easy_cleanup", functions.easyCleanup) &&
                           bind(handle, "curl_slist_append", functions.slistAppend) &&
                           bind(handle, "curl_slist_free_all", functions.slistFreeAll);
        if (!bound || functions.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return new CurlLibrary(functions);
    }();
    return library;
}

// A header list freed when it goes out of scope.
class HeaderList {
public:
    explicit HeaderList(const CurlLibrary& curl) : curl_(curl) {}
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_.slistFreeAll(list_); }
    void append(const std::string& line) {
        if (curl_slist* grown = curl_.slistAppend(list_, line.c_str())) list_ = grown;
    }
    curl_slist* get() const noexcept { return list_; }

private:
    const CurlLibrary& curl_;
    curl_slist* list_ = nullptr;
};

struct Transfer {
    std::string head;  // the header lines of the responses received, as curl hands them over
    bool headOverflowed = false;
    bool bodyStarted = false;
    std::stop_token cancellation;
    const URLSession* session = nullptr;
    std::vector<detail::RawAddress> judged;  // the only addresses a connection may go to
};

size_t collectHeader(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (transfer->head.size() + bytes > PinnedCurlTransport::maxHeaderDumpBytes) {
        transfer->headOverflowed = true;
        return 0;  // aborts the transfer
    }
    transfer->head.append(data, bytes);
    return bytes;
}

// Only the head is wanted: the first byte of a body ends the transfer.
size_t stopAtBody(char*, size_t, size_t, void* context) {
    static_cast<Transfer*>(context)->bodyStarted = true;
    return 0;
}

int checkCancellation(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(context);
    return transfer->cancellation.stop_requested() || transfer->session->isInvalidated() ? 1 : 0;
}

// libcurl asks here for every socket it would connect. The pin already names the judged
// addresses; this refuses any other, whatever libcurl made of the name, so a connection can
// go nowhere else.
curl_socket_t openJudgedSocket(void* context, curlsocktype purpose, curl_sockaddr* address) {
    const auto* transfer = static_cast<const Transfer*>(context);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    detail::RawAddress target;
    target.family = address->family;
    if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        std::memcpy(target.bytes.data(), &in->sin_addr, 4);
    } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        std::memcpy(target.bytes.data(), &in6->sin6_addr, 16);
    } else {
        return CURL_SOCKET_BAD;
    }
    if (std::find(transfer->judged.begin(), transfer->judged.end(), target) == transfer->judged.end()) {
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

URLErrorCode errorCode(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return URLErrorCode::timedOut;
    case CURLE_UNSUPPORTED_PROTOCOL: return URLErrorCode::unsupportedURL;
    case CURLE_URL_MALFORMAT: return URLErrorCode::badURL;
    case CURLE_COULDNT_RESOLVE_HOST: return URLErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return URLErrorCode::cannotConnectToHost;
    default: return URLErrorCode::badServerResponse;
    }
}

long milliseconds(double seconds) {
    if (!(seconds > 0.001)) return 1;
    if (seconds > 2e6) return 2000000000L;
    return static_cast<long>(std::llround(seconds * 1000));
}

// One transfer without following redirects, to `target` (the request's URL with its host in
// the form a connection is made under) and only to `addresses`: the response head, or an error.
Outcome<URLResponse> loadOnce(const URLSession& session, const URLRequest& request, const URL& target,
                              const std::vector<std::string>& addresses, std::stop_token cancellation) {
    if (!request.url) return ShortlinkError::url(URLErrorCode::badURL);
    const auto scheme = request.url->scheme();
    const std::string loweredScheme = scheme ? text::lowercased(*scheme) : std::string();
    if (loweredScheme != "http" && loweredScheme != "https") return ShortlinkError::url(URLErrorCode::unsupportedURL);
    std::string method = request.httpMethod.value_or("");
    for (char& c : method) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (method != "GET" && method != "HEAD") return ShortlinkError::url(URLErrorCode::unsupportedURL);
    if (target.absoluteString().find('\0') != std::string::npos) return ShortlinkError::url(URLErrorCode::badURL);
    const auto host = target.host();
    if (!host) return ShortlinkError::url(URLErrorCode::unsupportedURL);
    const auto port = detail::connectionPort(target);
    if (!port) return ShortlinkError::url(URLErrorCode::badURL);

    Transfer transfer;
    transfer.cancellation = cancellation;
    transfer.session = &session;
    for (const auto& address : addresses) {
        const auto raw = detail::rawAddress(address);
        if (!raw) return ShortlinkError::url(URLErrorCode::unsupportedURL);
        transfer.judged.push_back(*raw);
    }
    if (transfer.judged.empty()) return ShortlinkError::url(URLErrorCode::cannotFindHost);

    const CurlLibrary* curl = curlLibrary();
    if (!curl) return ShortlinkError::system(ELIBACC, "load libcurl");
    CURL* handle = curl->easyInit();
    if (!handle) return ShortlinkError::url(URLErrorCode::cannotConnectToHost);

    // The session's additional headers go in where the request lacks the field; a field
    // whose text could end the line early is left out rather than sent half.
    HTTPHeaderFields fields = request.headerFields;
    for (const auto& extra : session.configuration().httpAdditionalHeaders) {
        if (!request.value(extra.first)) fields.push_back(extra);
    }
    HeaderList headerList(*curl);
    for (const auto& [name, value] : fields) {
        if ((name + value).find_first_of("\r\n\0", 0, 3) != std::string::npos) continue;
        if (name.empty() || name.find(':') != std::string::npos) continue;
        headerList.append(value.empty() ? name + ";" : name + ": " + value);
    }
    HeaderList pin(*curl);
    pin.append(detail::pinningEntry(*host, *port, addresses));

    const double timeout = std::min(request.timeoutInterval, session.configuration().timeoutIntervalForResource);
    const auto set = curl->easySetopt;
    set(handle, CURLOPT_URL, target.absoluteString().c_str());
    set(handle, CURLOPT_RESOLVE, pin.get());
    set(handle, CURLOPT_PROXY, "");  // no proxy from the environment: the connection is pinned
    set(handle, CURLOPT_OPENSOCKETFUNCTION, openJudgedSocket);
    set(handle, CURLOPT_OPENSOCKETDATA, &transfer);
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set(handle, CURLOPT_NOSIGNAL, 1L);
    set(handle, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    set(handle, CURLOPT_HTTPHEADER, headerList.get());
    set(handle, CURLOPT_TIMEOUT_MS, milliseconds(timeout));
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(timeout));
    set(handle, CURLOPT_HEADERFUNCTION, collectHeader);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    set(handle, CURLOPT_WRITEFUNCTION, stopAtBody);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    set(handle, CURLOPT_XFERINFOFUNCTION, checkCancellation);
    set(handle, CURLOPT_XFERINFODATA, &transfer);
    set(handle, CURLOPT_NOPROGRESS, 0L);
    const CURLcode code = curl->easyPerform(handle);
    curl->easyCleanup(handle);

    if (cancellation.stop_requested() || session.isInvalidated()) return ShortlinkError::cancellation();
    const bool headComplete = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.bodyStarted);
    if (!headComplete || transfer.headOverflowed) return ShortlinkError::url(errorCode(code));
    auto head = PinnedCurlTransport::parseHeaderDump(transfer.head, request.url);
    if (!head) return ShortlinkError::url(URLErrorCode::badServerResponse);
    return URLResponse::fromHTTP(std::move(*head));
}

bool isRedirect(std::int64_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionTaskDelegate> delegate)
    : configuration_(std::move(configuration)), delegate_(std::move(delegate)) {}

Outcome<URLResponse> URLSession::load(const URLRequest& request,
                                      const std::optional<std::vector<std::string>>& pinnedAddresses,
                                      std::stop_token cancellation) const {
    if (isInvalidated()) return ShortlinkError::cancellation();
    URLRequest current = request;
    // The host the pinned addresses were judged for, in the form requests carry it.
    std::optional<std::string> pinnedHost;
    for (int redirects = 0;; ++redirects) {
        if (!current.url) return ShortlinkError::url(URLErrorCode::badURL);
        const auto target = detail::withConnectionHost(*current.url);
        if (!target) return ShortlinkError::url(URLErrorCode::unsupportedURL);
        if (redirects == 0) pinnedHost = target->host();
        // A host other than the one the addresses were judged for is judged here, by the
        // public-address lookup, before anything connects to it.
        std::optional<std::vector<std::string>> addresses;
        if (pinnedAddresses && pinnedHost && target->host() == pinnedHost) {
            addresses = pinnedAddresses;
        } else if (const auto host = target->host()) {
            addresses = ShortlinkResolver::defaultResolvePublicAddresses(*host, cancellation);
        }
        if (!addresses) return ShortlinkError::url(URLErrorCode::cannotFindHost);

        auto response = loadOnce(*this, current, *target, *addresses, cancellation);
        if (!response || !response.value().http) return response;
        const HTTPURLResponse& http = *response.value().http;
        if (!isRedirect(http.statusCode) || redirects == maxSessionRedirects) return response;
        const auto location = http.value("Location");
        if (!location) return response;
        auto next = URL::make(*location, *current.url);
        if (!next) return response;
        URLRequest nextRequest = current;
        nextRequest.url = std::move(next);
        if (http.statusCode == 303) nextRequest.httpMethod = "GET";
        // Without a delegate, or with one that refuses, the redirect answer is the response.
        if (!delegate_) return response;
        auto allowed = delegate_->willPerformHTTPRedirection(http, nextRequest);
        if (!allowed) return response;
        current = std::move(*allowed);
    }
}

}  // namespace pivra
