#pragma once
// One HEAD request, or one GET for a single byte, made by the system's curl executable and
// pinned to addresses the caller has already judged public.
//
// curl receives the host, port and addresses through --resolve and may connect nowhere
// else; it follows no redirect, uses no proxy, speaks only http and https, and receives the
// URL on its standard input (never on its command line, where other users could read it).
// The response head comes back from curl's header dump; the body goes to /dev/null.

#include <pivra/shortlink/url_loading.hpp>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

struct PinnedCurlTransport {
    static constexpr const char* executablePath = "/usr/bin/curl";
    // A header dump beyond this size is not a response head worth reading: curl is stopped
    // and the run counts as one without a response.
    static constexpr std::size_t maxHeaderDumpBytes = 1 << 20;

    // The result of one curl run.
    struct Output {
        std::int32_t status = 0;  // exit status, or the number of the signal that ended curl
        std::string headers;      // everything curl wrote to its standard output
    };

    // The response head (status and fields of the last complete head curl received), or:
    // unsupportedURL / badURL for a request that cannot be sent, a system error when curl
    // cannot be started or fed, the cancellation error when `cancellation` fires before the
    // run has ended (a running curl is terminated), cannotConnectToHost when there is no
    // head and curl failed, badServerResponse when there is no head and curl succeeded.
    // Reads only the request's URL, method, timeout and "User-Agent" field.
    static Outcome<URLResponse> response(const URLRequest& request, const std::vector<std::string>& addresses,
                                         std::stop_token cancellation = {});

    // curl's argument list (without the executable path), checked in this order:
    // unsupportedURL for a missing or non-http(s) URL, user information, no host, no
    // addresses, a host not written in the ASCII form a client connects under (apart from
    // letter case: curl would map it to a name the pin does not cover), non-literal
    // addresses; badURL for a port outside 1...65535; unsupportedURL for a method other than
    // HEAD or GET.
    static Outcome<std::vector<std::string>> curlArguments(const URLRequest& request,
                                                           const std::vector<std::string>& addresses);
    // The configuration line `url = "<absolute URL>"` and a line feed; badURL when there is no
    // URL or its text holds a carriage return, line feed, backslash or double quote.
    static Outcome<std::string> curlConfig(const URLRequest& request);
    // The timeout as curl reads it: seconds with three decimals, at least 0.001.
    static std::string timeoutText(double seconds);

    // The last complete response head of a header dump, or none (no URL, invalid UTF-8, no
    // head with an "HTTP/" status line and a numeric status).
    static std::optional<HTTPURLResponse> parseHeaderDump(std::string_view bytes, const std::optional<URL>& url);
};

}  // namespace pivra
