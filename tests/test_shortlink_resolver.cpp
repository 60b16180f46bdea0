// The shortlink resolver end to end: real curl runs against a server on 127.0.0.1.
//
// The public-address lookup would refuse loopback, so these resolvers get a lookup that
// pins the test's host names to 127.0.0.1 (the production lookup and the redirect-target
// guard are tested on their own and the latter still applies here). Cache bound and expiry
// use a loader without network and a clock the test moves.

#include <pivra/platform/logger.hpp>
#include <pivra/shortlink/shortlink_resolver.hpp>

#include "shortlink/shortlink_resolver_factory.hpp"
#include "support/loopback_http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace pivra {
namespace {

using namespace std::chrono_literals;
using testing::HTTPReply;
using testing::HTTPRequestRecord;
using testing::LoopbackHTTPServer;
using Mode = ShortlinkResolutionMode;

// Captures the records of the "shortlink" logger while it lives.
class LogCapture {
public:
    LogCapture() {
        previous_ = Logger::setSink([this](const LogRecord& record) {
            if (record.category != "shortlink") return;
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        });
    }
    ~LogCapture() { Logger::setSink(previous_); }
    std::vector<LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    Logger::Sink previous_;
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

class ShortlinkResolverTest : public ::testing::Test {
protected:
    ShortlinkResolverTest()
        : server_([this](const HTTPRequestRecord& r) { return route(r); }),
          resolver_(ShortlinkResolverFactory::make(
              [this](const std::string& host, std::stop_token) -> std::optional<ShortlinkResolver::AddressList> {
                  ++lookups_;
                  if (host == "private.example") return std::nullopt;  // as for a non-public answer
                  if (host == "empty.example") return ShortlinkResolver::AddressList{};
                  return ShortlinkResolver::AddressList{"127.0.0.1"};
              },
              ShortlinkResolver::defaultResponseLoader, [this] { return Date{now_.load()}; })) {}

    // Routes by host and path; everything not listed answers 200.
    HTTPReply route(const HTTPRequestRecord& r) {
        std::string host = r.header("Host");
        host = host.substr(0, host.find(':'));
        std::lock_guard lock(mutex_);
        const auto found = routes_.find(host + r.target);
        if (found == routes_.end()) return HTTPReply{200, {}};
        const auto& reply = found->second;
        return r.method == "GET" && getRoutes_.contains(host + r.target) ? getRoutes_[host + r.target] : reply;
    }

    void on(const std::string& hostAndPath, HTTPReply reply) {
        std::lock_guard lock(mutex_);
        routes_[hostAndPath] = std::move(reply);
    }
    void onGet(const std::string& hostAndPath, HTTPReply reply) {
        std::lock_guard lock(mutex_);
        getRoutes_[hostAndPath] = std::move(reply);
    }
    static HTTPReply redirect(int status, std::string location) { return HTTPReply{status, {{"Location", location}}}; }

    std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(server_.port()) + path;
    }
    URL make(const std::string& host, const std::string& path) const { return *URL::make(url(host, path)); }

    URL resolve(const URL& start, int maxHops = 5, double timeout = 10, Mode mode = Mode::exactHostHTTPAndHTTPS,
                std::set<std::string> allowlist = {"s.example", "t.example"}) {
        return resolver_->resolve(start, allowlist, mode, timeout, maxHops);
    }

    std::mutex mutex_;
    std::map<std::string, HTTPReply> routes_;
    std::map<std::string, HTTPReply> getRoutes_;
    std::atomic<int> lookups_{0};
    std::atomic<double> now_{800000000.0};
    LoopbackHTTPServer server_;
    std::unique_ptr<ShortlinkResolver> resolver_;
};

TEST_F(ShortlinkResolverTest, FollowsAnAllowListedChainAndCachesItsEnd) {
    on("s.example/a", redirect(301, url("t.example", "/b")));
    on("t.example/b", redirect(302, "/c?x=1"));  // relative: against the URL that answered
    EXPECT_EQ(resolve(make("s.example", "/a")), make("t.example", "/c?x=1"));
    EXPECT_EQ(server_.requestCount(), 3u);
    for (const auto& request : server_.requests()) {
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_FALSE(request.hasHeader("Cookie"));
    }
    EXPECT_EQ(lookups_.load(), 3);

    // Within the hour the same key needs no network at all.
    EXPECT_EQ(resolve(make("s.example", "/a")), make("t.example", "/c?x=1"));
    EXPECT_EQ(server_.requestCount(), 3u);
    EXPECT_EQ(lookups_.load(), 3);
}

TEST_F(ShortlinkResolverTest, EndsOfChains) {
    on("s.example/self", redirect(301, url("s.example", "/self")));
    on("s.example/ping", redirect(307, url("t.example", "/pong")));
    on("t.example/pong", redirect(308, url("s.example", "/ping")));
    on("s.example/300", redirect(300, url("t.example", "/x")));
    on("s.example/304", redirect(304, url("t.example", "/x")));
    on("s.example/nolocation", HTTPReply{301, {}});
    on("s.example/creds", redirect(303, "http://me:secret@t.example:" + std::to_string(server_.port()) + "/in"));
    on("s.example/off", redirect(301, "https://elsewhere.example/page"));
    struct Case {
        const char* what;
        URL start;
        URL expected;
    };
    const std::vector<Case> cases = {
        {"redirect to itself", make("s.example", "/self"), make("s.example", "/self")},
        {"A to B to A", make("s.example", "/ping"), make("s.example", "/ping")},
        {"300 is no redirect", make("s.example", "/300"), make("s.example", "/300")},
        {"304 is no redirect", make("s.example", "/304"), make("s.example", "/304")},
        {"redirect without Location", make("s.example", "/nolocation"), make("s.example", "/nolocation")},
        {"target credentials removed", make("s.example", "/creds"), make("t.example", "/in")},
        {"target leaves the allow-list", make("s.example", "/off"), *URL::make("https://elsewhere.example/page")},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.start), c.expected) << c.what;

    // Only a chain that leaves the allow-list is not cached: it goes to the network again.
    const auto before = server_.requestCount();
    for (const auto& c : cases) EXPECT_EQ(resolve(c.start), c.expected) << c.what;
    EXPECT_EQ(server_.requestCount(), before + 1);
}

TEST_F(ShortlinkResolverTest, RefusedTargetsGiveTheStartURLUncached) {
    const std::string port = std::to_string(server_.port());
    const std::vector<std::string> targets = {
        "ftp://t.example/file",     "http://localhost:" + port + "/",  "http://api.localhost:" + port + "/",
        "http://10.0.0.1:" + port + "/", "http://127.0.0.1:" + port + "/", "http://[::1]:" + port + "/",
        url("private.example", "/"),
    };
    for (const auto& target : targets) {
        on("s.example/go", redirect(302, target));
        const auto before = server_.requestCount();
        EXPECT_EQ(resolve(make("s.example", "/go"), 5, 10, Mode::exactHostHTTPAndHTTPS,
                          {"s.example", "t.example", "localhost", "api.localhost", "10.0.0.1", "127.0.0.1",
                           "private.example"}),
                  make("s.example", "/go"))
            << target;
        resolve(make("s.example", "/go"), 5, 10, Mode::exactHostHTTPAndHTTPS, {"s.example", "private.example"});
        EXPECT_EQ(server_.requestCount(), before + 2) << target << ": the refusal must not be cached";
    }
    // A start host whose lookup gives nothing, or an empty list: no request at all.
    const auto before = server_.requestCount();
    EXPECT_EQ(resolve(make("empty.example", "/"), 5, 10, Mode::exactHostHTTPAndHTTPS, {"empty.example"}),
              make("empty.example", "/"));
    EXPECT_EQ(resolve(make("private.example", "/"), 5, 10, Mode::exactHostHTTPAndHTTPS, {"private.example"}),
              make("private.example", "/"));
    EXPECT_EQ(server_.requestCount(), before);
}

TEST_F(ShortlinkResolverTest, FallsBackToAOneByteGetWhenHeadIsRefused) {
    on("s.example/nohead", HTTPReply{405, {}});
    onGet("s.example/nohead", redirect(301, url("t.example", "/done")));
    on("s.example/never", HTTPReply{501, {}});
    EXPECT_EQ(resolve(make("s.example", "/nohead")), make("t.example", "/done"));
    EXPECT_EQ(resolve(make("s.example", "/never")), make("s.example", "/never"));  // a hop makes one GET only
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
    EXPECT_EQ(requests[2].method, "HEAD");
    EXPECT_EQ(requests[3].method, "HEAD");
    EXPECT_EQ(requests[4].method, "GET");
}

TEST_F(ShortlinkResolverTest, HopLimit) {
    on("s.example/1", redirect(301, url("t.example", "/2")));
    on("t.example/2", redirect(301, url("s.example", "/3")));
    // One hop: the first target is the result, looked up but never requested.
    EXPECT_EQ(resolve(make("s.example", "/1"), 1), make("t.example", "/2"));
    EXPECT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(lookups_.load(), 2);
    // Two hops: the second target is requested too, and ends the chain with its 200.
    EXPECT_EQ(resolve(make("t.example", "/2"), 2), make("s.example", "/3"));
    EXPECT_EQ(server_.requestCount(), 3u);

    // No hops: the start URL, cached; the key does not hold maxHops.
    EXPECT_EQ(resolve(make("s.example", "/0"), 0), make("s.example", "/0"));
    on("s.example/0", redirect(301, url("t.example", "/x")));
    EXPECT_EQ(resolve(make("s.example", "/0"), 5), make("s.example", "/0"));
    EXPECT_EQ(server_.requestCount(), 3u);
}

TEST_F(ShortlinkResolverTest, RefusesBadArgumentsAndUnconfiguredLinksAtOnce) {
    const URL start = *URL::make(url("s.example", "/z").insert(7, "me:pw@"));
    const URL stripped = make("s.example", "/z");
    for (double timeout : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 2e10}) {
        EXPECT_EQ(resolver_->resolve(start, {"s.example"}, Mode::exactHostHTTPAndHTTPS, timeout, 5), stripped)
            << timeout;
    }
    EXPECT_EQ(resolver_->resolve(start, {"s.example"}, Mode::exactHostHTTPAndHTTPS, 10, -1), stripped);
    EXPECT_EQ(resolver_->resolve(start, {"t.example"}, Mode::exactHostHTTPAndHTTPS, 10, 5), stripped);
    EXPECT_EQ(resolver_->resolve(start, {"s.example"}, Mode::exactHostHTTPS, 10, 5), stripped);  // http only
    EXPECT_EQ(lookups_.load(), 0);
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_EQ(ShortlinkResolverFactory::cacheCount(*resolver_), 0u);
}

TEST_F(ShortlinkResolverTest, CacheKeyIsTheStrippedURLTheCanonicalAllowListAndTheMode) {
    const URL withCredentials = *URL::make(url("s.example", "/ok").insert(7, "me:pw@"));
    EXPECT_EQ(resolver_->resolve(withCredentials, {"s.example"}, Mode::exactHostHTTPAndHTTPS, 10, 5),
              make("s.example", "/ok"));
    EXPECT_EQ(server_.requestCount(), 1u);
    EXPECT_FALSE(server_.requests()[0].hasHeader("Authorization"));
    // The same key: stripped URL, allow-list spelled differently, same mode.
    EXPECT_EQ(resolver_->resolve(make("s.example", "/ok"), {" S.Example. "}, Mode::exactHostHTTPAndHTTPS, 10, 5),
              make("s.example", "/ok"));
    EXPECT_EQ(server_.requestCount(), 1u);
    // Another mode is another key.
    resolver_->resolve(make("s.example", "/ok"), {"s.example"}, Mode::domainSuffixHTTPAndHTTPS, 10, 5);
    EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(ShortlinkResolverTest, CachedEntriesExpireAfterAnHour) {
    on("s.example/e", redirect(301, url("t.example", "/first")));
    EXPECT_EQ(resolve(make("s.example", "/e")), make("t.example", "/first"));
    on("s.example/e", redirect(301, url("t.example", "/second")));
    now_ = now_ + 3599;
    EXPECT_EQ(resolve(make("s.example", "/e")), make("t.example", "/first"));
    now_ = now_ + 1;  // the entry expires at exactly this moment: a miss
    EXPECT_EQ(resolve(make("s.example", "/e")), make("t.example", "/second"));
    EXPECT_EQ(resolve(make("s.example", "/e")), make("t.example", "/second"));
    EXPECT_EQ(ShortlinkResolverFactory::cacheCount(*resolver_), 1u);
}

TEST_F(ShortlinkResolverTest, DeadlineDuringALoadIsLoggedAndGivesTheStartURL) {
    LogCapture log;
    on("s.example/slow", HTTPReply{301, {{"Location", url("t.example", "/x")}}, 5000ms});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve(make("s.example", "/slow"), 5, 0.5), make("s.example", "/slow"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.pivra.core");
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].format, "Shortlink resolution failed for %s: %s");
    ASSERT_EQ(records[0].arguments.size(), 2u);
    EXPECT_EQ(records[0].arguments[0].text, "http://s.example");
    EXPECT_FALSE(records[0].arguments[0].isPublic);
    // curl and the race share the deadline; either may notice it first.
    EXPECT_TRUE(records[0].arguments[1].text == "The request timed out." ||
                records[0].arguments[1].text == "Could not connect to the server.")
        << records[0].arguments[1].text;
    EXPECT_EQ(ShortlinkResolverFactory::cacheCount(*resolver_), 0u);
}

TEST_F(ShortlinkResolverTest, CancellationDuringALoad) {
    LogCapture log;
    HTTPReply hang;
    hang.hang = true;
    on("s.example/hang", hang);
    std::stop_source caller;
    std::thread canceller([&] {
        for (int i = 0; i < 500 && server_.requestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
        caller.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    const URL result = resolver_->resolve(make("s.example", "/hang"), {"s.example"}, Mode::exactHostHTTPAndHTTPS, 30,
                                          5, caller.get_token());
    canceller.join();
    EXPECT_EQ(result, make("s.example", "/hang"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].arguments[1].text, "The operation was cancelled.");
}

// A host spelled in any way a client maps to another ASCII name is judged, looked up, pinned
// and requested under that name, through either loader; a spelling without one is refused.
TEST_F(ShortlinkResolverTest, EverySpellingOfAHostIsRequestedUnderItsASCIIName) {
    const std::string port = std::to_string(server_.port());
    std::mutex mutex;
    std::set<std::string> lookedUp;
    const auto lookup = [&](const std::string& host, std::stop_token) -> std::optional<ShortlinkResolver::AddressList> {
        std::lock_guard lock(mutex);
        lookedUp.insert(host);
        return ShortlinkResolver::AddressList{"127.0.0.1"};
    };
    const ShortlinkResolver::ResponseLoader throughSession =
        [](const URLRequest& request, const URLSession& session,
           const std::optional<ShortlinkResolver::AddressList>& pinned, std::stop_token token) {
            return session.load(request, pinned, token);
        };
    const URL elsewhere = *URL::make("https://elsewhere.example/done");
    on("kt.example/go", redirect(301, elsewhere.absoluteString()));

    struct Spelling {
        const char* what;
        std::string host;
        bool mapped;  // to "kt.example"
    };
    const std::vector<Spelling> spellings = {
        {"Kelvin sign, escaped", "%E2%84%AAt.example", true},
        {"Kelvin sign, raw", "\xE2\x84\xAAt.example", true},
        {"fullwidth letters", "\xEF\xBD\x8B\xEF\xBD\x94.example", true},
        {"ideographic full stop", "kt\xE3\x80\x82" "example", true},
        {"fullwidth full stop", "kt\xEF\xBC\x8E" "example", true},
        {"halfwidth ideographic full stop", "kt\xEF\xBD\xA1" "example", true},
        {"mixed case", "Kt.ExAmPlE", true},
        {"escaped ASCII", "%6Bt.example", true},
        {"trailing dot: another name, not allow-listed", "kt.example.", false},
        {"no ASCII form: ill-formed UTF-8", "k%FFt.example", false},
        {"no ASCII form: forbidden code point", "kt.exa%00mple", false},
    };
    for (const auto& loader : {ShortlinkResolver::ResponseLoader(ShortlinkResolver::defaultResponseLoader),
                               throughSession}) {
        auto resolver = ShortlinkResolverFactory::make(lookup, loader);
        const auto run = [&](const URL& start) {
            return resolver->resolve(start, {"kt.example", "s.example"}, Mode::exactHostHTTPAndHTTPS, 10, 5);
        };
        for (const auto& spelling : spellings) {
            const std::string spelled = "http://" + spelling.host + ":" + port + "/go";
            const URL start = *URL::make(spelled);
            const auto before = server_.requestCount();
            EXPECT_EQ(run(start), spelling.mapped ? elsewhere : start) << spelling.what;
            EXPECT_EQ(server_.requestCount(), before + (spelling.mapped ? 1 : 0)) << spelling.what;

            // The same spelling as a redirect target.
            on("s.example/to", redirect(302, spelled));
            const URL result = run(make("s.example", "/to"));
            if (spelling.mapped) {
                EXPECT_EQ(result, elsewhere) << spelling.what;
                EXPECT_EQ(server_.requests().back().header("Host"), "kt.example:" + port) << spelling.what;
            }
        }
    }
    // Nothing was looked up or requested under any other name.
    EXPECT_EQ(lookedUp, (std::set<std::string>{"kt.example", "s.example"}));
    for (const auto& request : server_.requests()) {
        const auto host = request.header("Host");
        EXPECT_TRUE(host == "kt.example:" + port || host == "s.example:" + port) << host;
    }
}

TEST(ShortlinkResolverCache, HoldsAtMost256EntriesAndEvictsTheEarliestExpiry) {
    std::atomic<double> now{1000.0};
    std::atomic<int> loads{0};
    auto resolver = ShortlinkResolverFactory::make(
        [](const std::string&, std::stop_token) -> std::optional<ShortlinkResolver::AddressList> {
            return ShortlinkResolver::AddressList{"11.22.33.44"};
        },
        [&loads](const URLRequest& request, const URLSession& session,
                 const std::optional<ShortlinkResolver::AddressList>& pinned, std::stop_token) -> Outcome<URLResponse> {
            ++loads;
            EXPECT_EQ(pinned, ShortlinkResolver::AddressList{"11.22.33.44"});
            EXPECT_EQ(session.configuration().httpAdditionalHeaders,
                      (HTTPHeaderFields{{"User-Agent", "Pivra/1.0"}}));
            EXPECT_FALSE(request.value("User-Agent"));
            HTTPURLResponse ok;
            ok.url = request.url;
            ok.statusCode = 200;
            return URLResponse::fromHTTP(ok);
        },
        [&now] { return Date{now.load()}; });
    auto link = [](int i) { return *URL::make("https://bit.ly/" + std::to_string(i)); };
    for (int i = 0; i < 257; ++i) {
        resolver->resolve(link(i), {"bit.ly"}, Mode::exactHostHTTPS, 5, 3);
        now = now + 1;
        EXPECT_LE(ShortlinkResolverFactory::cacheCount(*resolver), 256u);
    }
    EXPECT_EQ(ShortlinkResolverFactory::cacheCount(*resolver), 256u);
    EXPECT_EQ(loads.load(), 257);
    resolver->resolve(link(1), {"bit.ly"}, Mode::exactHostHTTPS, 5, 3);  // still cached
    EXPECT_EQ(loads.load(), 257);
    resolver->resolve(link(0), {"bit.ly"}, Mode::exactHostHTTPS, 5, 3);  // the evicted one
    EXPECT_EQ(loads.load(), 258);
    EXPECT_EQ(ShortlinkResolverFactory::cacheCount(*resolver), 256u);
}

TEST(ShortlinkResolverShared, IsOneInstanceThatRefusesLoopbackStarts) {
    EXPECT_EQ(&ShortlinkResolver::shared(), &ShortlinkResolver::shared());
    // The production lookup refuses loopback: no request is made, the start URL comes back.
    LoopbackHTTPServer server([](const HTTPRequestRecord&) { return HTTPReply{301, {{"Location", "/x"}}}; });
    const URL start = *URL::make("http://127.0.0.1:" + std::to_string(server.port()) + "/s");
    EXPECT_EQ(ShortlinkResolver::shared().resolve(start, {"127.0.0.1"}, Mode::exactHostHTTPAndHTTPS, 5, 3), start);
    const URL named = *URL::make("http://localhost:" + std::to_string(server.port()) + "/s");
    EXPECT_EQ(ShortlinkResolver::shared().resolve(named, {"localhost"}, Mode::exactHostHTTPAndHTTPS, 5, 3), named);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ShortlinkResolverCredentials, RemovesOnlyTheUserInformation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://me:pw@bit.ly/a%2Fb?x=%41#f", "https://bit.ly/a%2Fb?x=%41#f"},
        {"https://me@bit.ly:8443/", "https://bit.ly:8443/"},
        {"https://bit.ly/%7e", "https://bit.ly/%7e"},
        {"mailto:me@bit.ly", "mailto:me@bit.ly"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ShortlinkResolver::removingCredentials(*URL::make(input)).absoluteString(), expected) << input;
    }
}

}  // namespace
}  // namespace pivra
