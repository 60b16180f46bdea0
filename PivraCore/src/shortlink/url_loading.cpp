// Requests, responses, errors, and the libcurl-backed URL-loading session.

#include <pivra/platform/text.hpp>
#include <pivra/shortlink/pinned_curl_transport.hpp>
#include <pivra/shortlink/url_loading.hpp>

#include <curl/curl.h>

#include <cmath>
#include <cstring>
#include <mutex>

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

struct Transfer {
    std::string head;  // the header lines of the responses received, as curl hands them over
    bool headOverflowed = false;
    bool bodyStarted = false;
    std::stop_token cancellation;
    const URLSession* session = nullptr;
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

// One transfer without following redirects: the response head, or an error.
Outcome<URLResponse> loadOnce(const URLSession& session, const URLRequest& request, std::stop_token cancellation) {
    if (!request.url) return ShortlinkError::url(URLErrorCode::badURL);
    const auto scheme = request.url->scheme();
    const std::string loweredScheme = scheme ? text::lowercased(*scheme) : std::string();
    if (loweredScheme != "http" && loweredScheme != "https") return ShortlinkError::url(URLErrorCode::unsupportedURL);
    std::string method = request.httpMethod.value_or("");
    for (char& c : method) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (method != "GET" && method != "HEAD") return ShortlinkError::url(URLErrorCode::unsupportedURL);
    if (request.url->absoluteString().find('\0') != std::string::npos) return ShortlinkError::url(URLErrorCode::badURL);

    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* handle = curl_easy_init();
    if (!handle) return ShortlinkError::url(URLErrorCode::cannotConnectToHost);

    // The session's additional headers go in where the request lacks the field; a field
    // whose text could end the line early is left out rather than sent half.
    HTTPHeaderFields fields = request.headerFields;
    for (const auto& extra : session.configuration().httpAdditionalHeaders) {
        if (!request.value(extra.first)) fields.push_back(extra);
    }
    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : fields) {
        if ((name + value).find_first_of("\r\n\0", 0, 3) != std::string::npos) continue;
        if (name.empty() || name.find(':') != std::string::npos) continue;
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (curl_slist* grown = curl_slist_append(headerList, line.c_str())) headerList = grown;
    }

    Transfer transfer;
    transfer.cancellation = cancellation;
    transfer.session = &session;
    const double timeout = std::min(request.timeoutInterval, session.configuration().timeoutIntervalForResource);
    curl_easy_setopt(handle, CURLOPT_URL, request.url->absoluteString().c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(timeout));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(timeout));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, stopAtBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkCancellation);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    const CURLcode code = curl_easy_perform(handle);
    curl_slist_free_all(headerList);
    curl_easy_cleanup(handle);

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

Outcome<URLResponse> URLSession::load(const URLRequest& request, std::stop_token cancellation) const {
    if (isInvalidated()) return ShortlinkError::cancellation();
    URLRequest current = request;
    for (int redirects = 0;; ++redirects) {
        auto response = loadOnce(*this, current, cancellation);
        if (!response || !response.value().http) return response;
        const HTTPURLResponse& http = *response.value().http;
        if (!isRedirect(http.statusCode) || redirects == maxSessionRedirects) return response;
        const auto location = http.value("Location");
        if (!location || !current.url) return response;
        auto target = URL::make(*location, *current.url);
        if (!target) return response;
        URLRequest next = current;
        next.url = std::move(target);
        if (http.statusCode == 303) next.httpMethod = "GET";
        // Without a delegate, or with one that refuses, the redirect answer is the response.
        if (!delegate_) return response;
        auto allowed = delegate_->willPerformHTTPRedirection(http, next);
        if (!allowed) return response;
        current = std::move(*allowed);
    }
}

}  // namespace pivra
