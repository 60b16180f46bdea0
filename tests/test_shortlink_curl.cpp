// The pinned curl transport: argument building, the configuration line, the header-dump
// parser, and real curl runs against a server on 127.0.0.1.

#include <pivra/shortlink/pinned_curl_transport.hpp>

#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace pivra {
namespace {

using namespace std::chrono_literals;
using testing::HTTPReply;
using testing::HTTPRequestRecord;
using testing::LoopbackHTTPServer;

URLRequest request(const std::string& url, const char* method = "HEAD", double timeout = 60) {
    URLRequest r(URL::make(url), URLRequestCachePolicy::useProtocolCachePolicy, timeout);
    r.httpMethod = method;
    return r;
}

TEST(ShortlinkCurlTransport, BuildsTheArgumentList) {
    auto head = PinnedCurlTransport::curlArguments(request("https://Sho.rt/abc?q=1"), {"11.22.33.44", "2a01:1:2::3"});
    ASSERT_TRUE(head.ok());
    const std::vector<std::string> expected = {
        "-q", "--silent", "--show-error", "--noproxy", "*", "--max-redirs", "0", "--connect-timeout", "60.000",
        "--max-time", "60.000", "--proto", "=http,https", "--proto-redir", "=http,https", "--resolve",
        "Sho.rt:443:11.22.33.44,[2a01:1:2::3]", "--dump-header", "-", "--output", "/dev/null", "--head",
        "--config", "-"};
    EXPECT_EQ(head.value(), expected);

    auto get = request("http://sho.rt:8443/x", "get", 2.5);
    get.setValue("Pivra/1.0", "user-agent");
    auto getArguments = PinnedCurlTransport::curlArguments(get, {"11.22.33.44"});
    ASSERT_TRUE(getArguments.ok());
    const auto& arguments = getArguments.value();
    ASSERT_EQ(arguments.size(), 29u);
    EXPECT_EQ(arguments[8], "2.500");
    EXPECT_EQ(arguments[16], "sho.rt:8443:11.22.33.44");
    const std::vector<std::string> tail(arguments.begin() + 21, arguments.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--request", "GET", "--range", "0-0", "--user-agent", "Pivra/1.0",
                                              "--config", "-"}));

    auto plain = PinnedCurlTransport::curlArguments(request("http://sho.rt/x"), {"11.22.33.44"});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value()[16], "sho.rt:80:11.22.33.44");
    // The URL itself never appears on the command line.
    for (const auto& argument : plain.value()) EXPECT_EQ(argument.find("/x"), std::string::npos) << argument;
}

TEST(ShortlinkCurlTransport, RefusesRequestsItCannotSend) {
    struct Case {
        const char* what;
        URLRequest request;
        std::vector<std::string> addresses;
        URLErrorCode expected;
    };
    URLRequest noMethod = request("https://sho.rt/");
    noMethod.httpMethod.reset();
    const std::vector<std::string> ok = {"11.22.33.44"};
    const std::vector<Case> cases = {
        {"no URL", URLRequest(std::nullopt), ok, URLErrorCode::unsupportedURL},
        {"ftp", request("ftp://sho.rt/"), ok, URLErrorCode::unsupportedURL},
        {"user", request("https://me@sho.rt/"), ok, URLErrorCode::unsupportedURL},
        {"user and password", request("https://me:pw@sho.rt/"), ok, URLErrorCode::unsupportedURL},
        {"no host", request("https:/path"), ok, URLErrorCode::unsupportedURL},
        {"no addresses", request("https://sho.rt/"), {}, URLErrorCode::unsupportedURL},
        {"a name for an address", request("https://sho.rt/"), {"11.22.33.44", "sho.rt"}, URLErrorCode::unsupportedURL},
        {"a host curl maps to another name", request("https://%E2%84%AAt.example/"), ok, URLErrorCode::unsupportedURL},
        {"a host without an ASCII name", request("https://k%FFt.example/"), ok, URLErrorCode::unsupportedURL},
        {"bracketed address", request("https://sho.rt/"), {"[2a01::1]"}, URLErrorCode::unsupportedURL},
        {"port 0", request("https://sho.rt:0/"), ok, URLErrorCode::badURL},
        {"POST", request("https://sho.rt/", "POST"), ok, URLErrorCode::unsupportedURL},
        {"no method", noMethod, ok, URLErrorCode::unsupportedURL},
        {"port checked before the method", request("https://sho.rt:0/", "POST"), ok, URLErrorCode::badURL},
        {"scheme checked before the port", request("ftp://sho.rt:0/", "POST"), ok, URLErrorCode::unsupportedURL},
    };
    for (const auto& c : cases) {
        auto arguments = PinnedCurlTransport::curlArguments(c.request, c.addresses);
        ASSERT_FALSE(arguments.ok()) << c.what;
        EXPECT_TRUE(arguments.error().is(c.expected)) << c.what;
        // Nothing is started for a request that cannot be sent.
        auto response = PinnedCurlTransport::response(c.request, c.addresses);
        ASSERT_FALSE(response.ok()) << c.what;
        EXPECT_TRUE(response.error().is(c.expected)) << c.what;
    }
}

TEST(ShortlinkCurlTransport, TimeoutTextAndConfigLine) {
    const std::vector<std::pair<double, std::string>> timeouts = {
        {60, "60.000"}, {2.5, "2.500"}, {0, "0.001"}, {-3, "0.001"}, {std::nan(""), "0.001"}, {0.0004, "0.001"},
        {1.23456, "1.235"}, {86400, "86400.000"},
    };
    for (const auto& [seconds, text] : timeouts) EXPECT_EQ(PinnedCurlTransport::timeoutText(seconds), text) << seconds;

    auto config = PinnedCurlTransport::curlConfig(request("https://sho.rt/a?b=c#d"));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config.value(), "url = \"https://sho.rt/a?b=c#d\"\n");
    // Quotes and backslashes cannot reach the line: the URL type keeps them percent-encoded.
    auto quoted = PinnedCurlTransport::curlConfig(request("https://sho.rt/a\"b\\c"));
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(quoted.value().find_first_of("\\\r", 0), std::string::npos);
    EXPECT_EQ(std::count(quoted.value().begin(), quoted.value().end(), '"'), 2);
    auto missing = PinnedCurlTransport::curlConfig(URLRequest(std::nullopt));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(URLErrorCode::badURL));
}

TEST(ShortlinkCurlTransport, ParsesTheLastCompleteHead) {
    const auto url = URL::make("https://sho.rt/a");
    struct Case {
        const char* what;
        std::string dump;
        std::optional<std::int64_t> status;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const std::vector<Case> cases = {
        {"informational head first", "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 301 Moved\r\nLocation: /b\r\n\r\n",
         301, {{"Location", "/b"}}},
        {"no reason phrase", "HTTP/2 301\r\nlocation: https://t.co/x\r\n\r\n", 301, {{"location", "https://t.co/x"}}},
        {"value trimmed, name not", "HTTP/1.1 302 Found\r\nLocation:   x  \r\nX-A : b\r\n\r\n", 302,
         {{"Location", "x"}, {"X-A ", "b"}}},
        {"tabs and no-break spaces trimmed", "HTTP/1.1 200 OK\r\nA:\t\xC2\xA0v\xC2\xA0\t\r\n\r\n", 200, {{"A", "v"}}},
        {"last block not a head", "HTTP/1.1 301 M\r\nLocation: /a\r\n\r\nHTTP/1.1 abc\r\nLocation: /b\r\n\r\n", 301,
         {{"Location", "/a"}}},
        {"repeated name: later wins", "HTTP/1.1 301 M\r\nLocation: /1\r\nLocation: /2\r\n\r\n", 301,
         {{"Location", "/2"}}},
        {"lines without colon ignored", "HTTP/1.1 204 N\r\ngarbage\r\nA: b:c\r\n", 204, {{"A", "b:c"}}},
        {"signed status", "HTTP/1.1 +301 M\r\n\r\n", 301, {}},
        {"bare line feeds", "HTTP/1.1 307 T\nLocation: /n\n\n", 307, {{"Location", "/n"}}},
        {"status beyond 64 bits", "HTTP/1.1 99999999999999999999 X\r\n\r\n", std::nullopt, {}},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", std::nullopt, {}},
        {"no status", "HTTP/1.1\r\n\r\n", std::nullopt, {}},
        {"empty", "", std::nullopt, {}},
        {"invalid UTF-8", "HTTP/1.1 301 M\r\nLocation: /\xFF\r\n\r\n", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto response = PinnedCurlTransport::parseHeaderDump(c.dump, url);
        ASSERT_EQ(response.has_value(), c.status.has_value()) << c.what;
        if (!response) continue;
        EXPECT_EQ(response->statusCode, *c.status) << c.what;
        EXPECT_EQ(response->headerFields, c.fields) << c.what;
        EXPECT_EQ(response->url, url) << c.what;
    }
    EXPECT_EQ(PinnedCurlTransport::parseHeaderDump("HTTP/1.1 200 OK\r\n\r\n", std::nullopt), std::nullopt);

    // Field lookups ignore letter case; of two spellings the later one wins.
    const auto mixed = PinnedCurlTransport::parseHeaderDump("HTTP/1.1 301 M\r\nlocation: /a\r\nLOCATION: /b\r\n\r\n", url);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->value("Location"), "/b");
}

int closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(ShortlinkCurlTransport, RunsCurlPinnedToTheGivenAddress) {
    LoopbackHTTPServer server([](const HTTPRequestRecord& r) {
        if (r.target == "/refuse-head") return HTTPReply{r.method == "HEAD" ? 405 : 301, {{"Location", "/after-get"}}};
        return HTTPReply{301, {{"Location", "https://target.example/x"}, {"Set-Cookie", "a=b"}}};
    });
    // The name is not resolvable: only the pinning can take curl to the server.
    const std::string base = "http://pinned.invalid:" + std::to_string(server.port());
    auto head = PinnedCurlTransport::response(request(base + "/abc"), {"127.0.0.1"});
    ASSERT_TRUE(head.ok()) << head.error().localizedDescription();
    ASSERT_TRUE(head.value().http);
    EXPECT_EQ(head.value().http->statusCode, 301);
    EXPECT_EQ(head.value().http->value("location"), "https://target.example/x");
    EXPECT_EQ(head.value().http->url, URL::make(base + "/abc"));

    auto get = request(base + "/refuse-head", "GET");
    get.setValue("Pivra/1.0", "User-Agent");
    get.setValue("x=y", "Cookie");  // not sent: only the user agent is passed on
    auto gotten = PinnedCurlTransport::response(get, {"127.0.0.1"});
    ASSERT_TRUE(gotten.ok()) << gotten.error().localizedDescription();
    EXPECT_EQ(gotten.value().http->statusCode, 301);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, "/abc");
    EXPECT_EQ(requests[0].header("Host"), "pinned.invalid:" + std::to_string(server.port()));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
    EXPECT_EQ(requests[1].header("User-Agent"), "Pivra/1.0");
    EXPECT_FALSE(requests[1].hasHeader("Cookie"));
}

TEST(ShortlinkCurlTransport, FeedsAURLLongerThanThePipeBuffer) {
    LoopbackHTTPServer server([](const HTTPRequestRecord&) { return HTTPReply{204, {}}; });
    const std::string base = "http://pinned.invalid:" + std::to_string(server.port());
    const std::string path = "/" + std::string(90000, 'p');  // over 64 KiB, within curl's line limit
    auto response = PinnedCurlTransport::response(request(base + path, "HEAD", 10), {"127.0.0.1"});
    ASSERT_TRUE(response.ok()) << response.error().localizedDescription();
    EXPECT_EQ(response.value().http->statusCode, 204);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, path);

    // A line curl will not read: curl gives up on its input, and the broken pipe is the error.
    auto tooLong = PinnedCurlTransport::response(request(base + "/" + std::string(300000, 'p'), "HEAD", 10),
                                                 {"127.0.0.1"});
    ASSERT_FALSE(tooLong.ok());
    EXPECT_TRUE(tooLong.error().domain == ShortlinkError::Domain::system ||
                tooLong.error().is(URLErrorCode::cannotConnectToHost));
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(ShortlinkCurlTransport, FailuresWithoutAResponseHead) {
    // Nothing listens: curl fails, and there is no head.
    auto refused = PinnedCurlTransport::response(
        request("http://pinned.invalid:" + std::to_string(closedLoopbackPort()) + "/", "HEAD", 5), {"127.0.0.1"});
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(URLErrorCode::cannotConnectToHost));

    // curl's own time limit comes from the request's timeout.
    LoopbackHTTPServer slow([](const HTTPRequestRecord&) { return HTTPReply{200, {}, 3000ms}; });
    const auto started = std::chrono::steady_clock::now();
    auto late = PinnedCurlTransport::response(
        request("http://pinned.invalid:" + std::to_string(slow.port()) + "/", "HEAD", 0.3), {"127.0.0.1"});
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is(URLErrorCode::cannotConnectToHost));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST(ShortlinkCurlTransport, CancellationTerminatesCurl) {
    LoopbackHTTPServer server([](const HTTPRequestRecord&) {
        HTTPReply reply;
        reply.hang = true;
        return reply;
    });
    const auto url = "http://pinned.invalid:" + std::to_string(server.port()) + "/";

    std::stop_source caller;
    std::thread canceller([&] {
        // Cancel once curl has connected and sent its request.
        for (int i = 0; i < 200 && server.requestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
        caller.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto response = PinnedCurlTransport::response(request(url, "HEAD", 30), {"127.0.0.1"}, caller.get_token());
    canceller.join();
    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(response.error().isCancellation());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(server.requestCount(), 1u);

    // A caller cancelled before the start never gets curl launched.
    std::stop_source early;
    early.request_stop();
    auto refused = PinnedCurlTransport::response(request(url, "HEAD", 30), {"127.0.0.1"}, early.get_token());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().isCancellation());
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(ShortlinkURLSession, DeliversRedirectsItIsNotAllowedToFollow) {
    LoopbackHTTPServer server([](const HTTPRequestRecord& r) {
        if (r.target == "/final") return HTTPReply{200, {}};
        return HTTPReply{302, {{"Location", "/final"}}};
    });
    // The name is not resolvable: only the pinning can take libcurl to the server.
    const std::string base = "http://session.invalid:" + std::to_string(server.port());
    const std::vector<std::string> pinned = {"127.0.0.1"};
    URLSessionConfiguration configuration = URLSessionConfiguration::ephemeral();
    configuration.timeoutIntervalForRequest = configuration.timeoutIntervalForResource = 5;
    configuration.httpAdditionalHeaders = {{"User-Agent", "Pivra/1.0"}};

    URLSession refusing(configuration, std::make_shared<NoRedirectDelegate>());
    auto redirect = refusing.load(request(base + "/start", "HEAD", 5), pinned);
    ASSERT_TRUE(redirect.ok()) << redirect.error().localizedDescription();
    EXPECT_EQ(redirect.value().http->statusCode, 302);
    EXPECT_EQ(redirect.value().http->value("Location"), "/final");

    struct Following final : URLSessionTaskDelegate {
        std::optional<URLRequest> willPerformHTTPRedirection(const HTTPURLResponse&, const URLRequest& next) override {
            return next;
        }
    };
    URLSession following(configuration, std::make_shared<Following>());
    auto followed = following.load(request(base + "/start", "GET", 5), pinned);
    ASSERT_TRUE(followed.ok()) << followed.error().localizedDescription();
    EXPECT_EQ(followed.value().http->statusCode, 200);
    EXPECT_EQ(followed.value().url, URL::make(base + "/final"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].header("User-Agent"), "Pivra/1.0");

    // Without addresses judged for it, the host is judged by the public-address lookup, which
    // refuses loopback: nothing connects.
    for (const auto& unjudged : {"http://127.0.0.1:" + std::to_string(server.port()) + "/start",
                                 "http://localhost:" + std::to_string(server.port()) + "/start"}) {
        auto refused = refusing.load(request(unjudged, "HEAD", 5), std::nullopt);
        ASSERT_FALSE(refused.ok()) << unjudged;
        EXPECT_TRUE(refused.error().is(URLErrorCode::cannotFindHost)) << unjudged;
    }
    // An IP-literal host needs no lookup; a connection to it is still refused unless it is
    // one of the judged addresses.
    auto otherHost = refusing.load(request("http://127.0.0.1:" + std::to_string(server.port()) + "/start", "HEAD", 5),
                                   std::vector<std::string>{"127.0.0.2"});
    ASSERT_FALSE(otherHost.ok());
    EXPECT_TRUE(otherHost.error().is(URLErrorCode::cannotConnectToHost));
    EXPECT_EQ(server.requestCount(), 3u);

    refusing.invalidateAndCancel();
    auto afterInvalidation = refusing.load(request(base + "/start", "HEAD", 5), pinned);
    ASSERT_FALSE(afterInvalidation.ok());
    EXPECT_TRUE(afterInvalidation.error().isCancellation());
}

}  // namespace
}  // namespace pivra
