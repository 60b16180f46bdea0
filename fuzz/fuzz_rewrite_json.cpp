// Arbitrary bytes read as a stored list of rewrite rules: no crash, a decoded list encodes
// and decodes to an equal list, and running the first few decoded rules over a link stays
// within bounds.
#include <pivra/matching/url_rewrite_engine.hpp>
#include <pivra/model/rewrite_rule.hpp>
#include <pivra/platform/json.hpp>
#include <pivra/platform/logger.hpp>

#include "matching/regex_matcher_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pivra::Logger::setSink([](const pivra::LogRecord&) {});
    // Pathological patterns are expected here; a small budget keeps the pace up.
    pivra::regex_internal::setWorkBudget(30, std::chrono::milliseconds(20));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = pivra::json::decodeList<pivra::URLRewriteRule>(bytes);
    if (!decoded) return 0;

    const auto written = pivra::json::serialize(pivra::json::encode(*decoded));
    if (!written) std::abort();
    auto again = pivra::json::decodeList<pivra::URLRewriteRule>(*written);
    if (!again || *again != *decoded) std::abort();

    // Each regular-expression rule may spend its whole work budget; a few keep one input short.
    std::vector<pivra::URLRewriteRule> rules(decoded->begin(), decoded->begin() + std::min<std::size_t>(decoded->size(), 4));
    static const auto link = *pivra::URL::make("https://Example.com/a/../b?utm_source=x#top");
    (void)pivra::URLRewriteEngine::apply(rules, link);
    return 0;
}
