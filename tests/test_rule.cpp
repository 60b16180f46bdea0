// Rules: match types, source apps, the JSON record with its legacy keys, equality, ordering.
#include <pivra/model/rule.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace pivra;
using json::Value;

// A fixed rule id shared by the decoding and encoding tests, so a default Rule given this id can
// stand as the expected value.
constexpr const char* ruleId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Parsing and decoding are separate steps; text that is not JSON becomes a dataCorrupted error, so
// callers get one Result type for either failure.
json::Result<Rule> decodeRule(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed) return json::dataCorrupted("test input is not JSON");
    return json::decode<Rule>(*parsed);
}

// A rule object with the given extra members after its id.
std::string ruleJson(const std::string& members) {
    // The comma is added only when members is not empty. For example, ruleJson("") gives
    // {"id":"<ruleId>"} and ruleJson(R"("priority":5)") gives {"id":"<ruleId>","priority":5}.
    return std::string(R"({"id":")") + ruleId + "\"" + (members.empty() ? "" : "," + members) + "}";
}

// Every field is set away from its default (enabled false, priority -7, isBuiltIn true, optionals
// present), so the round-trip and equality tests notice any field that is dropped. The two source
// apps make the encoder write the multi-app guard key, and " MAC-2 " keeps its spaces to show
// stored identifiers are not trimmed.
Rule fullRule() {
    return Rule{
        .id = *UUID::fromString(ruleId),
        .name = "Work links",
        .enabled = false,
        .matchType = MatchType::hostPathPrefix,
        .pattern = "example.com/Docs",
        .urlNormalization = URLNormalizationMode::whatwg,
        .targetBundleId = "com.google.Chrome",
        .targetAppName = "Chrome",
        .targetBrowserEntryId = UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
        .isBuiltIn = true,
        .priority = -7,
        .stripUTMParams = true,
        .rewriteRules = {URLRewriteRule{.id = *UUID::fromString("11111111-2222-4333-8444-555555555555"),
                                        .name = "r",
                                        .enabled = true,
                                        .matchPattern = "a",
                                        .replacement = "b",
                                        .isRegex = false,
                                        .scope = RewriteScopeGlobal{},
                                        .urlNormalization = URLNormalizationMode::none,
                                        .metadata = std::nullopt,
                                        .lastModifiedAt = std::nullopt}},
        .sourceApps = {RuleSourceApp{"com.apple.mail", "Mail"}, RuleSourceApp{"com.tinyspeck.slackmacgap", std::nullopt}},
        .machineScopeIdentifiers = std::vector<std::string>{"MAC-1", " MAC-2 "},
        .machineScopeNames = TextMap{{"MAC-1", "Office"}},
        .machineScopeModifiedAt = Date{100},
        .lastModifiedAt = Date{200.75},
        .firefoxContainer = "Work",
        .targetDisplayUUID = "37D8832A-2D66-02CA-B9F7-8F30A301B230",
        .targetDisplayIndex = 1,
        .metadata = TextMap{{"finickyWebOnly", "true"}},
        .ruleProfileId = "Profile 2",
        .ruleOpenInPrivateWindow = false,
        .ruleCustomLaunchArgs = "--incognito",
        .ruleOpenAsNewInstance = true,
    };
}

// --- MatchType and RuleSourceApp -----------------------------------------------------------

TEST(MatchTypeEnum, RawValuesLabelsAndOrder) {
    // The table is in the order allCases is expected to give, so one loop can check the order,
    // each display label, and that id() gives a string fromRawValue maps back to the same case.
    const std::pair<MatchType, const char*> labels[] = {
        {MatchType::all, "All URLs"},
        {MatchType::domain, "Host (exact)"},
        {MatchType::domainSuffix, "Host suffix"},
        {MatchType::urlPrefix, "Full URL prefix"},
        {MatchType::hostPathPrefix, "Host + path prefix"},
        {MatchType::urlContains, "URL contains"},
        {MatchType::regex, "Regex"},
    };
    // allCases is constexpr here, so the case list is fixed at compile time; the size assertion
    // stops the loop from indexing past labels.
    constexpr auto cases = allCases<MatchType>();
    ASSERT_EQ(cases.size(), std::size(labels));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i], labels[i].first);
        EXPECT_EQ(displayName(cases[i]), labels[i].second);
        EXPECT_EQ(fromRawValue<MatchType>(id(cases[i])), cases[i]);
    }
    EXPECT_EQ(rawValue(MatchType::hostPathPrefix), "hostPathPrefix");
    // Raw values are matched case-sensitively: the lower-case and capitalised spellings are
    // rejected rather than folded to a case.
    EXPECT_EQ(fromRawValue<MatchType>("hostpathprefix"), std::nullopt);
    EXPECT_EQ(fromRawValue<MatchType>("Domain"), std::nullopt);
}

TEST(RuleSourceAppValue, DisplayNameIdGuardAndJson) {
    // displayName falls back to the bundle id only when the name is absent; an empty name is
    // returned as "", as the next line shows.
    EXPECT_EQ((RuleSourceApp{"com.apple.mail", std::nullopt}.displayName()), "com.apple.mail");
    EXPECT_EQ((RuleSourceApp{"com.apple.mail", ""}.displayName()), "");
    EXPECT_EQ((RuleSourceApp{"com.apple.mail", "Mail"}.id()), "com.apple.mail");
    // The guard is a reserved bundle id with no name.
    EXPECT_EQ(RuleSourceApp::legacyMultiAppGuard.bundleId, "com.pivra.source.requires-multiple-source-apps");
    EXPECT_FALSE(RuleSourceApp::legacyMultiAppGuard.name);
    // An absent name and an empty name are different values, so equality keeps them apart.
    EXPECT_NE((RuleSourceApp{"a", std::nullopt}), (RuleSourceApp{"a", ""}));

    // An absent name is left out of the object instead of being written as null.
    EXPECT_EQ(json::serialize(json::encode(RuleSourceApp{"a", std::nullopt})), R"({"bundleId":"a"})");
    // On reading, a null name counts as absent and unknown keys such as "x" are ignored.
    auto app = json::decode<RuleSourceApp>(*json::parse(R"({"name":null,"bundleId":"a","x":1})"));
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, (RuleSourceApp{"a", std::nullopt}));
    // Rejected in turn: no bundleId, a null bundleId, a non-string bundleId, a non-string name,
    // and a value that is not an object.
    for (const char* bad : {R"({"name":"n"})", R"({"bundleId":null})", R"({"bundleId":1})",
                            R"({"bundleId":"a","name":2})", R"("a")"}) {
        EXPECT_FALSE(json::decode<RuleSourceApp>(*json::parse(bad))) << bad;
    }
}

// --- Reading -------------------------------------------------------------------------------

TEST(RuleJson, AnIdAloneGivesTheDefaults) {
    // Only the id is required; every other member falls back to a default.
    auto r = decodeRule(ruleJson(""));
    ASSERT_TRUE(r) << r.error().message;
    // A default-constructed Rule given the same id must equal the decoded one, so the decoder's
    // defaults have to match the struct's defaults.
    Rule expected;
    expected.id = *UUID::fromString(ruleId);
    EXPECT_EQ(*r, expected);
    EXPECT_EQ(r->name, "");
    EXPECT_TRUE(r->enabled);
    EXPECT_EQ(r->matchType, MatchType::domain);
    EXPECT_EQ(r->urlNormalization, URLNormalizationMode::none);
    EXPECT_EQ(r->priority, 100);
    EXPECT_TRUE(r->sourceApps.empty());
    // Optional fields stay absent rather than becoming empty containers or false.
    EXPECT_FALSE(r->machineScopeIdentifiers || r->machineScopeNames || r->metadata || r->targetDisplayIndex ||
                 r->ruleOpenInPrivateWindow || r->targetBrowserEntryId);

    // A null on any key reads as if the key were missing, and an unknown member with nested
    // content is skipped, so the result still equals the default rule.
    auto nulls = decodeRule(ruleJson(R"("enabled":null,"priority":null,"matchType":null,"name":null,)"
                                     R"("metadata":null,"ruleOpenAsNewInstance":null,"unknown":{"deep":[[]]})"));
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_EQ(*nulls, expected);
}

// Each text must fail the whole decode, with no partial rule. Examples: enum names with the wrong
// case, strings where numbers or booleans belong, 9223372036854775808 (one past the largest int64)
// as priority, a fractional priority, 1e30 as an index, a null inside metadata, and 0 for a
// boolean.
TEST(RuleJson, MalformedRulesFailWhole) {
    const std::string cases[] = {
        R"(["id"])",
        R"({"name":"no id"})",
        R"({"id":null})",
        R"({"id":"not-a-uuid"})",
        ruleJson(R"("matchType":"Domain")"),
        ruleJson(R"("matchType":1)"),
        ruleJson(R"("urlNormalization":"WHATWG")"),
        ruleJson(R"("priority":"5")"),
        ruleJson(R"("priority":9223372036854775808)"),
        ruleJson(R"("priority":2.5)"),
        ruleJson(R"("enabled":"true")"),
        ruleJson(R"("targetBrowserEntryId":"nope")"),
        ruleJson(R"("sourceApps":[{"name":"no bundle id"}])"),
        ruleJson(R"("sourceApps":{"bundleId":"a"})"),
        ruleJson(R"("sourceAppBundleId":5)"),
        ruleJson(R"("sourceAppBundleId":"a","sourceAppName":false)"),
        ruleJson(R"("rewriteRules":[{}])"),
        ruleJson(R"("machineScopeIdentifiers":["a",1])"),
        ruleJson(R"("machineScopeNames":{"a":1})"),
        ruleJson(R"("machineScopeNames":["a"])"),
        ruleJson(R"("lastModifiedAt":"yesterday")"),
        ruleJson(R"("targetDisplayIndex":1e30)"),
        ruleJson(R"("metadata":{"k":null})"),
        ruleJson(R"("ruleOpenInPrivateWindow":0)"),
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(decodeRule(text)) << text;
    }
    // One bad element fails the whole list rather than being dropped.
    EXPECT_FALSE(json::decodeList<Rule>("[" + ruleJson("") + "," + ruleJson(R"("priority":"1")") + "]"));
    EXPECT_EQ(json::decodeList<Rule>("[" + ruleJson("") + "," + ruleJson("") + "]")->size(), 2u);
}

// The legacy keys sourceAppBundleId and sourceAppName are read only when sourceApps is absent or
// null.
TEST(RuleJson, SourceAppsComeFromLegacyKeysOnlyWhenTheListIsMissing) {
    struct Case {
        std::string members;
        std::vector<RuleSourceApp> expected;
    };
    const Case cases[] = {
        {R"("sourceApps":[],"sourceAppBundleId":"com.apple.mail")", {}},
        {R"("sourceApps":[{"bundleId":"a","name":"A"},{"bundleId":"b"}],"sourceAppBundleId":7)",
         {{"a", "A"}, {"b", std::nullopt}}},
        {R"("sourceAppBundleId":"com.apple.mail")", {{"com.apple.mail", std::nullopt}}},
        {R"("sourceApps":null,"sourceAppBundleId":"com.apple.mail","sourceAppName":"Mail")", {{"com.apple.mail", "Mail"}}},
        {R"("sourceAppBundleId":null,"sourceAppName":"Mail")", {}},
        {R"("sourceAppBundleId":"")", {{"", std::nullopt}}},
        {R"("sourceAppBundleId":"com.pivra.source.requires-multiple-source-apps")",
         {RuleSourceApp::legacyMultiAppGuard}},
    };
    for (const auto& c : cases) {
        auto r = decodeRule(ruleJson(c.members));
        ASSERT_TRUE(r) << c.members << ": " << r.error().message;
        EXPECT_EQ(r->sourceApps, c.expected) << c.members;
    }
}

// --- Writing -------------------------------------------------------------------------------

TEST(RuleJson, WritesLegacyKeysForOlderReaders) {
    // Each case gives the source apps and the legacy keys expected in the encoded object, with
    // nullopt meaning the key must be absent.
    struct Case {
        std::vector<RuleSourceApp> apps;
        std::optional<std::string> bundleId;
        std::optional<std::string> name;
    };
    // No apps writes no legacy keys; one app writes its bundle id, and its name only if present;
    // several apps write the guard id and no name, because the guard has no name.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{{"com.apple.mail", std::nullopt}}, "com.apple.mail", std::nullopt},
        {{{"com.apple.mail", "Mail"}}, "com.apple.mail", "Mail"},
        {{{"a", "A"}, {"b", "B"}, {"c", std::nullopt}}, "com.pivra.source.requires-multiple-source-apps", std::nullopt},
    };
    for (const auto& c : cases) {
        Rule rule;
        rule.sourceApps = c.apps;
        const Value v = json::encode(rule);
        const auto& object = v.as_object();
        // sourceApps is always written, even when empty.
        EXPECT_EQ(object.at("sourceApps").as_array().size(), c.apps.size());
        EXPECT_EQ(object.contains("sourceAppBundleId"), c.bundleId.has_value());
        if (c.bundleId) {
            EXPECT_EQ(object.at("sourceAppBundleId"), Value(*c.bundleId));
        }
        EXPECT_EQ(object.contains("sourceAppName"), c.name.has_value());
        if (c.name) {
            EXPECT_EQ(object.at("sourceAppName"), Value(*c.name));
        }
        // Decoding the encoded value returns the real list and not the guard, because sourceApps
        // is present and takes precedence.
        auto back = json::decode<Rule>(v);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->sourceApps, c.apps);
    }
}

TEST(RuleJson, AbsentOptionalsAreLeftOutAndNothingIsNull) {
    Rule rule;
    rule.id = *UUID::fromString(ruleId);
    // A plain string comparison, so the key order is fixed as well: absent optionals and the
    // legacy keys (no apps) are left out, and no value is written as null.
    EXPECT_EQ(json::serialize(json::encode(rule)),
              std::string(R"({"id":")") + ruleId +
                  R"(","name":"","enabled":true,"matchType":"domain","pattern":"","urlNormalization":"none",)"
                  R"("targetBundleId":"","targetAppName":"","isBuiltIn":false,"priority":100,)"
                  R"("stripUTMParams":false,"rewriteRules":[],"sourceApps":[]})");
}

TEST(RuleJson, EveryFieldRoundTrips) {
    const Rule original = fullRule();
    const Value v = json::encode(original);
    // The rule has 26 fields, all present in fullRule. The extra key is sourceAppBundleId with the
    // guard id; there is no sourceAppName because the guard has no name.
    EXPECT_EQ(v.as_object().size(), 26u + 1u);  // the fields, plus the legacy bundle key
    // A negative priority stays an integer, and a date is written as a number that keeps its
    // fraction.
    EXPECT_EQ(v.at("priority"), Value(-7));
    EXPECT_EQ(v.at("lastModifiedAt"), Value(200.75));
    // The round trip goes through serialized text and parsing, not only through Value, so the
    // fraction and the negative integer must survive both steps.
    auto back = decodeRule(*json::serialize(v));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, original);
}

// --- Equality ------------------------------------------------------------------------------

TEST(RuleEquality, EveryFieldTakesPart) {
    using Change = std::function<void(Rule&)>;
    // Each change moves exactly one field away from its fullRule value. For example, enabled
    // becomes true because fullRule sets false. The lower-cased name and bundle id show that text
    // comparison is case-sensitive. " MAC-2 " becoming "MAC-2" shows identifiers are not trimmed
    // for equality. sourceApps is checked twice: once for order, and once for an empty versus an
    // absent name.
    const std::pair<const char*, Change> changes[] = {
        {"id", [](Rule& r) { r.id = UUID::random(); }},
        {"name", [](Rule& r) { r.name = "work links"; }},
        {"enabled", [](Rule& r) { r.enabled = true; }},
        {"matchType", [](Rule& r) { r.matchType = MatchType::urlPrefix; }},
        {"pattern", [](Rule& r) { r.pattern += "/"; }},
        {"urlNormalization", [](Rule& r) { r.urlNormalization = URLNormalizationMode::none; }},
        {"targetBundleId", [](Rule& r) { r.targetBundleId = "com.google.chrome"; }},
        {"targetAppName", [](Rule& r) { r.targetAppName = ""; }},
        {"targetBrowserEntryId", [](Rule& r) { r.targetBrowserEntryId.reset(); }},
        {"isBuiltIn", [](Rule& r) { r.isBuiltIn = false; }},
        {"priority", [](Rule& r) { r.priority = 7; }},
        {"stripUTMParams", [](Rule& r) { r.stripUTMParams = false; }},
        {"rewriteRules", [](Rule& r) { r.rewriteRules[0].enabled = false; }},
        {"sourceApps order", [](Rule& r) { std::swap(r.sourceApps[0], r.sourceApps[1]); }},
        {"sourceApps name", [](Rule& r) { r.sourceApps[1].name = ""; }},
        {"machineScopeIdentifiers", [](Rule& r) { r.machineScopeIdentifiers->at(1) = "MAC-2"; }},
        {"machineScopeNames", [](Rule& r) { r.machineScopeNames->emplace("MAC-2", "Home"); }},
        {"machineScopeModifiedAt", [](Rule& r) { r.machineScopeModifiedAt.reset(); }},
        {"lastModifiedAt", [](Rule& r) { r.lastModifiedAt = Date{200.5}; }},
        {"firefoxContainer", [](Rule& r) { r.firefoxContainer = "work"; }},
        {"targetDisplayUUID", [](Rule& r) { r.targetDisplayUUID.reset(); }},
        {"targetDisplayIndex", [](Rule& r) { r.targetDisplayIndex = 0; }},
        {"metadata", [](Rule& r) { r.metadata = TextMap{}; }},
        {"ruleProfileId", [](Rule& r) { r.ruleProfileId = "Profile 3"; }},
        {"ruleOpenInPrivateWindow", [](Rule& r) { r.ruleOpenInPrivateWindow.reset(); }},
        {"ruleCustomLaunchArgs", [](Rule& r) { r.ruleCustomLaunchArgs = ""; }},
        {"ruleOpenAsNewInstance", [](Rule& r) { r.ruleOpenAsNewInstance = false; }},
    };
    const Rule base = fullRule();
    // Two separately built full rules must compare equal; otherwise every EXPECT_NE below would
    // pass for the wrong reason.
    EXPECT_EQ(base, fullRule());
    for (const auto& [field, change] : changes) {
        Rule other = base;
        change(other);
        EXPECT_NE(base, other) << field;
    }
}

// Name, metadata keys and values, and source bundle ids are given once with a composed character
// and once with a base letter plus combining mark; the rules must still be equal.
TEST(RuleEquality, TextsAndMapsCompareUnderCanonicalEquivalence) {
    Rule a = fullRule();
    a.name = "Caf\u00e9";
    a.metadata = TextMap{{"note", "\u00c5"}, {"k\u00e9y", "v"}};
    a.sourceApps = {RuleSourceApp{"com.example.caf\u00e9", std::nullopt}};
    Rule b = a;
    b.name = "Cafe\u0301";
    b.metadata = TextMap{{"ke\u0301y", "v"}, {"note", "A\u030a"}};
    b.sourceApps = {RuleSourceApp{"com.example.cafe\u0301", std::nullopt}};
    EXPECT_EQ(a, b);
}

// --- Ordering ------------------------------------------------------------------------------

std::vector<std::string> names(const std::vector<Rule>& rules) {
    // Reduces rules to their names so order checks read as plain lists.
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.name);
    return out;
}

// Each rule gets a fresh random id so the rules stay distinct; all other fields keep their
// defaults.
std::vector<Rule> rulesWith(std::initializer_list<std::tuple<const char*, std::int64_t, bool>> specs) {
    std::vector<Rule> out;
    for (const auto& [name, priority, enabled] : specs) {
        Rule r;
        r.id = UUID::random();
        r.name = name;
        r.priority = priority;
        r.enabled = enabled;
        out.push_back(r);
    }
    return out;
}

TEST(RuleOrderingTest, SortsByPriorityAndKeepsInputOrderForTies) {
    // Traced: priorities 100, 5, 100, 5 sort ascending, and ties keep input order, so "second" and
    // "fourth" (5) come before "first" and "third" (100).
    const auto rules = rulesWith({{"first", 100, true}, {"second", 5, true}, {"third", 100, true}, {"fourth", 5, true}});
    EXPECT_EQ(names(RuleOrdering::sorted(rules)), (std::vector<std::string>{"second", "fourth", "first", "third"}));

    // The int64 extremes check that the ordering handles the full range: INT64_MIN sorts first and
    // INT64_MAX last.
    const auto extremes = rulesWith({{"max", INT64_MAX, true}, {"zero", 0, true}, {"min", INT64_MIN, true}, {"neg", -1, true}});
    EXPECT_EQ(names(RuleOrdering::sorted(extremes)), (std::vector<std::string>{"min", "neg", "zero", "max"}));

    // Empty input gives empty output from both entry points.
    EXPECT_TRUE(RuleOrdering::sorted({}).empty());
    EXPECT_TRUE(RuleOrdering::enabled({}).empty());

    // Many ties: the sort must stay stable whatever algorithm the library picks.
    std::vector<Rule> many;
    // 200 rules cycle through priorities 0, 1 and 2 (67, 67 and 66 of each). Each name is its
    // input index, so stability can be checked by parsing the names back.
    for (int i = 0; i < 200; ++i) {
        Rule r;
        r.name = std::to_string(i);
        r.priority = i % 3;
        many.push_back(r);
    }
    const auto sorted = RuleOrdering::sorted(many);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        // Each adjacent pair must rise in priority or, on a tie, keep rising input index.
        const bool ordered = sorted[i - 1].priority < sorted[i].priority ||
                             (sorted[i - 1].priority == sorted[i].priority &&
                              std::stoi(sorted[i - 1].name) < std::stoi(sorted[i].name));
        EXPECT_TRUE(ordered) << i;
    }
}

TEST(RuleOrderingTest, EnabledDropsDisabledRulesAfterSorting) {
    // Traced: sorting gives b(1), d(1), c(2), a(3), e(3). Dropping the disabled b and e leaves d,
    // c, a.
    const auto rules = rulesWith({{"a", 3, true}, {"b", 1, false}, {"c", 2, true}, {"d", 1, true}, {"e", 3, false}});
    EXPECT_EQ(names(RuleOrdering::enabled(rules)), (std::vector<std::string>{"d", "c", "a"}));
}

}  // namespace
