#include <pivra/matching/url_rewrite_engine.hpp>

#include <pivra/matching/regex_matcher.hpp>
#include <pivra/platform/text.hpp>

namespace pivra {

std::string URLRewriteEngine::applyRule(const URLRewriteRule& rule, std::string_view text) {
    std::string current(text);
    applyRuleInPlace(rule, current);
    return current;
}

void URLRewriteEngine::applyRuleInPlace(const URLRewriteRule& rule, std::string& text) {
    if (!rule.enabled) return;
    // Only the WHATWG mode changes a text; the other leaves it byte for byte.
    const bool normalizes = rule.urlNormalization != URLNormalizationMode::none;
    if (normalizes) text = normalize(rule.urlNormalization, text);
    if (rule.isRegex) {
        text = RegexMatcher::replaceMatches(text, rule.matchPattern, rule.replacement);
    } else if (text::contains(text, rule.matchPattern)) {
        // A text without an occurrence would come back as it is: most links and rules need
        // no copy.
        text = text::replacingOccurrences(text, rule.matchPattern, rule.replacement);
    }
    if (normalizes) text = normalize(rule.urlNormalization, text);
}

URL URLRewriteEngine::apply(const std::vector<URLRewriteRule>& rules, const URL& url) {
    std::string current = url.absoluteString();
    for (const auto& rule : rules) applyRuleInPlace(rule, current);
    return readBack(url, current);
}

URL URLRewriteEngine::readBack(const URL& previous, std::string_view text) {
    if (text == previous.absoluteString()) return previous;
    if (auto made = URL::make(text)) return *std::move(made);
    return previous;
}

}  // namespace pivra
