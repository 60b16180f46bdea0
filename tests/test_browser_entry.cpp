// Settings enumerations and browser entries: raw values, JSON records, labels, equality.
#include <pivra/model/browser_entry.hpp>
#include <pivra/model/settings.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>

namespace {

using namespace pivra;
using json::Value;

json::Result<BrowserEntry> decodeEntry(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed) return json::dataCorrupted("test input is not JSON");
    return json::decode<BrowserEntry>(*parsed);
}

URLRewriteRule sampleRewrite() {
    return URLRewriteRule{
        .id = *UUID::fromString("11111111-2222-4333-8444-555555555555"),
        .name = "drop tracking",
        .enabled = true,
        .matchPattern = "utm_source=[^&]*",
        .replacement = "",
        .isRegex = true,
        .scope = RewriteScopeBrowser{"com.example.browser"},
        .urlNormalization = URLNormalizationMode::whatwg,
        .metadata = TextMap{{"finickyWebOnly", "true"}},
        .lastModifiedAt = Date{12.5},
    };
}

BrowserEntry fullEntry() {
    return BrowserEntry{
        .id = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
        .bundleIdentifier = "org.mozilla.firefox",
        .displayName = "Firefox",
        .enabled = false,
        .position = -3,
        .profileId = "abc.default",
        .profileName = "default-release",
        .stripUTMParams = true,
        .openInPrivateWindow = true,
        .rewriteRules = {sampleRewrite()},
        .source = BrowserSource::manual,
        .isInstalled = false,
        .lastSeenAt = Date{-0.25},
        .lastModifiedAt = Date{725846400},
        .customIconData = Data{0x89, 'P', 'N', 'G', 0x00, 0xff},
        .userDataDirectory = "/home/u/.mozilla",
        .customLaunchArgs = "--new-window --kiosk",
        .openAsNewInstance = true,
    };
}

// --- Enumerations --------------------------------------------------------------------------

TEST(SettingsEnums, RawValuesIdsAndLabels) {
    EXPECT_EQ(fromRawValue<ActivationMode>("holdShift"), ActivationMode::holdShift);
    for (const char* notAMode : {"Always", "always ", " always", "", "hold_shift", "smartfallback"}) {
        EXPECT_EQ(fromRawValue<ActivationMode>(notAMode), std::nullopt) << notAMode;
    }
    EXPECT_EQ(id(ActivationMode::smartFallback), "smartFallback");
    EXPECT_EQ(displayName(ActivationMode::always), "Always show picker");
    EXPECT_EQ(displayName(ActivationMode::holdShift), "Open directly; hold Shift to choose");
    EXPECT_EQ(displayName(ActivationMode::smartFallback), "Auto-pick when confident");

    constexpr auto behaviours = allCases<DefaultSelectionBehavior>();
    static_assert(behaviours.size() == 3);
    EXPECT_EQ(behaviours[0], DefaultSelectionBehavior::alwaysFirst);
    EXPECT_EQ(behaviours[1], DefaultSelectionBehavior::lastUsed);
    EXPECT_EQ(behaviours[2], DefaultSelectionBehavior::smart);
    EXPECT_EQ(id(DefaultSelectionBehavior::lastUsed), "lastUsed");
    EXPECT_EQ(displayName(DefaultSelectionBehavior::alwaysFirst), "First in browser list");
    EXPECT_EQ(displayName(DefaultSelectionBehavior::lastUsed), "Last browser I used");
    EXPECT_EQ(displayName(DefaultSelectionBehavior::smart), "Learned preference for this site");

    EXPECT_EQ(fromRawValue<BrowserSource>("suggested"), BrowserSource::suggested);
    EXPECT_EQ(rawValue(BrowserSource::autoDetected), "autoDetected");
    static_assert(!DisplayNamedEnum<BrowserSource> && !IdentifiableEnum<BrowserSource>);
}

TEST(SettingsEnums, JsonIsOneStringAndRefusesAnythingElse) {
    EXPECT_EQ(json::encode(DefaultSelectionBehavior::smart), Value("smart"));
    EXPECT_EQ(*json::decode<ActivationMode>(Value("smartFallback")), ActivationMode::smartFallback);
    EXPECT_EQ(json::decode<ActivationMode>(Value(1)).error().kind, json::DecodingError::Kind::typeMismatch);
    EXPECT_EQ(json::decode<BrowserSource>(Value("Manual")).error().kind, json::DecodingError::Kind::dataCorrupted);
}

// --- Decoding ------------------------------------------------------------------------------

TEST(BrowserEntryJson, OnlyTheBundleIdentifierIsNeeded) {
    const std::string minimal = R"({"bundleIdentifier":"com.apple.Safari"})";
    auto a = decodeEntry(minimal);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->bundleIdentifier, "com.apple.Safari");
    EXPECT_EQ(a->displayName, "com.apple.Safari");
    EXPECT_TRUE(a->enabled);
    EXPECT_EQ(a->position, 0);
    EXPECT_FALSE(a->stripUTMParams);
    EXPECT_FALSE(a->openInPrivateWindow);
    EXPECT_TRUE(a->rewriteRules.empty());
    EXPECT_EQ(a->source, BrowserSource::autoDetected);
    EXPECT_TRUE(a->isInstalled);
    EXPECT_FALSE(a->openAsNewInstance);
    EXPECT_FALSE(a->profileId || a->profileName || a->lastSeenAt || a->lastModifiedAt || a->customIconData ||
                 a->userDataDirectory || a->customLaunchArgs);
    EXPECT_NE(a->id, UUID());

    // Each decoding of a record without an id is a new entry.
    auto b = decodeEntry(minimal);
    ASSERT_TRUE(b);
    EXPECT_NE(a->id, b->id);
    EXPECT_NE(*a, *b);
}

TEST(BrowserEntryJson, NullCountsAsAbsentAndUnknownKeysAreIgnored) {
    auto e = decodeEntry(R"({"bundleIdentifier":"b","displayName":null,"enabled":null,"isInstalled":null,
        "position":null,"profileName":null,"source":null,"rewriteRules":null,"customIconData":null,
        "futureField":{"x":[1,2]},"ProfileId":"not a key of ours"})");
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->displayName, "b");
    EXPECT_TRUE(e->enabled);
    EXPECT_TRUE(e->isInstalled);
    EXPECT_EQ(e->position, 0);
    EXPECT_FALSE(e->profileName);
    EXPECT_FALSE(e->profileId);
    EXPECT_EQ(e->source, BrowserSource::autoDetected);
    EXPECT_FALSE(e->customIconData);
}

TEST(BrowserEntryJson, ManyUnknownKeysAreIgnoredWhereverTheyStand) {
    // Keys of its own before, between and after a hundred thousand others.
    std::string text = R"({"displayName":"D",)";
    for (int i = 0; i < 100000; ++i) {
        text += "\"x" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        if (i == 50000) text += R"("bundleIdentifier":"b",)";
    }
    text += R"("position":7})";
    auto e = decodeEntry(text);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->bundleIdentifier, "b");
    EXPECT_EQ(e->displayName, "D");
    EXPECT_EQ(e->position, 7);
}

TEST(BrowserEntryJson, ReadsEveryFieldItIsGiven) {
    auto e = decodeEntry(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","bundleIdentifier":"b","displayName":"",
        "enabled":false,"position":9007199254740993,"profileId":"p","profileName":"n","stripUTMParams":true,
        "openInPrivateWindow":true,"rewriteRules":[],"source":"suggested","isInstalled":false,"lastSeenAt":1.5,
        "lastModifiedAt":-2,"customIconData":"AAH/","userDataDirectory":"/d","customLaunchArgs":"-a",
        "openAsNewInstance":true})");
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->id.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(e->displayName, "");
    EXPECT_EQ(e->position, 9007199254740993);
    EXPECT_EQ(e->source, BrowserSource::suggested);
    EXPECT_EQ(e->lastSeenAt, Date{1.5});
    EXPECT_EQ(e->lastModifiedAt, Date{-2});
    EXPECT_EQ(e->customIconData, (Data{0x00, 0x01, 0xff}));
    EXPECT_EQ(e->customLaunchArgs, "-a");
    EXPECT_TRUE(e->openAsNewInstance && e->openInPrivateWindow && e->stripUTMParams);
    EXPECT_FALSE(e->enabled || e->isInstalled);
}

TEST(BrowserEntryJson, MalformedRecordsFailWhole) {
    const char* cases[] = {
        R"(["bundleIdentifier"])",
        R"("com.apple.Safari")",
        R"({})",
        R"({"bundleIdentifier":null})",
        R"({"bundleIdentifier":7})",
        R"({"bundleIdentifier":"b","source":"Manual"})",
        R"({"bundleIdentifier":"b","source":0})",
        R"({"bundleIdentifier":"b","id":"not-a-uuid"})",
        R"({"bundleIdentifier":"b","id":42})",
        R"({"bundleIdentifier":"b","displayName":false})",
        R"({"bundleIdentifier":"b","enabled":1})",
        R"({"bundleIdentifier":"b","enabled":"true"})",
        R"({"bundleIdentifier":"b","position":"1"})",
        R"({"bundleIdentifier":"b","position":1.5})",
        R"({"bundleIdentifier":"b","position":9223372036854775808})",
        R"({"bundleIdentifier":"b","profileName":["x"]})",
        R"({"bundleIdentifier":"b","lastSeenAt":"2024-01-01T00:00:00Z"})",
        R"({"bundleIdentifier":"b","lastModifiedAt":true})",
        R"({"bundleIdentifier":"b","customIconData":"not base64!"})",
        R"({"bundleIdentifier":"b","customIconData":[1,2,3]})",
        R"({"bundleIdentifier":"b","rewriteRules":{}})",
        R"({"bundleIdentifier":"b","rewriteRules":[{"name":"missing everything else"}]})",
        R"({"bundleIdentifier":"b","openAsNewInstance":"no"})",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(decodeEntry(text)) << text;
    }
}

TEST(BrowserEntryJson, OneFailingEntryEmptiesTheList) {
    auto good = json::decodeList<BrowserEntry>(R"([{"bundleIdentifier":"a"},{"bundleIdentifier":"b"}])");
    ASSERT_TRUE(good);
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[1].bundleIdentifier, "b");
    EXPECT_FALSE(json::decodeList<BrowserEntry>(R"([{"bundleIdentifier":"a"},{"bundleIdentifier":null}])"));
    EXPECT_FALSE(json::decodeList<BrowserEntry>(std::string(100, '[') + std::string(100, ']')));
}

// --- Encoding ------------------------------------------------------------------------------

TEST(BrowserEntryJson, WritesElevenKeysWhenNoOptionalIsPresent) {
    BrowserEntry e{.id = *UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), .bundleIdentifier = "b",
                   .displayName = "B"};
    EXPECT_EQ(json::serialize(json::encode(e)),
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","bundleIdentifier":"b","displayName":"B",)"
              R"("enabled":true,"position":0,"stripUTMParams":false,"openInPrivateWindow":false,)"
              R"("rewriteRules":[],"source":"autoDetected","isInstalled":true,"openAsNewInstance":false})");
}

TEST(BrowserEntryJson, EveryFieldRoundTrips) {
    const BrowserEntry original = fullEntry();
    const Value encoded = json::encode(original);
    EXPECT_EQ(encoded.as_object().size(), 18u);
    EXPECT_EQ(encoded.at("customIconData"), Value("iVBORwD/"));
    EXPECT_EQ(encoded.at("lastModifiedAt"), Value(725846400));
    auto decoded = decodeEntry(*json::serialize(encoded));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, original);
    EXPECT_EQ(hashValue(*decoded), hashValue(original));
}

// --- Labels --------------------------------------------------------------------------------

TEST(BrowserEntryLabels, FullDisplayNameAddsTheProfileLabel) {
    struct Case {
        std::optional<std::string> profileName;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "Firefox"},
        {"", "Firefox \xE2\x80\x94 "},
        {"  DEFAULT-Release\n", "Firefox \xE2\x80\x94 Default Release Profile"},
        {" Work ", "Firefox \xE2\x80\x94  Work "},
    };
    for (const auto& c : cases) {
        BrowserEntry e{.bundleIdentifier = "org.mozilla.firefox", .displayName = "Firefox", .profileName = c.profileName};
        EXPECT_EQ(e.fullDisplayName(), c.expected);
    }
}

TEST(BrowserEntryLabels, ProfileLabelKnowsThreeDefaultNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"default", "Default Profile"},
        {"\t Default \u3000", "Default Profile"},
        {"default-release", "Default Release Profile"},
        {"Dev-Edition-DEFAULT", "Developer Edition Default Profile"},
        {"dev-edition-default", "Developer Edition Default Profile"},
        {"Default Profile", "Default Profile"},
        {"defaults", "defaults"},
        {"  Personal  ", "  Personal  "},
        {"", ""},
    };
    for (const auto& [name, label] : cases) {
        EXPECT_EQ(BrowserEntry::profileLabel(name), label) << name;
    }
}

// --- Equality and hashing ------------------------------------------------------------------

TEST(BrowserEntryEquality, EveryFieldTakesPart) {
    using Change = std::function<void(BrowserEntry&)>;
    const std::pair<const char*, Change> changes[] = {
        {"id", [](BrowserEntry& e) { e.id = UUID::random(); }},
        {"bundleIdentifier", [](BrowserEntry& e) { e.bundleIdentifier += "x"; }},
        {"displayName", [](BrowserEntry& e) { e.displayName = "firefox"; }},
        {"enabled", [](BrowserEntry& e) { e.enabled = !e.enabled; }},
        {"position", [](BrowserEntry& e) { e.position = 4; }},
        {"profileId", [](BrowserEntry& e) { e.profileId.reset(); }},
        {"profileName", [](BrowserEntry& e) { e.profileName = ""; }},
        {"stripUTMParams", [](BrowserEntry& e) { e.stripUTMParams = !e.stripUTMParams; }},
        {"openInPrivateWindow", [](BrowserEntry& e) { e.openInPrivateWindow = !e.openInPrivateWindow; }},
        {"rewriteRules", [](BrowserEntry& e) { e.rewriteRules[0].replacement = "x"; }},
        {"rewriteRules count", [](BrowserEntry& e) { e.rewriteRules.push_back(sampleRewrite()); }},
        {"source", [](BrowserEntry& e) { e.source = BrowserSource::suggested; }},
        {"isInstalled", [](BrowserEntry& e) { e.isInstalled = !e.isInstalled; }},
        {"lastSeenAt", [](BrowserEntry& e) { e.lastSeenAt = Date{-0.125}; }},
        {"lastModifiedAt", [](BrowserEntry& e) { e.lastModifiedAt.reset(); }},
        {"customIconData", [](BrowserEntry& e) { e.customIconData->back() = 0xfe; }},
        {"customIconData absent", [](BrowserEntry& e) { e.customIconData.reset(); }},
        {"userDataDirectory", [](BrowserEntry& e) { e.userDataDirectory = "/other"; }},
        {"customLaunchArgs", [](BrowserEntry& e) { e.customLaunchArgs.reset(); }},
        {"openAsNewInstance", [](BrowserEntry& e) { e.openAsNewInstance = !e.openAsNewInstance; }},
    };
    const BrowserEntry base = fullEntry();
    EXPECT_EQ(base, fullEntry());
    for (const auto& [field, change] : changes) {
        BrowserEntry other = base;
        change(other);
        EXPECT_NE(base, other) << field;
        EXPECT_NE(hashValue(base), hashValue(other)) << field;
    }
}

TEST(BrowserEntryEquality, CanonicallyEquivalentTextsAreEqualAndHashAlike) {
    BrowserEntry composed = fullEntry();
    composed.displayName = "Caf\u00e9";
    composed.profileName = "\u00c5sa";
    BrowserEntry decomposed = composed;
    decomposed.displayName = "Cafe\u0301";
    decomposed.profileName = "A\u030asa";
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<BrowserEntry>{}(composed), std::hash<BrowserEntry>{}(decomposed));
    const std::unordered_set<BrowserEntry> set{composed, decomposed};
    EXPECT_EQ(set.size(), 1u);

    BrowserEntry absentIcons = composed;
    absentIcons.customIconData.reset();
    BrowserEntry alsoAbsent = decomposed;
    alsoAbsent.customIconData.reset();
    EXPECT_EQ(absentIcons, alsoAbsent);
}

}  // namespace
