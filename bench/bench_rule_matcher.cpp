// RuleMatcher::evaluate for each match type on a typical link, and a decision-sized walk
// over many rules with the link prepared once.
#include <pivra/matching/rule_matcher.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace pivra;

const URL& typicalLink() {
    static const URL link =
        *URL::make("https://www.Example.com/products/widgets/blue-widget?utm_source=newsletter&ref=home#reviews");
    return link;
}

Rule ruleFor(MatchType type) {
    Rule r;
    r.id = UUID::random();
    r.matchType = type;
    switch (type) {
        case MatchType::all: break;
        case MatchType::domain: r.pattern = "www.example.com"; break;
        case MatchType::domainSuffix: r.pattern = "example.com"; break;
        case MatchType::urlPrefix: r.pattern = "https://www.example.com/products/"; break;
        case MatchType::hostPathPrefix: r.pattern = "www.example.com/products/widgets"; break;
        case MatchType::urlContains: r.pattern = "blue-widget"; break;
        case MatchType::regex: r.pattern = R"(example\.com/products/[a-z]+/)"; break;
    }
    return r;
}

void BM_Evaluate(benchmark::State& state) {
    const auto type = static_cast<MatchType>(state.range(0));
    const Rule rule = ruleFor(type);
    state.SetLabel(std::string(rawValue(type)));
    for (auto _ : state) {
        auto result = RuleMatcher::evaluate(typicalLink(), rule, "com.apple.mail", "machine-1");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Evaluate)->DenseRange(0, static_cast<int>(allCases<MatchType>().size()) - 1);

// One decision: up to a thousand rules, none of which matches, against one prepared link.
void BM_ThousandRulesPrepared(benchmark::State& state) {
    std::vector<Rule> rules;
    for (int i = 0; i < 1000; ++i) {
        Rule r = ruleFor(static_cast<MatchType>(1 + i % 6));
        r.pattern = "site" + std::to_string(i) + ".example.org";
        rules.push_back(std::move(r));
    }
    for (auto _ : state) {
        RuleMatcher::PreparedLink link(typicalLink());
        bool any = false;
        for (const auto& rule : rules) any |= RuleMatcher::matches(link, rule, "com.apple.mail", "machine-1");
        benchmark::DoNotOptimize(any);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rules.size()));
}
BENCHMARK(BM_ThousandRulesPrepared);

}  // namespace
