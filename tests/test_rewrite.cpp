// Rewrite rules: URL normalisation, the rewrite loop, the JSON of rules and scopes, and
// rule equality and hashing.
#include <pivra/matching/url_rewrite_engine.hpp>
#include <pivra/model/rewrite_rule.hpp>
#include <pivra/platform/json.hpp>
#include <pivra/platform/logger.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace pivra;
using json::Value;

// Fixed id given to every rule `makeRule` builds; it is written in upper case, yet the scope test
// decodes the lower-case form of the same text to this id, and encoding writes it back in upper
// case.
const UUID ruleId = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// A second id, distinct from `ruleId`, for tests that need a rule scope or rule id that differs
// from the default one.
const UUID otherId = *UUID::fromString("00000000-0000-4000-8000-000000000001");

// Builds a rule with every required field filled in, a global scope, and no metadata or
// modification date; every rule shares `ruleId` and the name "rule", which the exact JSON expected
// by the key-order test depends on.
URLRewriteRule makeRule(std::string pattern, std::string replacement, bool isRegex = false,
                        URLNormalizationMode mode = URLNormalizationMode::none, bool enabled = true) {
    URLRewriteRule r;
    r.id = ruleId;
    r.name = "rule";
    r.enabled = enabled;
    r.matchPattern = std::move(pattern);
    r.replacement = std::move(replacement);
    r.isRegex = isRegex;
    r.scope = RewriteScopeGlobal{};
    r.urlNormalization = mode;
    return r;
}

// Dereferences the parsed URL without a check, so callers must pass text that `URL::make` accepts;
// the result is compared as its absolute string.
std::string applied(const std::vector<URLRewriteRule>& rules, std::string_view url) {
    return URLRewriteEngine::apply(rules, *URL::make(url)).absoluteString();
}

// --- Normalisation ---------------------------------------------------------------------------

TEST(URLNormalization, RawValuesAreExact) {
    // Raw values are the lower-case mode names, and reading them back is case-sensitive: "WHATWG"
    // is refused rather than folded.
    EXPECT_EQ(rawValue(URLNormalizationMode::none), "none");
    EXPECT_EQ(rawValue(URLNormalizationMode::whatwg), "whatwg");
    EXPECT_EQ(fromRawValue<URLNormalizationMode>("whatwg"), URLNormalizationMode::whatwg);
    EXPECT_EQ(fromRawValue<URLNormalizationMode>("WHATWG"), std::nullopt);
}

// The `none` mode returns its input untouched, even when it is empty, not a URL, or not valid
// UTF-8.
TEST(URLNormalization, NoneKeepsAnyText) {
    for (const char* text : {"", "not a url at all", "HTTP://EXAMPLE.COM:80/./a", "\xFF\xFE"}) {
        EXPECT_EQ(normalize(URLNormalizationMode::none, text), text);
    }
}

// The cases show lower-cased scheme and host, default ports dropped, dot segments resolved, an
// empty path turned into "/", outer whitespace and inner tabs and newlines removed, a non-ASCII
// host written in punycode, and a space in the path escaped; a mailto address keeps its case.
TEST(URLNormalization, WhatwgReserialisesLikeABrowser) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"HTTP://EXAMPLE.COM:80/a/./b/../c?Q=1#Frag", "http://example.com/a/c?Q=1#Frag"},
        {"https://example.com", "https://example.com/"},
        {"https://example.com:443", "https://example.com/"},
        {"https://example.com:8443/", "https://example.com:8443/"},
        {"  https://exa\tmple.com/p\n ", "https://example.com/p"},
        {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"MAILTO:Some.One@Example.COM", "mailto:Some.One@Example.COM"},
        {"example.com/path", "example.com/path"},  // no scheme: not parsed, unchanged
        {"https://exa mple.com/", "https://exa mple.com/"},  // refused host: unchanged
        {"", ""},
    };
    // Text that fails to parse, such as one with no scheme or a refused host, comes back exactly
    // as given rather than emptied.
    for (const auto& c : cases) EXPECT_EQ(normalize(URLNormalizationMode::whatwg, c.in), c.out) << c.in;
}

// --- Rewrite loop ----------------------------------------------------------------------------

TEST(URLRewriteEngine, LiteralRulesAreCaseSensitiveRegexRulesAreNot) {
    // The query holds the parameter twice, once in each case, so one URL shows both the literal
    // and the regex behaviour.
    const std::string url = "https://example.com/?utm_source=x&UTM_SOURCE=x&q=1";
    // A literal rule removes only the exactly matching lower-case copy; the regex rule on the next
    // line removes both copies, leaving "?q=1".
    EXPECT_EQ(applied({makeRule("utm_source=x&", "")}, url), "https://example.com/?UTM_SOURCE=x&q=1");
    EXPECT_EQ(applied({makeRule("utm_source=x&", "", true)}, url), "https://example.com/?q=1");
    // An empty literal pattern changes nothing, unlike an empty regex, which matches at every
    // position.
    EXPECT_EQ(applied({makeRule("", "zzz")}, url), url);  // empty literal pattern: nothing
    // The group captures "example", so the host becomes "example.org"; the query has no ".com" and
    // is left as it was.
    EXPECT_EQ(applied({makeRule("(\\w+)\\.com", "$1.org", true)}, url),
              "https://example.org/?utm_source=x&UTM_SOURCE=x&q=1");
}

TEST(URLRewriteEngine, DisabledRulesChangeNothingEnabledOnesAlwaysNormalise) {
    // The disabled rule leaves even the upper-case host alone; the enabled one matches nothing but
    // still lower-cases the host through normalisation.
    const std::string url = "https://EXAMPLE.com/p";
    EXPECT_EQ(applied({makeRule("nothing-here", "x", false, URLNormalizationMode::whatwg, false)}, url), url);
    EXPECT_EQ(applied({makeRule("nothing-here", "x", false, URLNormalizationMode::whatwg)}, url),
              "https://example.com/p");
}

TEST(URLRewriteEngine, NormalisesBeforeAndAfterTheRewrite) {
    // Before: the literal pattern is written in the normalised form only.
    EXPECT_EQ(applied({makeRule("https://example.com/x", "https://example.org/x", false, URLNormalizationMode::whatwg)},
                      "HTTPS://Example.COM:443/x"),
              "https://example.org/x");
    // After: what the rewrite introduced is normalised too.
    EXPECT_EQ(applied({makeRule("example\\.com", "EXAMPLE.NET:80", true, URLNormalizationMode::whatwg)},
                      "http://example.com/a"),
              "http://example.net/a");
}

// Swaps in a sink that drops records, then restores the previous one at the end; EXPECT failures
// do not return early, so the restore still runs.
TEST(URLRewriteEngine, AFailingRegexRuleStillNormalises) {
    auto previous = Logger::setSink([](const LogRecord&) {});  // keep the expected messages quiet
    // "$2" names a group the pattern lacks and "(" does not compile, so neither rule rewrites
    // anything, yet normalisation still lower-cases the host and adds the trailing "/".
    EXPECT_EQ(applied({makeRule("(example)", "$2", true, URLNormalizationMode::whatwg)}, "https://EXAMPLE.com"),
              "https://example.com/");
    EXPECT_EQ(applied({makeRule("(", "x", true, URLNormalizationMode::whatwg)}, "https://EXAMPLE.com"),
              "https://example.com/");
    Logger::setSink(previous);
}

// Each rule sees the previous rule's output: in this order "x1" becomes "x2", then "x3"; reversed,
// r2 finds no "x2" before r1 runs, so the result stops at "x2".
TEST(URLRewriteEngine, RulesApplyInListOrder) {
    const auto r1 = makeRule("x1", "x2");
    const auto r2 = makeRule("x2", "x3");
    EXPECT_EQ(applied({r1, r2}, "https://example.com/x1"), "https://example.com/x3");
    EXPECT_EQ(applied({r2, r1}, "https://example.com/x1"), "https://example.com/x2");
}

TEST(URLRewriteEngine, ALiteralRuleLeavesTheRestOfTheTextAsItWas) {
    // The first rule writes an accent as a letter and a combining mark; the second, which
    // changes only the query, must not recompose it into another (differently escaped) path.
    const auto accent = makeRule("/p", "/e\xCC\x81");
    const auto query = makeRule("q=1", "q=2");
    // The decomposed accent stays as the letter plus a separately escaped combining mark,
    // "%CC%81".
    EXPECT_EQ(applied({accent}, "https://example.com/p?q=1"), "https://example.com/e%CC%81?q=1");
    // The second rule changes only "q=1", and the escaped combining mark before it must come
    // through byte for byte.
    EXPECT_EQ(applied({accent, query}, "https://example.com/p?q=1"), "https://example.com/e%CC%81?q=2");
}

// When the final text cannot be made into a URL, the original input is returned, not the output of
// the earlier rules that did work.
TEST(URLRewriteEngine, FinalTextThatIsNoURLGivesBackTheInput) {
    const std::string url = "https://example.com/a";
    // The first rule changes the text; the second leaves an empty text, which makes no URL.
    EXPECT_EQ(applied({makeRule("/a", "/b"), makeRule("^.*$", "", true)}, url), url);
    // Here a single literal rule puts a space and a port out of range into the host, which does
    // not parse either.
    EXPECT_EQ(applied({makeRule("example.com", "bad host:99999")}, url), url);
}

// A URL resolved against a base goes through an empty rule list and comes out as the full resolved
// address, not the relative text.
TEST(URLRewriteEngine, ResultIsMadeAnewAndAbsolute) {
    const auto base = URL::make("https://example.com/dir/");
    const auto relative = URL::make("page?q=1", *base);
    ASSERT_TRUE(relative);
    EXPECT_EQ(URLRewriteEngine::apply({}, *relative).absoluteString(), relative->absoluteString());
    EXPECT_EQ(URLRewriteEngine::apply({}, *relative).absoluteString(), "https://example.com/dir/page?q=1");
}

// --- JSON ------------------------------------------------------------------------------------

std::optional<RewriteScope> decodeScope(const char* text) {
    // Text that is not JSON gives no scope; otherwise the decoder's result decides.
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return json::decode<RewriteScope>(*parsed).value();
}

// The cases show that an unknown or wrongly cased type, a rule value that is not a UUID, and a
// stray value on a global scope all fall back to global, while a missing or non-string value for
// browser or rule, a missing or non-string type, or a bare string fail outright.
TEST(RewriteScopeJSON, DecodingIsLenientAboutTheCaseOnly) {
    struct Case {
        const char* json;
        std::optional<RewriteScope> expected;  // none: decoding fails
    };
    const Case cases[] = {
        {R"({"type":"global"})", RewriteScopeGlobal{}},
        {R"({"type":"browser","value":"com.example.browser"})", RewriteScopeBrowser{"com.example.browser"}},
        {R"({"type":"rule","value":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})", RewriteScopeRule{ruleId}},
        {R"({"type":"rule","value":"not-a-uuid"})", RewriteScopeGlobal{}},
        {R"({"type":"Browser","value":"x"})", RewriteScopeGlobal{}},
        {R"({"type":"global","value":5})", RewriteScopeGlobal{}},
        {R"({"type":"somethingNew"})", RewriteScopeGlobal{}},
        {R"({"type":"browser"})", std::nullopt},
        {R"({"type":"browser","value":null})", std::nullopt},
        {R"({"type":"rule","value":7})", std::nullopt},
        {R"({"type":"rule"})", std::nullopt},
        {R"({"value":"x"})", std::nullopt},
        {R"({"type":null})", std::nullopt},
        {R"({"type":3})", std::nullopt},
        {R"("global")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeScope(c.json), c.expected) << c.json;
}

// Encoding writes "type" before "value", omits the value for a global scope, and writes a rule id
// in upper case.
TEST(RewriteScopeJSON, EncodingWritesTypeThenValue) {
    EXPECT_EQ(json::serialize(json::encode(RewriteScope{RewriteScopeGlobal{}})), R"({"type":"global"})");
    EXPECT_EQ(json::serialize(json::encode(RewriteScope{RewriteScopeBrowser{"b"}})), R"({"type":"browser","value":"b"})");
    EXPECT_EQ(json::serialize(json::encode(RewriteScope{RewriteScopeRule{ruleId}})),
              R"({"type":"rule","value":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
}

// Covers three scopes times four variants, twelve rules in all: bit 0 adds metadata with a
// non-ASCII value and disables the rule, and bit 1 adds a fractional date, which must survive the
// round trip.
TEST(URLRewriteRuleJSON, EveryShapeRoundTrips) {
    const RewriteScope scopes[] = {RewriteScopeGlobal{}, RewriteScopeBrowser{"com.example.browser"},
                                   RewriteScopeRule{otherId}};
    for (const auto& scope : scopes) {
        for (int extras = 0; extras < 4; ++extras) {
            auto rule = makeRule("(a)", "$1", true, URLNormalizationMode::whatwg, extras % 2 == 0);
            rule.scope = scope;
            if (extras & 1) rule.metadata = TextMap{{"finickyWebOnly", "true"}, {"note", "caf\xC3\xA9"}};
            if (extras & 2) rule.lastModifiedAt = Date{786297600.5};
            const std::string text = *json::serialize(json::encode(rule));
            auto decoded = json::decode<URLRewriteRule>(*json::parse(text));
            ASSERT_TRUE(decoded) << text;
            EXPECT_EQ(*decoded, rule) << text;
        }
    }
}

// Keys come out in a fixed order; "urlNormalization" is always written, even as "none", while
// metadata and the date appear only when set, and a whole-number date is written as an integer.
TEST(URLRewriteRuleJSON, WritesKeysInOrderAndOptionalsOnlyWhenPresent) {
    auto rule = makeRule("a", "b");
    EXPECT_EQ(json::serialize(json::encode(rule)),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"rule","enabled":true,"matchPattern":"a",)"
              R"("replacement":"b","isRegex":false,"scope":{"type":"global"},"urlNormalization":"none"})");
    rule.metadata = TextMap{{"k", "v"}};
    rule.lastModifiedAt = Date{10};
    EXPECT_EQ(json::serialize(json::encode(rule)),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"rule","enabled":true,"matchPattern":"a",)"
              R"("replacement":"b","isRegex":false,"scope":{"type":"global"},"urlNormalization":"none",)"
              R"("metadata":{"k":"v"},"lastModifiedAt":10})");
}

TEST(URLRewriteRuleJSON, DecodingIsStrictAboutEverythingElse) {
    // A record with every key plus one unknown key, which decoding ignores.
    const Value complete = *json::parse(
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","enabled":true,"matchPattern":"m",)"
        R"("replacement":"r","isRegex":false,"scope":{"type":"global"},"urlNormalization":"whatwg",)"
        R"("metadata":{"k":"v"},"lastModifiedAt":5,"unknownKey":[1,2]})");
    ASSERT_TRUE(json::decode<URLRewriteRule>(complete));

    // Each required key, missing or null, fails the record.
    for (const char* key : {"id", "name", "enabled", "matchPattern", "replacement", "isRegex", "scope"}) {
        // Each pass copies the complete record twice, removing the key from one copy and setting
        // it to null in the other; both copies must fail.
        Value missing = complete;
        missing.as_object().erase(key);
        EXPECT_FALSE(json::decode<URLRewriteRule>(missing)) << key;
        Value null = complete;
        null.as_object()[key] = nullptr;
        EXPECT_FALSE(json::decode<URLRewriteRule>(null)) << key;
    }

    // Optional keys: absent or null take their defaults.
    for (const char* key : {"urlNormalization", "metadata", "lastModifiedAt"}) {
        Value missing = complete;
        missing.as_object().erase(key);
        Value null = complete;
        null.as_object()[key] = nullptr;
        // The expectation is the complete record with only this key reset to its default: `none`
        // for normalisation, or an empty optional for metadata and date.
        auto expected = *json::decode<URLRewriteRule>(complete);
        const std::string_view k(key);
        if (k == "urlNormalization") {
            expected.urlNormalization = URLNormalizationMode::none;
        } else if (k == "metadata") {
            expected.metadata.reset();
        } else {
            expected.lastModifiedAt.reset();
        }
        // An absent key and a null key must decode to the same rule.
        for (const Value& v : {missing, null}) {
            auto rule = json::decode<URLRewriteRule>(v);
            ASSERT_TRUE(rule) << key;
            EXPECT_EQ(*rule, expected) << key;
        }
    }

    // Wrong types and unknown raw values fail.
    const std::pair<const char*, Value> wrong[] = {
        {"id", "not-a-uuid"},        {"enabled", "true"},          {"isRegex", 0},
        {"name", 5},                 {"urlNormalization", "WHATWG"}, {"urlNormalization", 1},
        {"metadata", Value(json::Array())}, {"metadata", Value{{"k", 1}}}, {"lastModifiedAt", "yesterday"},
        {"scope", "global"},
    };
    // Each case replaces one key with a value of the wrong kind, for example the string "true" for
    // a flag, 0 for a flag, an array or a non-string value for metadata, or a bare string for the
    // scope.
    for (const auto& [key, value] : wrong) {
        Value v = complete;
        v.as_object()[key] = value;
        EXPECT_FALSE(json::decode<URLRewriteRule>(v)) << key << " = " << value;
    }
}

// A rule scope whose value is not a UUID decodes as global, and the missing normalisation mode
// decodes as `none` and is written back as an explicit key, while absent optionals stay absent.
TEST(URLRewriteRuleJSON, ARuleWithoutNormalisationIsWrittenBackWithNone) {
    auto decoded = json::decode<URLRewriteRule>(*json::parse(
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","enabled":false,"matchPattern":"m",)"
        R"("replacement":"r","isRegex":true,"scope":{"type":"rule","value":"nope"}})"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->scope, RewriteScope{RewriteScopeGlobal{}});
    const Value written = json::encode(*decoded);
    EXPECT_EQ(written.at("urlNormalization"), "none");
    EXPECT_FALSE(written.as_object().contains("metadata"));
    EXPECT_FALSE(written.as_object().contains("lastModifiedAt"));
}

// `decodeList` gives nothing when any element fails: one record missing its required keys fails a
// list that also holds a good one.
TEST(URLRewriteRuleJSON, OneBadRecordFailsTheStoredList) {
    const std::string good = *json::serialize(json::encode(makeRule("a", "b")));
    EXPECT_TRUE(json::decodeList<URLRewriteRule>("[" + good + "," + good + "]"));
    EXPECT_FALSE(json::decodeList<URLRewriteRule>("[" + good + R"(,{"id":"x"}])"));
}

// --- Equality and hashing --------------------------------------------------------------------

TEST(URLRewriteRule, EqualityCoversEveryFieldAndHashingAgrees) {
    // The base has both optionals set, so that resetting each of them counts as a change.
    auto base = makeRule("m", "r");
    base.metadata = TextMap{{"k", "v"}};
    base.lastModifiedAt = Date{1};
    // Each lambda changes exactly one field; an absent map, an empty map and a map with a
    // different value must each differ from the base.
    const std::function<void(URLRewriteRule&)> changes[] = {
        [](URLRewriteRule& r) { r.id = otherId; },
        [](URLRewriteRule& r) { r.name = "other"; },
        [](URLRewriteRule& r) { r.enabled = false; },
        [](URLRewriteRule& r) { r.matchPattern = "M"; },
        [](URLRewriteRule& r) { r.replacement = "R"; },
        [](URLRewriteRule& r) { r.isRegex = true; },
        [](URLRewriteRule& r) { r.scope = RewriteScopeBrowser{""}; },
        [](URLRewriteRule& r) { r.urlNormalization = URLNormalizationMode::whatwg; },
        [](URLRewriteRule& r) { r.metadata.reset(); },
        [](URLRewriteRule& r) { r.metadata = TextMap{}; },
        [](URLRewriteRule& r) { r.metadata = TextMap{{"k", "w"}}; },
        [](URLRewriteRule& r) { r.lastModifiedAt.reset(); },
        [](URLRewriteRule& r) { r.lastModifiedAt = Date{2}; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        auto changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "change " << i;
    }

    // Canonically equivalent texts are equal and hash alike.
    auto composed = base;
    auto decomposed = base;
    // Precomposed "é" against "e" plus a combining acute, in the name, in metadata keys and
    // values, and in the browser scope; equality and hashing must treat the two forms as the same
    // text.
    composed.name = "caf\xC3\xA9";
    decomposed.name = "cafe\xCC\x81";
    composed.metadata = TextMap{{"caf\xC3\xA9", "\xC3\xA9"}};
    decomposed.metadata = TextMap{{"cafe\xCC\x81", "e\xCC\x81"}};
    composed.scope = RewriteScopeBrowser{"\xC3\xA9"};
    decomposed.scope = RewriteScopeBrowser{"e\xCC\x81"};
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<URLRewriteRule>{}(composed), std::hash<URLRewriteRule>{}(decomposed));
    // Hashing a scope gives the same result for equal values, while rule scopes with different ids
    // compare unequal.
    EXPECT_EQ(hashValue(RewriteScope{RewriteScopeRule{ruleId}}), hashValue(RewriteScope{RewriteScopeRule{ruleId}}));
    EXPECT_NE(RewriteScope{RewriteScopeRule{ruleId}}, RewriteScope{RewriteScopeRule{otherId}});
}

}  // namespace
