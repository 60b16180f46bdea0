#pragma once
// Decides whether one rule catches one link, and says why in one English sentence.
//
// A routing decision tests up to thousands of rules against the same link. Everything that
// depends only on the link (its text in each normalisation mode, the parsed target URL,
// the lower-cased host, the comparison form) is worked out once in a PreparedLink and
// shared by every rule evaluated against it; everything that depends only on the rule
// (its lower-cased pattern, prefix and suffix forms, machine scope, compiled expression)
// is worked out once in PreparedRules and shared by every link.

#include <pivra/model/rewrite_rule.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/platform/url.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pivra {

namespace regex_internal {
class OwnedPattern;
}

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

        // A lower-cased form, with whether it is pure ASCII.
        struct Lowered {
            std::string text;
            bool ascii = true;
        };

        // The pairs of adjacent bytes a text holds, one bit per hashed pair: a text lacking
        // any pair of a pattern cannot contain the pattern, which most contains-rules learn
        // from a few bit tests instead of a search.
        struct BytePairs {
            static constexpr std::size_t bitCount = 1024;
            std::array<std::uint64_t, bitCount / 64> bits{};
            static std::uint16_t slot(unsigned char a, unsigned char b) noexcept {
                return static_cast<std::uint16_t>(((static_cast<std::uint32_t>(a) << 8 | b) * 2654435761u) >> 22);
            }
            bool has(std::uint16_t s) const noexcept { return (bits[s >> 6] >> (s & 63)) & 1u; }
        };

        // The link as seen by rules of one normalisation mode.
        struct Forms {
            std::string modeText;                 // the link text, normalised
            std::optional<URL> reparsed;          // modeText as a URL, when it differs and parses
            std::string normalized;               // comparison form of modeText
            std::optional<Lowered> normalizedLower;
            std::optional<Lowered> modeTextLower;
            std::optional<Lowered> host;          // lower-cased, "" without one
            std::optional<Lowered> hostPath;      // lower-cased host + decoded path, one "/" off the end
            std::optional<std::u16string> modeTextUTF16;  // for regular expressions
            std::optional<BytePairs> modeTextPairs;       // of modeTextLower, when it is ASCII
        };

        // Each form is made by its make...() function the first time it is asked for; the
        // accessors are inline, as thousands of rules ask for the same few forms.
        Forms& forms(URLNormalizationMode mode) {
            auto& slot = forms_[static_cast<std::size_t>(mode) < forms_.size() ? static_cast<std::size_t>(mode) : 0];
            return slot ? *slot : makeForms(mode);
        }
        const Lowered& normalizedLower(Forms& f) { return f.normalizedLower ? *f.normalizedLower : makeNormalizedLower(f); }
        const Lowered& modeTextLower(Forms& f) { return f.modeTextLower ? *f.modeTextLower : makeModeTextLower(f); }
        const Lowered& host(Forms& f) { return f.host ? *f.host : makeHost(f); }
        const Lowered& hostPath(Forms& f) { return f.hostPath ? *f.hostPath : makeHostPath(f); }
        const BytePairs& modeTextPairs(Forms& f) { return f.modeTextPairs ? *f.modeTextPairs : makeModeTextPairs(f); }

        static Lowered lowered(std::string_view s);
        const URL& target(const Forms& forms) const { return forms.reparsed ? *forms.reparsed : url_; }
        Forms& makeForms(URLNormalizationMode mode);
        const Lowered& makeNormalizedLower(Forms& forms);
        const Lowered& makeModeTextLower(Forms& forms);
        const Lowered& makeHost(Forms& forms);
        const Lowered& makeHostPath(Forms& forms);
        const BytePairs& makeModeTextPairs(Forms& forms);

        URL url_;
        std::array<std::optional<Forms>, 2> forms_;  // by URLNormalizationMode
    };

    // The parts of a list of rules that do not depend on the link: each rule's lower-cased
    // pattern, its prefix and suffix forms, its machine scope and its compiled expression,
    // and an index of the rules by the one host (or text before the first "/") they can
    // match. Made once per list and kept as long as it (a configuration keeps one); copies
    // share the compiled expressions, and one value may be used by several threads at once.
    // The patterns lie side by side in one block, so that walking thousands of rules reads
    // little memory and never the (much larger) rules themselves unless one has a filter.
    class PreparedRules {
    public:
        explicit PreparedRules(const std::vector<Rule>& rules);
        std::size_t size() const noexcept { return entries_.size(); }

    private:
        friend class RuleMatcher;
        PreparedRules() = default;
        // `keepExpression` false leaves a regular expression to the shared cache, for a
        // rule prepared for one evaluation only.
        void add(const Rule& rule, bool keepExpression);

        struct Entry {
            // "." and the lower-cased pattern, at `patternOffset` in `patterns_`: the form a
            // host suffix is compared with, and after its dot the pattern itself.
            std::size_t patternOffset = 0;
            std::size_t dottedLength = 0;
            // The prefix form (the pattern without a leading scheme and one trailing "/"),
            // as a part of the pattern.
            std::size_t prefixLength = 0;
            std::uint8_t prefixStart = 0;
            MatchType matchType = MatchType::all;
            URLNormalizationMode urlNormalization = URLNormalizationMode::none;
            bool hasSourceFilter = false;
            bool patternIsASCII = true;
            std::int32_t machineScope = -1;  // index in machineScopes_, or -1 without a machine filter
            std::int32_t expression = -1;    // index in expressions_, or -1
            // For a contains-rule: some byte pairs of its pattern, at `pairsOffset` in `pairs_`.
            std::uint32_t pairsOffset = 0;
            std::uint8_t pairCount = 0;
        };

        // The texts a rule's test compares in full, by which the index finds it.
        enum class Key : std::uint8_t { host, hostSuffix, comparisonHead, hostPathHead };
        static constexpr std::size_t keyKinds = 4;
        struct TextHash {
            using is_transparent = void;
            std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
        };
        // Positions of rules in list order, by key text.
        using Positions = std::vector<std::uint32_t>;
        using KeyMap = std::unordered_map<std::string, Positions, TextHash, std::equal_to<>>;
        void buildIndex();

        std::string patterns_;
        std::vector<Entry> entries_;
        std::vector<std::uint16_t> pairs_;
        // By normalisation mode and key kind. A rule is found here only when its pattern is
        // pure ASCII, so that matching it means byte equality with the key.
        std::array<std::array<KeyMap, keyKinds>, 2> byKey_;
        Positions unkeyed_;  // every other rule, in list order
        // By normalisation mode, the earliest position of a keyed rule (the list's size
        // when there is none).
        std::array<std::size_t, 2> firstKeyed_{};
        bool indexed_ = false;
        std::vector<std::vector<std::string>> machineScopes_;  // trimmed, blanks dropped
        std::vector<std::shared_ptr<const regex_internal::OwnedPattern>> expressions_;
    };

    // Tests `rule` against `url`. `sourceApp` is the bundle identifier (or source sentinel)
    // of the application the link came from, `machineIdentifier` the current machine's.
    // Never fails.
    static RuleMatchResult evaluate(const URL& url, const Rule& rule, std::optional<std::string_view> sourceApp,
                                    std::optional<std::string_view> machineIdentifier);
    // The same, for a link prepared once for many rules.
    static RuleMatchResult evaluate(PreparedLink& link, const Rule& rule, std::optional<std::string_view> sourceApp,
                                    std::optional<std::string_view> machineIdentifier);
    // The same, with the rule prepared in advance: `rule` is the one at `index` in the list
    // `prepared` was made from.
    static RuleMatchResult evaluate(PreparedLink& link, const Rule& rule, const PreparedRules& prepared,
                                    std::size_t index, std::optional<std::string_view> sourceApp,
                                    std::optional<std::string_view> machineIdentifier);
    // evaluate(...).matched, without writing the explanation.
    static bool matches(PreparedLink& link, const Rule& rule, std::optional<std::string_view> sourceApp,
                        std::optional<std::string_view> machineIdentifier);
    static bool matches(PreparedLink& link, const Rule& rule, const PreparedRules& prepared, std::size_t index,
                        std::optional<std::string_view> sourceApp,
                        std::optional<std::string_view> machineIdentifier);

    // The position of the first rule in list order that matches, among the rules `prepared`
    // was made from; none when no rule does. Rules for which `skip` (when set) is true are
    // not evaluated. The same answer as evaluating the rules in turn, and the rules whose
    // evaluation can be seen (a regular expression that fails to compile is logged) are
    // evaluated in the same order, but rules keyed by a host the link does not have are
    // never visited.
    static std::optional<std::size_t> firstMatchPosition(PreparedLink& link, const std::vector<Rule>& rules,
                                                         const PreparedRules& prepared,
                                                         std::optional<std::string_view> sourceApp,
                                                         std::optional<std::string_view> machineIdentifier,
                                                         const std::function<bool(const Rule&)>& skip = {});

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
    static PreparedRules preparedAlone(const Rule& rule);
    static RuleMatchResult run(PreparedLink& link, const Rule& rule, const PreparedRules& prepared,
                               std::size_t index, std::optional<std::string_view> sourceApp,
                               std::optional<std::string_view> machineIdentifier);
    // Whether the rule matches; its sentence goes to `sentence` unless that is null.
    static bool test(PreparedLink& link, const Rule& rule, const PreparedRules& prepared, std::size_t index,
                     std::optional<std::string_view> sourceApp, std::optional<std::string_view> machineIdentifier,
                     std::string* sentence);
    static bool compare(PreparedLink& link, PreparedLink::Forms& forms, const Rule& rule,
                        const PreparedRules& prepared, const PreparedRules::Entry& entry);
    static std::string explanation(PreparedLink& link, PreparedLink::Forms& forms, const Rule& rule,
                                   const PreparedRules& prepared, const PreparedRules::Entry& entry, bool matched);
};

}  // namespace pivra
