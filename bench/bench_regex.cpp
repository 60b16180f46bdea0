// Cost of regular-expression matching and replacement on a typical link with a pattern
// that is already compiled and cached (the common case: the same few rule patterns for
// every link).
#include <pivra/matching/regex_matcher.hpp>

#include "matching/regex_matcher_internal.hpp"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace {

const std::string link =
    "https://www.example.com/articles/2024/05/some-long-article-title?utm_source=newsletter"
    "&utm_medium=email&utm_campaign=spring&id=12345#comments";

void matchesCachedPattern(benchmark::State& state) {
    const std::string pattern = "^https?://(www\\.)?example\\.com/articles/";
    pivra::RegexMatcher::isValid(pattern);  // compiled and cached before timing
    for (auto _ : state) benchmark::DoNotOptimize(pivra::RegexMatcher::matches(link, pattern));
}
BENCHMARK(matchesCachedPattern);

void matchesCachedPatternWithoutMatch(benchmark::State& state) {
    const std::string pattern = "youtube\\.com/watch\\?v=";
    pivra::RegexMatcher::isValid(pattern);
    for (auto _ : state) benchmark::DoNotOptimize(pivra::RegexMatcher::matches(link, pattern));
}
BENCHMARK(matchesCachedPatternWithoutMatch);

// A prepared rule's pattern that the link does not match, as most rules of a long list are
// for any one link.
void matchesOwnedPatternWithoutMatch(benchmark::State& state) {
    const pivra::regex_internal::OwnedPattern pattern("\\.pdf($|\\?)");
    std::optional<std::u16string> utf16;
    (void)pattern.matches(link, utf16);  // compiled before timing
    for (auto _ : state) {
        utf16.reset();  // each link is converted anew, as in a decision
        benchmark::DoNotOptimize(pattern.matches(link, utf16));
    }
}
BENCHMARK(matchesOwnedPatternWithoutMatch);

void replaceMatchesCachedPatternWithoutMatch(benchmark::State& state) {
    const std::string pattern = "[?&]gclid=[^&]*";
    pivra::RegexMatcher::isValid(pattern);
    for (auto _ : state) benchmark::DoNotOptimize(pivra::RegexMatcher::replaceMatches(link, pattern, ""));
}
BENCHMARK(replaceMatchesCachedPatternWithoutMatch);

void replaceMatchesCachedPattern(benchmark::State& state) {
    const std::string pattern = "([?&])utm_[a-z]+=[^&#]*&?";
    pivra::RegexMatcher::isValid(pattern);
    for (auto _ : state) benchmark::DoNotOptimize(pivra::RegexMatcher::replaceMatches(link, pattern, "$1"));
}
BENCHMARK(replaceMatchesCachedPattern);

}  // namespace
