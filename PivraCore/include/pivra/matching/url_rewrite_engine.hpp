#pragma once
// Applies rewrite rules to a URL.

#include <pivra/model/rewrite_rule.hpp>
#include <pivra/platform/url.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace pivra {

struct URLRewriteEngine {
    // The URL's text run through every enabled rule in list order, then made into a URL
    // anew (so a URL relative to a base comes back absolute). When the final text makes no
    // URL, the input URL comes back unchanged. Never fails.
    static URL apply(const std::vector<URLRewriteRule>& rules, const URL& url);

    // One step of that loop: the text normalised in the rule's mode, rewritten (a regular
    // expression through RegexMatcher::replaceMatches, otherwise every exact occurrence of
    // the pattern replaced), and normalised again. A disabled rule returns the text as it is.
    // For callers that run the loop themselves over a filtered list.
    static std::string applyRule(const URLRewriteRule& rule, std::string_view text);
    // The same step on a text in place; a text the rule leaves as it is is not copied.
    static void applyRuleInPlace(const URLRewriteRule& rule, std::string& text);

    // The URL that `text` makes, or `previous` when it makes none. A text equal to the
    // previous URL's own gives that URL back without parsing it again: a URL's text reads
    // back as the same URL.
    static URL readBack(const URL& previous, std::string_view text);
};

}  // namespace pivra
