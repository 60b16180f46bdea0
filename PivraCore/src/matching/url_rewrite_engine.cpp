#include <pivra/matching/url_rewrite_engine.hpp>

#include <pivra/matching/regex_matcher.hpp>
#include <pivra/platform/text.hpp>

namespace pivra {

std::string URLRewriteEngine::applyRule(const URLRewriteRule& rule, std::string_view text) {
    if (!rule.enabled) return std::string(text);
    std::string current = normalize(rule.urlNormalization, text);
    current = rule.isRegex ? RegexMatcher::replaceMatches(current, rule.matchPattern, rule.replacement)
                           : text::replacingOccurrences(current, rule.matchPattern, rule.replacement);
    return normalize(rule.urlNormalization, current);
}

URL URLRewriteEngine::apply(const std::vector<URLRewriteRule>& rules, const URL& url) {
    std::string current = url.absoluteString();
    for (const auto& rule : rules) current = applyRule(rule, current);
    return readBack(url, current);
}

URL URLRewriteEngine::readBack(const URL& previous, std::string_view text) {
    if (text == previous.absoluteString()) return previous;
    if (auto made = URL::make(text)) return *std::move(made);
    return previous;
}

}  // namespace pivra
