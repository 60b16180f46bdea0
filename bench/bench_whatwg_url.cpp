// Parse and serialise typical links, one link per iteration: time per link is
// the reported time.
#include <pivra/platform/whatwg_url.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

void parseAndSerialise(benchmark::State& state, const std::string& link) {
    for (auto _ : state) {
        auto url = pivra::WhatwgURL::parse(link);
        benchmark::DoNotOptimize(url);
        benchmark::DoNotOptimize(url->href().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(link.size()));
}

const std::string kShort = "https://example.com/";
const std::string kArticle = "https://www.example.org/news/2024/05/some-article-title.html?ref=home#comments";
const std::string kTracking =
    "https://shop.example.com/product/12345/Blue-Widget?utm_source=newsletter&utm_medium=email"
    "&utm_campaign=spring_sale_2024&utm_term=widgets&utm_content=hero_button&fbclid=IwAR2xYz0123456789abcdef"
    "&gclid=Cj0KCQjw1234567890abcdefghijklmnop&mc_cid=abcdef1234&mc_eid=0987654321&ref=footer&lang=en-US";
const std::string kUnnormalised = "HTTP://User@WWW.Example.COM:80/a/./b/../c/%7Efoo/?x=a b#Frag ment";
const std::string kInternational = "https://b\xC3\xBC" "cher.example/stra\xC3\x9F" "e?x=1";
const std::string kMailto = "mailto:someone@example.com?subject=Hello%20there";

}  // namespace

BENCHMARK_CAPTURE(parseAndSerialise, short_ascii, kShort);
BENCHMARK_CAPTURE(parseAndSerialise, article, kArticle);
BENCHMARK_CAPTURE(parseAndSerialise, tracking_parameters, kTracking);
BENCHMARK_CAPTURE(parseAndSerialise, unnormalised, kUnnormalised);
BENCHMARK_CAPTURE(parseAndSerialise, international_host, kInternational);
BENCHMARK_CAPTURE(parseAndSerialise, mailto, kMailto);
