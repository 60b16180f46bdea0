// Cost of one routing decision on generated configurations of 10, 100, 1,000 and 10,000
// rules (mostly host, host-suffix, prefix and contains rules, every 25th a regular
// expression, so 400 of them at 10,000: more than the shared compiled-pattern cache holds),
// ten browsers with their own rewrite rules, five global rewrite rules and thirty
// tracking-parameter names. Two links: one caught by the last rule, one caught by none.
// The "allocations" counter is the number of heap allocations one decision makes.

#include <pivra/model/browser_entry.hpp>
#include <pivra/model/link_request.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/routing/routing_service.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Decisions run on the benchmark's one thread; a counter of its own costs the allocation
// it counts next to nothing, where a shared atomic one would add to every figure.
thread_local std::size_t allocationCount = 0;

}  // namespace

// Counting replacements of the global allocation functions. g++ takes the malloc/free pair
// behind new and delete, once inlined, for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    ++allocationCount;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace pivra;

URLRewriteRule rewrite(std::string pattern, std::string replacement, bool isRegex) {
    URLRewriteRule r;
    r.id = UUID::random();
    r.name = "rewrite";
    r.matchPattern = std::move(pattern);
    r.replacement = std::move(replacement);
    r.isRegex = isRegex;
    return r;
}

Rule makeRule(std::size_t i, std::size_t count) {
    Rule r;
    r.id = UUID::random();
    r.name = "rule " + std::to_string(i);
    r.targetBundleId = "org.browser." + std::to_string(i % 10);
    r.targetAppName = "Browser";
    const std::string n = std::to_string(i);
    if (i + 1 == count) {
        // The rule the first link is meant for.
        r.matchType = MatchType::domain;
        r.pattern = "last.example.org";
    } else if (i % 25 == 24) {
        r.matchType = MatchType::regex;
        r.pattern = "^https?://regex-" + n + "\\.example\\.net/(a|b)+";
    } else {
        switch (i % 4) {
            case 0:
                r.matchType = MatchType::domain;
                r.pattern = "host-" + n + ".example.org";
                break;
            case 1:
                r.matchType = MatchType::domainSuffix;
                r.pattern = "suffix-" + n + ".example.org";
                break;
            case 2:
                r.matchType = MatchType::urlPrefix;
                r.pattern = "https://prefix-" + n + ".example.org/docs";
                break;
            default:
                r.matchType = MatchType::urlContains;
                r.pattern = "/needle-" + n + "/";
                break;
        }
    }
    return r;
}

RoutingConfiguration makeConfiguration(std::size_t ruleCount) {
    std::vector<BrowserEntry> browsers(10);
    for (std::size_t i = 0; i < browsers.size(); ++i) {
        auto& b = browsers[i];
        b.id = UUID::random();
        b.bundleIdentifier = "org.browser." + std::to_string(i);
        b.displayName = "Browser " + std::to_string(i);
        b.stripUTMParams = i % 2 == 0;
        b.rewriteRules = {rewrite("tracking-" + std::to_string(i), "", false),
                          rewrite("[?&]ref-" + std::to_string(i) + "=[^&]*", "", true)};
    }
    std::vector<Rule> rules;
    for (std::size_t i = 0; i < ruleCount; ++i) rules.push_back(makeRule(i, ruleCount));
    std::vector<URLRewriteRule> globals{
        rewrite("http://", "https://", false),
        rewrite("amp.example.org", "example.org", false),
        rewrite("/amp/", "/", false),
        rewrite("[?&]gclid=[^&]*", "", true),
        rewrite("m.example.org", "example.org", false),
    };
    std::set<std::string> tracking;
    for (int i = 0; i < 25; ++i) tracking.insert("utm_param_" + std::to_string(i));
    tracking.insert({"utm_source", "utm_medium", "utm_campaign", "fbclid", "gclid"});

    return RoutingConfiguration(std::move(browsers), {}, {}, std::move(rules), std::move(globals), std::move(tracking),
                                true, ActivationMode::always, DefaultSelectionBehavior::lastUsed, true, {},
                                std::nullopt, std::nullopt, std::nullopt, false, {},
                                ShortlinkResolutionMode::exactHostHTTPAndHTTPS, std::nullopt);
}

IncomingLinkRequest request(std::string_view link) {
    return IncomingLinkRequest(*URL::make(link), std::string("com.example.source"), IngressOrigin::defaultHandler, 0,
                               Date{0}, {}, std::nullopt, false, false);
}

void decideWith(benchmark::State& state, std::string_view link) {
    const auto configuration = makeConfiguration(static_cast<std::size_t>(state.range(0)));
    const auto incoming = request(link);
    benchmark::DoNotOptimize(RoutingService::decide(incoming, configuration));  // warm-up
    const std::size_t allocationsBefore = allocationCount;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RoutingService::decide(incoming, configuration));
    }
    state.counters["allocations"] = benchmark::Counter(static_cast<double>(allocationCount - allocationsBefore),
                                                       benchmark::Counter::kAvgIterations);
    state.SetComplexityN(state.range(0));
}

void BM_DecideMatchesLastRule(benchmark::State& state) {
    decideWith(state, "https://last.example.org/articles/2024/routing?utm_source=news&utm_medium=mail&q=1#top");
}

void BM_DecideMatchesNoRule(benchmark::State& state) {
    decideWith(state, "https://nomatch.example.com/articles/2024/routing?utm_source=news&utm_medium=mail&q=1#top");
}

BENCHMARK(BM_DecideMatchesLastRule)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);
BENCHMARK(BM_DecideMatchesNoRule)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN);

}  // namespace
