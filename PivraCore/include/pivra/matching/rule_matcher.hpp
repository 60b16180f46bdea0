#pragma once
// Decides whether one rule catches one link, and says why in one English sentence.
//
// A routing decision tests up to a thousand rules against the same link. Everything that
// depends only on the link (its text in each normalisation mode, the parsed target URL,
// the lower-cased host, the comparison form) is worked out once in a PreparedLink and
// shared by every rule evaluated against it.

#include <pivra/model/rewrite_rule.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/platform/url.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

struct RuleMatchResult {
    bool matched = false;
    // The rule's match type when it matched; absent otherwise, also when a filter refused.
    std::optional<MatchType> matcherFired;
    // The comparison form of the link (RuleMatcher::normalizeURL of the link text in the
    // rule's normalisation mode), set in every outcome.
    std::string normalizedURL;
    std::string explanation;

    friend bool operator==(const RuleMatchResult& a, const RuleMatchResult& b);
};

struct RuleMatch {
    Rule rule;
    RuleMatchResult result;
};

class RuleMatcher {
public:
    // The forms of one link that rules compare against, each worked out the first time a
    // rule needs it. Cheap to make; keep one per link and thread (it caches as it goes,
    // so it is not to be shared between threads).
    class PreparedLink {
    public:
        explicit PreparedLink(URL url) : url_(std::move(url)) {}
        const URL& url() const noexcept { return url_; }

    private:
        friend class RuleMatcher;

        // The link as seen by rules of one normalisation mode.
        struct Forms {
            std::string modeText;                 // the link text, normalised
            std::optional<URL> reparsed;          // modeText as a URL, when it differs and parses
            std::string normalized;               // comparison form of modeText
            std::optional<std::string> normalizedLower;
            std::optional<std::string> modeTextLower;
            std::optional<std::string> host;      // lower-cased, "" without one
            std::optional<std::string> hostPath;  // lower-cased host + decoded path, one "/" off the end
        };

        Forms& forms(URLNormalizationMode mode);
        const URL& target(const Forms& forms) const { return forms.reparsed ? *forms.reparsed : url_; }
        const std::string& normalizedLower(Forms& forms);
        const std::string& modeTextLower(Forms& forms);
        const std::string& host(Forms& forms);
        const std::string& hostPath(Forms& forms);

        URL url_;
        std::array<std::optional<Forms>, 2> forms_;  // by URLNormalizationMode
    };

    // Tests `rule` against `url`. `sourceApp` is the bundle identifier (or source sentinel)
    // of the application the link came from, `machineIdentifier` the current machine's.
    // Never fails.
    static RuleMatchResult evaluate(const URL& url, const Rule& rule, std::optional<std::string_view> sourceApp,
                                    std::optional<std::string_view> machineIdentifier);
    // The same, for a link prepared once for many rules.
    static RuleMatchResult evaluate(PreparedLink& link, const Rule& rule, std::optional<std::string_view> sourceApp,
                                    std::optional<std::string_view> machineIdentifier);
    // evaluate(...).matched, without writing the explanation.
    static bool matches(PreparedLink& link, const Rule& rule, std::optional<std::string_view> sourceApp,
                        std::optional<std::string_view> machineIdentifier);

    // The first rule in list order that matches, with its result; later rules are not
    // evaluated. Disabled rules are evaluated like the others.
    static std::optional<RuleMatch> firstMatch(const URL& url, const std::vector<Rule>& rules,
                                               std::optional<std::string_view> sourceApp,
                                               std::optional<std::string_view> machineIdentifier);

    // The comparison form of a URL text: a leading "https://" or "http://" (any letter
    // case) removed, and everything before the first "/" that remains lower-cased; the
    // rest keeps its case. A text without a "/" is lower-cased whole.
    static std::string normalizeURL(std::string_view text);

private:
    static RuleMatchResult run(PreparedLink& link, const Rule& rule, std::optional<std::string_view> sourceApp,
                               std::optional<std::string_view> machineIdentifier, bool explain);
};

}  // namespace pivra
