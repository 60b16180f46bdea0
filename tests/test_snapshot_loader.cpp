#include <pivra/model/browser_entry.hpp>
#include <pivra/model/rewrite_rule.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/platform/json.hpp>
#include <pivra/platform/process_info.hpp>
#include <pivra/shortlink/shortlink_resolver.hpp>
#include <pivra/store/routing_snapshot_loader.hpp>
#include <pivra/store/shared_routing_store.hpp>

#include "support/temp_directory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace pivra {
namespace {

namespace fs = std::filesystem;
using Keys = SharedRoutingStore::Keys;
using testing::ScopedPreferencesDirectory;

UUID uuid(int n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = static_cast<std::uint8_t>(n);
    bytes[6] = 0x40;
    return UUID(bytes);
}

BrowserEntry entry(int n, std::string bundle, bool enabled = true, bool installed = true) {
    BrowserEntry e;
    e.id = uuid(n);
    e.bundleIdentifier = std::move(bundle);
    e.displayName = "Entry " + std::to_string(n);
    e.enabled = enabled;
    e.isInstalled = installed;
    return e;
}

Rule rule(int n, std::string target, std::int64_t priority, bool enabled = true) {
    Rule r;
    r.id = uuid(100 + n);
    r.name = "rule " + std::to_string(n);
    r.enabled = enabled;
    r.matchType = MatchType::domain;
    r.pattern = "example.com";
    r.targetBundleId = std::move(target);
    r.priority = priority;
    return r;
}

URLRewriteRule rewrite(int n, RewriteScope scope, bool enabled = true) {
    URLRewriteRule r;
    r.id = uuid(200 + n);
    r.name = "rewrite " + std::to_string(n);
    r.enabled = enabled;
    r.matchPattern = "a";
    r.replacement = "b";
    r.scope = std::move(scope);
    return r;
}

template <typename T>
std::vector<std::string> names(const std::vector<T>& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.name);
    return out;
}

std::vector<std::string> bundles(const std::vector<BrowserEntry>& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.bundleIdentifier);
    return out;
}

class SnapshotLoaderTest : public ::testing::Test {
protected:
    SnapshotLoaderTest() : store(SharedRoutingStore::suiteName, true) {}

    Preferences& defaults() { return *store.defaults(); }

    void setJSON(std::string_view key, std::string_view text) {
        ASSERT_TRUE(defaults().set(key, PropertyList::Data(text.begin(), text.end())));
    }
    template <typename T>
    void setList(std::string_view key, const std::vector<T>& list) {
        setJSON(key, *json::serialize(json::encode(list)));
    }
    RoutingConfiguration load(const std::optional<std::set<std::string>>& override = std::nullopt) {
        auto configuration = RoutingSnapshotLoader::loadConfiguration(store, override);
        EXPECT_TRUE(configuration);
        return std::move(*configuration);
    }

    ScopedPreferencesDirectory dir;
    SharedRoutingStore store;
};

TEST_F(SnapshotLoaderTest, EmptySuiteGivesTheDefaultsAndAMachineIdentifier) {
    const auto c = load();
    EXPECT_TRUE(c.browsers().empty());
    EXPECT_TRUE(c.emailClients().empty());
    EXPECT_TRUE(c.phoneClients().empty());
    EXPECT_TRUE(c.rules().empty());
    EXPECT_TRUE(c.globalRewriteRules().empty());
    EXPECT_TRUE(c.utmStripParameters().empty());
    EXPECT_TRUE(c.learnedDomainPreferences().empty());
    EXPECT_EQ(c.activationMode(), ActivationMode::always);
    EXPECT_EQ(c.defaultSelectionBehavior(), DefaultSelectionBehavior::alwaysFirst);
    EXPECT_TRUE(c.isEnabled());
    EXPECT_FALSE(c.globalUTMStrippingEnabled());
    EXPECT_FALSE(c.shortlinkResolutionEnabled());
    EXPECT_EQ(c.shortlinkResolutionMode(), ShortlinkResolutionMode::exactHostHTTPAndHTTPS);
    EXPECT_EQ(c.shortlinkResolutionHosts(),
              ShortlinkResolver::canonicalHostAllowlist(ShortlinkResolver::defaultShortenerHosts()));
    EXPECT_FALSE(c.shortlinkResolutionHosts().empty());
    EXPECT_FALSE(c.lastUsedBrowserId());
    EXPECT_FALSE(c.lastUsedEmailClientId());
    EXPECT_FALSE(c.lastUsedPhoneClientId());

    // The machine identifier is created, stored, and the same on the next load.
    ASSERT_TRUE(c.currentMachineIdentifier());
    EXPECT_TRUE(UUID::fromString(*c.currentMachineIdentifier()));
    EXPECT_EQ(defaults().string(Keys::localMachineIdentifier), c.currentMachineIdentifier());
    EXPECT_EQ(load().currentMachineIdentifier(), c.currentMachineIdentifier());
    // That is the only key loading writes.
    EXPECT_EQ(defaults().dictionaryRepresentation().size(), 1u);
}

TEST_F(SnapshotLoaderTest, LoadingAnIdentifiedSuiteWritesNothing) {
    setList(Keys::browsers, std::vector<BrowserEntry>{entry(1, "com.b")});
    ASSERT_TRUE(defaults().set(Keys::localMachineIdentifier, "desk"));
    const fs::path file = dir.path() / "group.org.pivra.shared.plist";
    struct stat before {}, after {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(load().currentMachineIdentifier(), "desk");
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(SnapshotLoaderTest, OneBadRecordEmptiesOnlyItsList) {
    auto browsersJSON = json::encode(std::vector<BrowserEntry>{entry(1, "com.b1"), entry(2, "com.b2")});
    browsersJSON.as_array()[1].as_object().erase("bundleIdentifier");
    setJSON(Keys::browsers, *json::serialize(browsersJSON));
    setList(Keys::emailClients, std::vector<BrowserEntry>{entry(3, "com.mail")});
    // Not byte data, and data that is no JSON.
    ASSERT_TRUE(defaults().set(Keys::phoneClients, *json::serialize(json::encode(std::vector<BrowserEntry>{entry(4, "p")}))));
    setJSON(Keys::rules, "[{");

    const auto c = load();
    EXPECT_TRUE(c.browsers().empty());
    EXPECT_EQ(bundles(c.emailClients()), std::vector<std::string>{"com.mail"});
    EXPECT_TRUE(c.phoneClients().empty());
    EXPECT_TRUE(c.rules().empty());
}

TEST(LearnedPreferencesTest, CountsBecomePreferencesAboveTheThresholds) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        std::string json;
        std::map<std::string, std::string> expected;
    };
    const std::string big = std::to_string(max);
    const Case cases[] = {
        {"three picks of one entry", R"({"a.com":{"A":3}})", {{"a.com", "A"}}},
        {"three picks, no others", R"({"a.com":{"A":3,"B":0}})", {{"a.com", "A"}}},
        {"2 and 1: share 0.67", R"({"a.com":{"A":2,"B":1}})", {}},
        {"7 and 3: share exactly 0.7", R"({"a.com":{"A":7,"B":3}})", {}},
        {"3 and 1: share 0.75", R"({"a.com":{"A":3,"B":1}})", {{"a.com", "A"}}},
        {"empty counts", R"({"a.com":{}})", {}},
        {"total below three", R"({"a.com":{"A":2}})", {}},
        {"host kept as written", R"({"News.Example.COM":{"id-X":5,"id-y":1}})", {{"News.Example.COM", "id-X"}}},
        {"whole-number reals count", R"({"a.com":{"A":4.0}})", {{"a.com", "A"}}},
        {"negative counts are summed", R"({"a.com":{"A":5,"B":-1}})", {{"a.com", "A"}}},
        {"negative total", R"({"a.com":{"A":-5}})", {}},
        {"a sum beyond 64 bits skips only that host",
         R"({"a.com":{"A":)" + big + R"(,"B":1},"b.com":{"B":9}})", {{"b.com", "B"}}},
        {"a sum below 64 bits skips only that host",
         R"({"a.com":{"A":-)" + big + R"(,"B":-2},"b.com":{"B":9}})", {{"b.com", "B"}}},
        {"a count that is text empties every host", R"({"a.com":{"A":"5"},"b.com":{"B":9}})", {}},
        {"a host that is no object empties every host", R"({"a.com":[1],"b.com":{"B":9}})", {}},
        {"a count beyond 64 bits empties every host", R"({"a.com":{"A":9223372036854775808},"b.com":{"B":9}})", {}},
        {"no object", R"([1,2])", {}},
        {"no JSON", "{", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoutingSnapshotLoader::deriveLearnedPreferences(c.json), c.expected) << c.what;
    }
}

TEST_F(SnapshotLoaderTest, ScalarSettingsAndTheirFallbacks) {
    setJSON(Keys::learnedDomainPreferences, R"({"a.com":{"A":3,"B":1},"b.com":{"A":1}})");
    ASSERT_TRUE(defaults().set(Keys::utmStripList, std::vector<std::string>{"UTM_Source", "fbclid", "ÉTIQUETTE"}));
    ASSERT_TRUE(defaults().set(Keys::activationMode, "holdShift"));
    ASSERT_TRUE(defaults().set(Keys::defaultSelection, "smart"));
    ASSERT_TRUE(defaults().set(Keys::shortlinkResolutionMode, "exactHostHTTPS"));
    ASSERT_TRUE(defaults().set(Keys::isEnabled, false));
    ASSERT_TRUE(defaults().set(Keys::globalUTMStripping, true));
    ASSERT_TRUE(defaults().set(Keys::shortlinkResolutionEnabled, true));
    ASSERT_TRUE(defaults().set(Keys::lastUsedBrowserId, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    ASSERT_TRUE(defaults().set(Keys::lastUsedEmailId, uuid(1).uuidString()));
    ASSERT_TRUE(defaults().set(Keys::lastUsedPhoneId, "not a uuid"));

    const auto c = load();
    EXPECT_EQ(c.learnedDomainPreferences(), (std::map<std::string, std::string>{{"a.com", "A"}}));
    EXPECT_EQ(c.utmStripParameters(), (std::set<std::string>{"utm_source", "fbclid", "étiquette"}));
    EXPECT_EQ(c.activationMode(), ActivationMode::holdShift);
    EXPECT_EQ(c.defaultSelectionBehavior(), DefaultSelectionBehavior::smart);
    EXPECT_EQ(c.shortlinkResolutionMode(), ShortlinkResolutionMode::exactHostHTTPS);
    EXPECT_FALSE(c.isEnabled());
    EXPECT_TRUE(c.globalUTMStrippingEnabled());
    EXPECT_TRUE(c.shortlinkResolutionEnabled());
    EXPECT_EQ(c.lastUsedBrowserId(), UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(c.lastUsedEmailClientId(), uuid(1));
    EXPECT_FALSE(c.lastUsedPhoneClientId());
}

TEST_F(SnapshotLoaderTest, UnreadableScalarsTakeTheirDefaults) {
    ASSERT_TRUE(defaults().set(Keys::learnedDomainPreferences, R"({"a.com":{"A":3}})"));  // text, not data
    ASSERT_TRUE(defaults().set(Keys::utmStripList, PropertyList::Array{PropertyList("utm_source"), PropertyList(1)}));
    ASSERT_TRUE(defaults().set(Keys::activationMode, "Always"));
    ASSERT_TRUE(defaults().set(Keys::defaultSelection, std::int64_t{1}));
    ASSERT_TRUE(defaults().set(Keys::shortlinkResolutionMode, "exacthosthttps"));
    ASSERT_TRUE(defaults().set(Keys::isEnabled, "false"));
    ASSERT_TRUE(defaults().set(Keys::globalUTMStripping, std::int64_t{1}));
    ASSERT_TRUE(defaults().set(Keys::shortlinkResolutionEnabled, "YES"));
    ASSERT_TRUE(defaults().set(Keys::lastUsedBrowserId, PropertyList::Data{1, 2}));
    ASSERT_TRUE(defaults().set(Keys::localMachineIdentifier, ""));

    const auto c = load();
    EXPECT_TRUE(c.learnedDomainPreferences().empty());
    EXPECT_TRUE(c.utmStripParameters().empty());
    EXPECT_EQ(c.activationMode(), ActivationMode::always);
    EXPECT_EQ(c.defaultSelectionBehavior(), DefaultSelectionBehavior::alwaysFirst);
    EXPECT_EQ(c.shortlinkResolutionMode(), ShortlinkResolutionMode::exactHostHTTPAndHTTPS);
    EXPECT_TRUE(c.isEnabled());
    EXPECT_FALSE(c.globalUTMStrippingEnabled());
    EXPECT_FALSE(c.shortlinkResolutionEnabled());
    EXPECT_FALSE(c.lastUsedBrowserId());
    ASSERT_TRUE(c.currentMachineIdentifier());
    EXPECT_TRUE(UUID::fromString(*c.currentMachineIdentifier()));
}

TEST_F(SnapshotLoaderTest, ShortlinkHostsDefaultOnlyWhenTheKeyIsMissing) {
    const auto defaultHosts = ShortlinkResolver::canonicalHostAllowlist(ShortlinkResolver::defaultShortenerHosts());
    struct Case {
        const char* what;
        std::optional<PropertyList> stored;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"missing", std::nullopt, defaultHosts},
        {"empty array", PropertyList(PropertyList::Array{}), {}},
        {"text", PropertyList("bit.ly"), {}},
        {"mixed array", PropertyList(PropertyList::Array{PropertyList("bit.ly"), PropertyList(1)}), {}},
        {"names to canonicalise", PropertyList(std::vector<std::string>{"Bit.LY.", "bit.ly", "  ", "a/b", "t.co"}),
         {"bit.ly", "t.co"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored) {
            ASSERT_TRUE(defaults().set(Keys::shortlinkResolutionHosts, *c.stored));
        } else {
            ASSERT_TRUE(defaults().remove(Keys::shortlinkResolutionHosts));
        }
        EXPECT_EQ(load().shortlinkResolutionHosts(), c.expected);
    }
}

TEST_F(SnapshotLoaderTest, RulesAreEnabledOrderedAndAimedAtInstalledTargets) {
    setList(Keys::rules, std::vector<Rule>{rule(1, "com.a", 20), rule(2, "/Applications/Tool.app", 10),
                                           rule(3, "com.a", 5, false), rule(4, "com.missing", 30),
                                           rule(5, "com.a", 20)});
    struct Case {
        const char* what;
        std::optional<PropertyList> storedInstalled;
        std::optional<std::set<std::string>> override;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> allEnabled{"rule 2", "rule 1", "rule 5", "rule 4"};
    const Case cases[] = {
        {"nothing installed is known: every enabled rule", std::nullopt, std::nullopt, allEnabled},
        {"stored installed set", PropertyList(std::vector<std::string>{"com.a"}), std::nullopt,
         {"rule 2", "rule 1", "rule 5"}},
        {"stored value that is no list", PropertyList("com.a"), std::nullopt, allEnabled},
        {"empty override keeps only path targets", PropertyList(std::vector<std::string>{"com.missing"}),
         std::set<std::string>{}, {"rule 2"}},
        {"override wins over the stored set", PropertyList(std::vector<std::string>{"com.a"}),
         std::set<std::string>{"com.missing"}, {"rule 2", "rule 4"}},
        {"membership is case-sensitive", std::nullopt, std::set<std::string>{"COM.A"}, {"rule 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.storedInstalled) {
            ASSERT_TRUE(defaults().set(Keys::installedBundleIds, *c.storedInstalled));
        } else {
            ASSERT_TRUE(defaults().remove(Keys::installedBundleIds));
        }
        EXPECT_EQ(names(load(c.override).rules()), c.expected);
    }

    // A target written in decomposed form matches the composed installed name.
    setList(Keys::rules, std::vector<Rule>{rule(6, "com.e\xCC\x81", 1)});
    EXPECT_EQ(names(load(std::set<std::string>{"com.\xC3\xA9"}).rules()), std::vector<std::string>{"rule 6"});
}

TEST_F(SnapshotLoaderTest, LaunchTargetsAreEnabledInstalledAndInTheOverride) {
    const std::vector<BrowserEntry> entries{entry(1, "com.one"), entry(2, "com.off", false),
                                            entry(3, "com.gone", true, false), entry(4, "com.four")};
    setList(Keys::browsers, entries);
    setList(Keys::emailClients, entries);
    setList(Keys::phoneClients, entries);
    // The stored installed set never narrows launch targets.
    ASSERT_TRUE(defaults().set(Keys::installedBundleIds, std::vector<std::string>{"com.one"}));

    const std::vector<std::string> stored{"com.one", "com.four"};
    auto c = load();
    EXPECT_EQ(bundles(c.browsers()), stored);
    EXPECT_EQ(bundles(c.emailClients()), stored);
    EXPECT_EQ(bundles(c.phoneClients()), stored);

    c = load(std::set<std::string>{"com.four", "com.off", "com.gone"});
    EXPECT_EQ(bundles(c.browsers()), std::vector<std::string>{"com.four"});
    EXPECT_EQ(bundles(c.phoneClients()), std::vector<std::string>{"com.four"});

    c = load(std::set<std::string>{});
    EXPECT_TRUE(c.browsers().empty());
    EXPECT_TRUE(c.emailClients().empty());
    EXPECT_TRUE(c.phoneClients().empty());
}

TEST_F(SnapshotLoaderTest, OnlyEnabledGlobalRewriteRulesRemain) {
    setList(Keys::globalRewriteRules,
            std::vector<URLRewriteRule>{rewrite(1, RewriteScopeGlobal{}), rewrite(2, RewriteScopeBrowser{"com.b"}),
                                        rewrite(3, RewriteScopeRule{uuid(9)}), rewrite(4, RewriteScopeGlobal{}, false),
                                        rewrite(5, RewriteScopeGlobal{})});
    EXPECT_EQ(names(load().globalRewriteRules()), (std::vector<std::string>{"rewrite 1", "rewrite 5"}));
}

TEST_F(SnapshotLoaderTest, ACorruptSuiteFileLoadsAsDefaults) {
    std::ofstream(dir.path() / "group.org.pivra.shared.plist") << "<?xml version=\"1.0\"?><plist><dict><key>rules";
    const auto c = load();
    EXPECT_TRUE(c.rules().empty());
    EXPECT_TRUE(c.isEnabled());
    // Storing the new machine identifier kept the unreadable file beside.
    EXPECT_TRUE(fs::exists(dir.path() / "group.org.pivra.shared.plist.corrupt.1"));
    EXPECT_EQ(load().currentMachineIdentifier(), c.currentMachineIdentifier());
}

}  // namespace
}  // namespace pivra
