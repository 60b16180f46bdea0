// The rule matcher: each match type's test and sentence, the source and machine filters,
// normalisation modes, the comparison form, and first-match selection.
#include <pivra/matching/rule_matcher.hpp>
#include <pivra/platform/logger.hpp>

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace pivra;

// A link that fails to parse records a test failure and returns about:blank, so the test goes on
// instead of dereferencing an empty result.
URL url(std::string_view text) {
    auto u = URL::make(text);
    EXPECT_TRUE(u) << text;
    return u ? *u : *URL::make("about:blank");
}

// Only the match type, pattern and mode are set, besides a random id; the mode defaults to none,
// and enabled, priority and the filters keep their defaults.
Rule rule(MatchType type, std::string pattern, URLNormalizationMode mode = URLNormalizationMode::none) {
    Rule r;
    r.id = UUID::random();
    r.matchType = type;
    r.pattern = std::move(pattern);
    r.urlNormalization = mode;
    return r;
}

// One expectation: the link, the rule's type and pattern, whether it matches, and the exact
// explanation sentence.
struct Case {
    const char* link;
    MatchType type;
    std::string pattern;
    bool matched;
    std::string explanation;
};

// Evaluates with no source and no machine, so only the match type decides. matcherFired must name
// the rule's type exactly when the rule matched, and be empty otherwise.
void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto result = RuleMatcher::evaluate(url(c.link), rule(c.type, c.pattern), std::nullopt, std::nullopt);
        const std::string where = std::string(c.link) + " / " + std::string(rawValue(c.type)) + " " + c.pattern;
        EXPECT_EQ(result.matched, c.matched) << where;
        EXPECT_EQ(result.explanation, c.explanation) << where;
        EXPECT_EQ(result.matcherFired, c.matched ? std::optional(c.type) : std::nullopt) << where;
    }
}

// Mixed-case host, path, query and fragment show which parts each match type lower-cases.
constexpr const char* docs = "https://Docs.Example.COM/Path/Page?Q=1#Frag";

// The pattern is lower-cased but not trimmed (a leading space fails), and the port is ignored. A
// suffix pattern matches when it equals the host or when the host ends with "." plus the pattern:
// "ample.com" fails as ".ample.com", a leading dot becomes "..", and an empty suffix becomes "."
// which matches only a host ending in a dot. A link with no host has host "", which equals "".
TEST(RuleMatcherTest, HostTypesCompareTheLowerCasedHost) {
    expectCases({
        {docs, MatchType::all, "", true, "All URLs match."},
        {docs, MatchType::all, "anything", true, "All URLs match."},
        {docs, MatchType::domain, "DOCS.example.com", true, R"(Host "docs.example.com" equals "docs.example.com".)"},
        {docs, MatchType::domain, "example.com", false, R"(Host "docs.example.com" does not equal "example.com".)"},
        {docs, MatchType::domain, " docs.example.com", false,
         R"(Host "docs.example.com" does not equal " docs.example.com".)"},
        {"https://Example.com:8443/x", MatchType::domain, "example.com", true,
         R"(Host "example.com" equals "example.com".)"},
        {docs, MatchType::domainSuffix, "Example.com", true, R"(Host "docs.example.com" matches suffix "example.com".)"},
        {docs, MatchType::domainSuffix, "docs.example.com", true,
         R"(Host "docs.example.com" matches suffix "docs.example.com".)"},
        {docs, MatchType::domainSuffix, "ample.com", false, R"(Host "docs.example.com" does not end with ".ample.com".)"},
        {docs, MatchType::domainSuffix, ".example.com", false,
         R"(Host "docs.example.com" does not end with "..example.com".)"},
        // Links without a host compare with the empty host.
        {"mailto:Someone@Example.com", MatchType::domain, "", true, R"(Host "" equals "".)"},
        {"tel:+15550100", MatchType::domain, "example.com", false, R"(Host "" does not equal "example.com".)"},
        {"mailto:a@b.c", MatchType::domainSuffix, "", true, R"(Host "" matches suffix "".)"},
        {"http://example.com./", MatchType::domainSuffix, "", true, R"(Host "example.com." matches suffix "".)"},
        {"http://example.com/", MatchType::domainSuffix, "", false, R"(Host "example.com" does not end with ".".)"},
    });
}

TEST(RuleMatcherTest, PrefixTypesIgnoreSchemeAndOneTrailingSlash) {
    expectCases({
        {docs, MatchType::urlPrefix, "HTTPS://docs.example.com/path/", true,
         R"(Normalized URL starts with "docs.example.com/path".)"},
        {docs, MatchType::urlPrefix, "http://docs.example.com/Pa", true,
         R"(Normalized URL starts with "docs.example.com/pa".)"},
        {docs, MatchType::urlPrefix, "docs.example.com/path/page?q=1#f", true,
         R"(Normalized URL starts with "docs.example.com/path/page?q=1#f".)"},
        {docs, MatchType::urlPrefix, "docs.example.com/other", false,
         R"(Normalized URL "docs.example.com/Path/Page?Q=1#Frag" does not start with "docs.example.com/other".)"},
        {docs, MatchType::urlPrefix, "https://", true, R"(Normalized URL starts with "".)"},
        {docs, MatchType::urlPrefix, "/", true, R"(Normalized URL starts with "".)"},
        {docs, MatchType::urlPrefix, "https://http://docs", false,
         R"(Normalized URL "docs.example.com/Path/Page?Q=1#Frag" does not start with "http://docs".)"},
        {"mailto:Someone@Example.com", MatchType::urlPrefix, "MAILTO:someone", true,
         R"(Normalized URL starts with "mailto:someone".)"},
        {docs, MatchType::hostPathPrefix, "docs.example.com/path/page/", true,
         R"(Host+path "docs.example.com/path/page" starts with "docs.example.com/path/page".)"},
        {docs, MatchType::hostPathPrefix, "Docs.Example.com/PATH/Pa", true,
         R"(Host+path "docs.example.com/path/page" starts with "docs.example.com/path/pa".)"},
        {docs, MatchType::hostPathPrefix, "docs.example.com/path/page?q", false,
         R"(Host+path "docs.example.com/path/page" does not start with "docs.example.com/path/page?q".)"},
        {"https://example.com/", MatchType::hostPathPrefix, "example.com/", true,
         R"(Host+path "example.com" starts with "example.com".)"},
        {"https://example.com//", MatchType::hostPathPrefix, "http://example.com//", true,
         R"(Host+path "example.com/" starts with "example.com/".)"},
        {"https://example.com:8080/A%20B?x#y", MatchType::hostPathPrefix, "example.com/a b", true,
         R"(Host+path "example.com/a b" starts with "example.com/a b".)"},
        {"mailto:Someone@Example.com", MatchType::hostPathPrefix, "someone@", true,
         R"(Host+path "someone@example.com" starts with "someone@".)"},
    });
}

// Both types see the whole link including its scheme, so "^docs" fails. Matching ignores letter
// case: "PAGE?q=1#frag" is found in "Page?Q=1#Frag". An expression that does not compile is
// reported as not matching rather than as an error.
TEST(RuleMatcherTest, ContainsAndRegexSeeTheWholeLinkWithItsScheme) {
    expectCases({
        {docs, MatchType::urlContains, "HTTPS", true, R"(URL contains "https".)"},
        {docs, MatchType::urlContains, "PAGE?q=1#frag", true, R"(URL contains "page?q=1#frag".)"},
        {docs, MatchType::urlContains, "zzz", false, R"(URL does not contain "zzz".)"},
        {docs, MatchType::urlContains, "", true, R"(URL contains "".)"},
        {docs, MatchType::regex, R"(PAGE\?q=\d)", true, R"(Regex "PAGE\?q=\d" matched.)"},
        {docs, MatchType::regex, "^https://docs", true, R"(Regex "^https://docs" matched.)"},
        {docs, MatchType::regex, "^docs", false, R"(Regex "^docs" did not match.)"},
        {docs, MatchType::regex, "(", false, R"(Regex "(" did not match.)"},
    });
}

TEST(RuleMatcherTest, NormalizeURLLowerCasesOnlyWhatPrecedesTheFirstSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://Example.COM/Path?Q#F", "example.com/Path?Q#F"},
        {"HTTP://User:PW@Example.com:80/A", "user:pw@example.com:80/A"},
        {"hTtPs://HTTP://X/Y", "http://X/Y"},
        {"https://Example.com?Q=A", "example.com?q=a"},
        {"https://Example.com?Q=/A", "example.com?q=/A"},
        {"mailto:Someone@Example.COM", "mailto:someone@example.com"},
        {"FTP://Host/Path", "ftp://Host/Path"},
        {"file:///Users/Me", "file:///Users/Me"},
        {"https://", ""},
        {"http:/", "http:/"},
        {"https://\xC3\x84RGER.example/\xC3\x84", "\xC3\xA4rger.example/\xC3\x84"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(RuleMatcher::normalizeURL(in), out) << in;
    }
}

// --- Filters -------------------------------------------------------------------------------

TEST(RuleMatcherFilters, SourceAppsMustContainTheSourceExactly) {
    // With no source apps the rule admits any source, and also no source at all.
    Rule r = rule(MatchType::all, "");
    const auto link = url("https://example.com/");
    EXPECT_TRUE(RuleMatcher::evaluate(link, r, std::nullopt, std::nullopt).matched);
    EXPECT_TRUE(RuleMatcher::evaluate(link, r, "com.anything", std::nullopt).matched);

    r.sourceApps = {RuleSourceApp{"com.apple.mail", "Mail"}, RuleSourceApp{"com.tinyspeck.slackmacgap", std::nullopt}};
    // The source must equal a listed bundle id exactly. A different case, a trailing space, a
    // display name, or no source at all is refused once the list is non-empty.
    const std::pair<std::optional<std::string>, bool> sources[] = {
        {"com.tinyspeck.slackmacgap", true}, {"com.apple.mail", true}, {std::nullopt, false},
        {"com.apple.Mail", false},           {"com.apple.mail ", false}, {"Mail", false},
    };
    for (const auto& [source, admitted] : sources) {
        const auto result = RuleMatcher::evaluate(link, r, source, std::nullopt);
        EXPECT_EQ(result.matched, admitted) << source.value_or("<none>");
        if (!admitted) {
            EXPECT_EQ(result.explanation, "Source must be one of: com.apple.mail, com.tinyspeck.slackmacgap. Got " +
                                              source.value_or("<none>") + ".");
            EXPECT_FALSE(result.matcherFired);
            EXPECT_EQ(result.normalizedURL, "example.com/");
        }
    }
}

TEST(RuleMatcherFilters, MachineScopeIsTrimmedAndNamed) {
    const auto link = url("https://Example.com/A");
    Rule r = rule(MatchType::domain, "example.com");

    // No filter at all: absent, empty, or only blank entries.
    for (const auto& scope : std::vector<std::optional<std::vector<std::string>>>{
             std::nullopt, std::vector<std::string>{}, std::vector<std::string>{" ", "\n\t", ""}}) {
        r.machineScopeIdentifiers = scope;
        EXPECT_TRUE(RuleMatcher::evaluate(link, r, std::nullopt, std::nullopt).matched);
    }

    // Entries are trimmed (" MAC-1\n" becomes "MAC-1") and blank ones dropped, but the given
    // machine id is not trimmed and is case-sensitive. Names are looked up by the trimmed id, so
    // MAC-1 finds no name and shows its id while MAC-2 shows "Home", giving "MAC-1, Home".
    r.machineScopeIdentifiers = std::vector<std::string>{" MAC-1\n", "", "MAC-2"};
    r.machineScopeNames = TextMap{{"MAC-2", "Home"}, {" MAC-1\n", "untrimmed keys are not looked up"}};
    EXPECT_TRUE(RuleMatcher::evaluate(link, r, std::nullopt, "MAC-1").matched);
    EXPECT_TRUE(RuleMatcher::evaluate(link, r, std::nullopt, "MAC-2").matched);
    const std::pair<std::optional<std::string>, std::string> refused[] = {
        {" MAC-1", "Machine filter requires MAC-1, Home; got  MAC-1."},
        {"mac-1", "Machine filter requires MAC-1, Home; got mac-1."},
        {std::nullopt, "Machine filter requires MAC-1, Home; got <none>."},
    };
    for (const auto& [machine, sentence] : refused) {
        const auto result = RuleMatcher::evaluate(link, r, std::nullopt, machine);
        EXPECT_FALSE(result.matched);
        EXPECT_FALSE(result.matcherFired);
        EXPECT_EQ(result.explanation, sentence);
        EXPECT_EQ(result.normalizedURL, "example.com/A");
    }

    // A failing source filter is reported first.
    r.sourceApps = {RuleSourceApp{"com.apple.mail", std::nullopt}};
    // Both filters fail here, but only the source sentence appears.
    EXPECT_EQ(RuleMatcher::evaluate(link, r, "x", "nowhere").explanation, "Source must be one of: com.apple.mail. Got x.");
}

// --- Normalisation -------------------------------------------------------------------------

TEST(RuleMatcherNormalization, RulesSeeTheLinkInTheirOwnMode) {
    // The link has an upper-case scheme and host, the default port and a ".." segment, so the two
    // modes normalise it differently.
    const auto link = url("HTTPS://EXAMPLE.COM:443/a/../B?X#Y");
    // In mode none the raw text is normalised: ":443" and "/a/../" stay, so "example.com/b" is not
    // a prefix.
    const auto plain = RuleMatcher::evaluate(link, rule(MatchType::urlPrefix, "example.com/b"), std::nullopt, std::nullopt);
    EXPECT_FALSE(plain.matched);
    EXPECT_EQ(plain.normalizedURL, "example.com:443/a/../B?X#Y");

    // In whatwg mode the default port is dropped and the dot segment resolved, giving
    // "example.com/B?X#Y", and the prefix then matches ignoring case.
    const auto whatwg = RuleMatcher::evaluate(
        link, rule(MatchType::urlPrefix, "example.com/b", URLNormalizationMode::whatwg), std::nullopt, std::nullopt);
    EXPECT_TRUE(whatwg.matched);
    EXPECT_EQ(whatwg.normalizedURL, "example.com/B?X#Y");

    // Host and path come from the normalised link too.
    EXPECT_TRUE(RuleMatcher::evaluate(link, rule(MatchType::hostPathPrefix, "example.com/b", URLNormalizationMode::whatwg),
                                      std::nullopt, std::nullopt)
                    .matched);
    // In mode none host+path is still lower-cased, but "/a/../" stays unresolved.
    EXPECT_EQ(RuleMatcher::evaluate(link, rule(MatchType::hostPathPrefix, "x", URLNormalizationMode::none),
                                    std::nullopt, std::nullopt)
                  .explanation,
              R"(Host+path "example.com/a/../b" does not start with "x".)");
    // The regex sees the whatwg form with its lower-cased scheme and host, but the path keeps "B".
    EXPECT_TRUE(RuleMatcher::evaluate(link, rule(MatchType::regex, "^https://example\\.com/B\\?", URLNormalizationMode::whatwg),
                                      std::nullopt, std::nullopt)
                    .matched);
    // The default port is gone from the normalised link only.
    EXPECT_TRUE(RuleMatcher::evaluate(link, rule(MatchType::urlContains, ":443"), std::nullopt, std::nullopt).matched);
    EXPECT_FALSE(RuleMatcher::evaluate(link, rule(MatchType::urlContains, ":443", URLNormalizationMode::whatwg),
                                       std::nullopt, std::nullopt)
                     .matched);
}

// Covers 2 modes × 7 types × 9 patterns, 126 rules, each checked through all four prepared entry
// points against a plain evaluate call.
TEST(RuleMatcherNormalization, PreparedLinkAndRulesGiveTheSameResultsAsSeparateCalls) {
    std::vector<Rule> rules;
    for (auto mode : {URLNormalizationMode::none, URLNormalizationMode::whatwg}) {
        for (auto type : allCases<MatchType>()) {
            for (const char* pattern : {"", "example.com", "b\xC3\xBC" "cher.example", "https://example.com/a/",
                                        "xn--bcher-kva.example/", "q=1", "(a|b)+", "bu\xCC\x88" "cher.EXAMPLE",
                                        "HTTP://Example.com/"}) {
                rules.push_back(rule(type, pattern, mode));
            }
        }
    }
    // rules[3] gets a source filter and rules[5] a machine filter; both are passed with the
    // admitted values "s" and "m", so the filter code paths run.
    rules[3].sourceApps = {RuleSourceApp{"s", std::nullopt}};
    rules[5].machineScopeIdentifiers = std::vector<std::string>{"m"};
    for (const char* text : {"https://EXAMPLE.com/a/b?q=1#f", "http://B\xC3\xBC" "cher.example/%C3%A4/", "mailto:x@example.com",
                             "https://example.com", "file:///tmp/a%20b"}) {
        const URL link = url(text);
        RuleMatcher::PreparedLink prepared(link);
        const RuleMatcher::PreparedRules preparedRules(rules);
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const Rule& r = rules[i];
            const auto alone = RuleMatcher::evaluate(link, r, "s", "m");
            EXPECT_EQ(RuleMatcher::evaluate(prepared, r, "s", "m"), alone) << text << " " << r.pattern;
            EXPECT_EQ(RuleMatcher::matches(prepared, r, "s", "m"), alone.matched) << text << " " << r.pattern;
            // The index i must be the rule's position in the list that preparedRules was built
            // from.
            EXPECT_EQ(RuleMatcher::evaluate(prepared, r, preparedRules, i, "s", "m"), alone) << text << " " << r.pattern;
            EXPECT_EQ(RuleMatcher::matches(prepared, r, preparedRules, i, "s", "m"), alone.matched)
                << text << " " << r.pattern;
        }
    }
}

// --- First match ---------------------------------------------------------------------------

TEST(RuleMatcherFirstMatch, ReturnsTheFirstMatchingRuleInListOrder) {
    const auto link = url("https://news.example.com/today");
    Rule disabled = rule(MatchType::domain, "nowhere.example");
    disabled.enabled = false;
    Rule first = rule(MatchType::domainSuffix, "example.com");
    first.enabled = false;  // not looked at: the list is already filtered by the caller
    Rule second = rule(MatchType::all, "");

    // firstMatch walks the list in the given order and returns the first match with its result,
    // whatever enabled says. The first rule's host does not match, so the second rule wins.
    const auto match = RuleMatcher::firstMatch(link, {disabled, first, second}, std::nullopt, std::nullopt);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->rule, first);
    EXPECT_EQ(match->result.explanation, R"(Host "news.example.com" matches suffix "example.com".)");
    EXPECT_EQ(match->result.matcherFired, MatchType::domainSuffix);

    // An empty list, or a list with no matching rule, gives no match.
    EXPECT_FALSE(RuleMatcher::firstMatch(link, {}, std::nullopt, std::nullopt));
    EXPECT_FALSE(RuleMatcher::firstMatch(link, {disabled}, std::nullopt, std::nullopt));
}

// The index answers as evaluating every rule in turn does: lists drawn from patterns that
// key rules by host, suffix and the text before a "/" (in both modes, in several letter
// cases and spellings), mixed with unkeyed and filtered rules and links whose texts are
// not all ASCII. An expression that does not compile is reported as often as in turn.
TEST(RuleMatcherFirstMatch, PositionFromTheIndexIsTheFirstInTurn) {
    const std::vector<std::string> patterns = {
        "", "example.com", "Docs.Example.com", "docs.example.com/path", "https://docs.example.com/Path/",
        "example.com/", ".example.com", "com", "b\xC3\xBC" "cher.example", "xn--bcher-kva.example",
        "xn--bcher-kva.example/%C3%A4", "user@docs.example.com/", "docs.example.com:8443/a", "/path",
        "q=1", "docs", "^https://docs\\.", "b\xC3\xBC" "cher.example/\xC3\xA4", "mailto:x@example.com",
        "x@example.com", "tmp/a%20b", "/tmp/", "(",
    };
    const std::vector<std::string> links = {
        "https://Docs.Example.com/Path/Page?q=1#f", "http://user@docs.example.com:8443/a/b",
        "https://example.com", "https://example.com./x", "http://b\xC3\xBC" "cher.example/%C3%A4/",
        "mailto:x@example.com", "file:///tmp/a%20b", "https://docs.example.com.evil.example/path",
        "https://a.b.c.example.com/", "https://example.com/path", "https://1.2.3.4/path",
        "HTTPS://Docs.Example.com:443/Path/\xC3\xA4?q=1",
    };
    const auto types = allCases<MatchType>();
    // A fixed seed keeps the random lists the same on every run, so a failing round can be
    // reproduced.
    std::mt19937 random(20261214);
    // Returns a uniform index in [0, n - 1]; n must be at least 1.
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int round = 0; round < 300; ++round) {
        std::vector<Rule> rules;
        // First a list that makes the index give way to the walk in turn (a host+path that
        // is not ASCII once decoded) after an expression that does not compile.
        if (round == 0) rules = {rule(MatchType::regex, "("), rule(MatchType::hostPathPrefix, "docs.example.com/path/")};
        // Other rounds add 1 to 40 random rules.
        const std::size_t count = round == 0 ? 0 : 1 + pick(40);
        for (std::size_t i = 0; i < count; ++i) {
            auto type = types[pick(types.size())];
            // pick(4) != 0 holds three times in four, so only about a quarter of the drawn
            // all-type rules stay match-all.
            if (type == MatchType::all && pick(4) != 0) type = MatchType::domain;  // keep later rules reachable
            Rule r = rule(type, patterns[pick(patterns.size())],
                          pick(2) ? URLNormalizationMode::whatwg : URLNormalizationMode::none);
            // About one rule in eight gets a source filter and one in eight a machine filter; half
            // of each admit the "s" and "m" passed below.
            if (pick(8) == 0) r.sourceApps = {RuleSourceApp{pick(2) ? "s" : "other", std::nullopt}};
            if (pick(8) == 0) r.machineScopeIdentifiers = std::vector<std::string>{pick(2) ? "m" : "elsewhere"};
            // About one rule in six is named "skipped" and is passed over whenever the skip
            // predicate is used.
            if (pick(6) == 0) r.name = "skipped";
            rules.push_back(std::move(r));
        }
        const RuleMatcher::PreparedRules prepared(rules);
        const std::function<bool(const Rule&)> skipNamed = [](const Rule& r) { return r.name == "skipped"; };
        for (const auto& text : links) {
            for (const bool skipping : {false, true}) {
                std::size_t reports = 0;
                // setSink returns the previous sink, and that sink is put back before the
                // assertions, so a failed ASSERT does not leave the counting sink installed.
                const auto previous = Logger::setSink([&](const LogRecord&) { ++reports; });
                std::optional<std::size_t> inTurn;
                // The reference walk evaluates each rule in order, skips the rules the predicate
                // names, and stops at the first match.
                RuleMatcher::PreparedLink alone(url(text));
                for (std::size_t i = 0; i < rules.size() && !inTurn; ++i) {
                    if (skipping && skipNamed(rules[i])) continue;
                    if (RuleMatcher::matches(alone, rules[i], "s", "m")) inTurn = i;
                }
                // Takes the count of log records from the walk and resets the counter for the
                // indexed call.
                const std::size_t reportsInTurn = std::exchange(reports, 0);
                RuleMatcher::PreparedLink link(url(text));
                // The skip predicate is passed only on the skipping pass, and nullptr otherwise.
                const auto indexed = RuleMatcher::firstMatchPosition(link, rules, prepared, "s", "m",
                                                                     skipping ? skipNamed : nullptr);
                Logger::setSink(previous);
                // The indexed position and the number of log records (such as reports of the
                // expression that does not compile) must both equal the walk's.
                ASSERT_EQ(indexed, inTurn) << "round " << round << ", " << text;
                ASSERT_EQ(reports, reportsInTurn) << "round " << round << ", " << text;
            }
        }
    }
}

}  // namespace
