#include <pivra/platform/logger.hpp>
#include <pivra/platform/process_info.hpp>
#include <pivra/platform/uuid.hpp>
#include <pivra/store/shared_routing_store.hpp>

#include "support/temp_directory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace pivra {
namespace {

namespace fs = std::filesystem;
using testing::ScopedPreferencesDirectory;

// Captures what the process logs while it lives.
class LogCapture {
public:
    LogCapture() {
        previous_ = Logger::setSink([this](const LogRecord& r) { records.push_back(r); });
    }
    ~LogCapture() { Logger::setSink(previous_); }
    std::vector<LogRecord> records;

private:
    Logger::Sink previous_;
};

class SharedRoutingStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ProcessInfo::setMainBundleIdentifier(std::nullopt); }
    void TearDown() override {
        ProcessInfo::setMainBundleIdentifier(std::nullopt);
        ProcessInfo::setHostNameOverride(std::nullopt);
    }
    ScopedPreferencesDirectory dir;
};

TEST_F(SharedRoutingStoreTest, KeysAreTheStoredNames) {
    using K = SharedRoutingStore::Keys;
    const std::array<std::string_view, 25> keys{
        K::browsers, K::emailClients, K::phoneClients, K::rules, K::globalRewriteRules,
        K::utmStripList, K::activationMode, K::defaultSelection, K::globalUTMStripping, K::isEnabled,
        K::learnedDomainPreferences, K::recentURLs, K::recentURLTimestamps, K::linkHistoryPrivacyVersion,
        K::verticalThreshold, K::soundEffects, K::shortlinkResolutionEnabled, K::shortlinkResolutionHosts,
        K::shortlinkResolutionMode, K::lastUsedBrowserId, K::lastUsedEmailId, K::lastUsedPhoneId,
        K::installedBundleIds, K::localMachineIdentifier, K::localMachineName};
    const std::array<std::string_view, 25> expected{
        "browsers", "emailClients", "phoneClients", "rules", "globalRewriteRules", "utmStripList",
        "activationMode", "defaultSelection", "globalUTMStripping", "isEnabled", "learnedDomainPreferences",
        "recentURLs", "recentURLTimestamps", "linkHistoryPrivacyVersion", "verticalThreshold", "soundEffects",
        "shortlinkResolutionEnabled", "shortlinkResolutionHosts", "shortlinkResolutionMode", "lastUsedBrowserId",
        "lastUsedEmailId", "lastUsedPhoneId", "installedBundleIds", "localMachineIdentifier", "localMachineName"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(SharedRoutingStore::suiteName, "group.org.pivra.shared");
}

TEST_F(SharedRoutingStoreTest, OpensTheAppGroupSuite) {
    LogCapture log;
    SharedRoutingStore store(SharedRoutingStore::suiteName, true);
    EXPECT_TRUE(store.isUsingAppGroup());
    EXPECT_EQ(store.defaults()->domainName(), "group.org.pivra.shared");
    EXPECT_EQ(store.defaults()->filePath(), dir.path() / "group.org.pivra.shared.plist");

    // Another name the platform accepts serves too, but is not the App Group, and says nothing.
    SharedRoutingStore other("group.org.example.other", true);
    EXPECT_FALSE(other.isUsingAppGroup());
    EXPECT_EQ(other.defaults()->domainName(), "group.org.example.other");
    EXPECT_TRUE(log.records.empty());
}

TEST_F(SharedRoutingStoreTest, FallsBackToStandardPreferencesWhenAllowed) {
    for (std::string_view name : {"", "..", "group/with/slash"}) {
        SCOPED_TRACE(name);
        LogCapture log;
        SharedRoutingStore store(name, false);
        EXPECT_FALSE(store.isUsingAppGroup());
        ASSERT_EQ(log.records.size(), 1u);
        EXPECT_EQ(log.records[0].level, LogLevel::error);
        EXPECT_EQ(log.records[0].subsystem, "");
        EXPECT_EQ(log.records[0].category, "");
        EXPECT_EQ(log.records[0].message(false),
                  "SharedRoutingStore: App Group unavailable, falling back to .standard (test-only)");
        // A process without a bundle identifier keeps its standard preferences in memory.
        EXPECT_FALSE(store.defaults()->domainName());
    }
}

TEST_F(SharedRoutingStoreTest, RemoveAllWithoutADomainNameDoesNothing) {
    SharedRoutingStore store("", false);
    store.defaults()->set("kept", true);
    store.removeAll();
    EXPECT_EQ(store.defaults()->boolean("kept"), true);
}

TEST_F(SharedRoutingStoreTest, RemoveAllAfterTheFallbackRemovesTheProcessDomain) {
    ProcessInfo::setMainBundleIdentifier("org.pivra.tool");
    SharedRoutingStore store("", false);
    EXPECT_EQ(store.defaults()->domainName(), "org.pivra.tool");
    SharedRoutingStore shared(SharedRoutingStore::suiteName, false);
    ASSERT_TRUE(store.defaults()->set("k", true));
    ASSERT_TRUE(shared.defaults()->set("k", true));
    store.removeAll();
    EXPECT_FALSE(fs::exists(dir.path() / "org.pivra.tool.plist"));
    EXPECT_FALSE(store.defaults()->boolean("k"));
    EXPECT_EQ(shared.defaults()->boolean("k"), true);
}

TEST_F(SharedRoutingStoreTest, RemoveAllRemovesTheSuite) {
    SharedRoutingStore store(SharedRoutingStore::suiteName, true);
    store.localMachineIdentifier();
    ASSERT_TRUE(fs::exists(dir.path() / "group.org.pivra.shared.plist"));
    store.removeAll();
    EXPECT_FALSE(fs::exists(dir.path() / "group.org.pivra.shared.plist"));
    EXPECT_TRUE(store.defaults()->dictionaryRepresentation().empty());
}

using SharedRoutingStoreDeathTest = SharedRoutingStoreTest;

TEST_F(SharedRoutingStoreDeathTest, StopsWhenTheRequiredAppGroupIsMissing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message names the App Group whatever name was asked for.
    for (std::string_view name : {"", "a/b"}) {
        EXPECT_DEATH(SharedRoutingStore(name, true),
                     "SharedRoutingStore: App Group 'group\\.org\\.pivra\\.shared' unavailable \xE2\x80\x94 check entitlements");
    }
}

TEST_F(SharedRoutingStoreTest, MachineIdentifierIsCreatedOnceAndShared) {
    SharedRoutingStore store(SharedRoutingStore::suiteName, true);
    const std::string first = store.localMachineIdentifier();
    ASSERT_EQ(first.size(), 36u);
    ASSERT_TRUE(UUID::fromString(first));
    EXPECT_EQ(UUID::fromString(first)->uuidString(), first);  // upper-case canonical text
    EXPECT_EQ(store.defaults()->string("localMachineIdentifier"), first);
    EXPECT_EQ(store.localMachineIdentifier(), first);
    // Another store on the same suite (as another process would) reads the same text.
    SharedRoutingStore again(SharedRoutingStore::suiteName, true);
    EXPECT_EQ(again.localMachineIdentifier(), first);
}

TEST_F(SharedRoutingStoreTest, StoredMachineIdentifierIsUsedWhenItIsNonEmptyText) {
    struct Case {
        const char* what;
        PropertyList stored;
        bool replaced;
    };
    const Case cases[] = {
        {"a name, not a UUID", PropertyList(" Kitchen iMac "), false},
        {"lower-case UUID", PropertyList("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), false},
        {"empty text", PropertyList(""), true},
        {"not a text", PropertyList(std::int64_t{7}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SharedRoutingStore store(SharedRoutingStore::suiteName, true);
        ASSERT_TRUE(store.defaults()->set("localMachineIdentifier", c.stored));
        const std::string id = store.localMachineIdentifier();
        if (c.replaced) {
            EXPECT_TRUE(UUID::fromString(id));
            EXPECT_EQ(store.defaults()->string("localMachineIdentifier"), id);
        } else {
            EXPECT_EQ(id, *c.stored.string());
        }
    }
}

TEST_F(SharedRoutingStoreTest, MachineNameIsTheTrimmedHostNameAndIsStoredOnEveryRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"studio.local", "studio.local"},
        {"  studio\n", "studio"},
        {"", "This Mac"},
        {" \t\r\n", "This Mac"},
    };
    SharedRoutingStore store(SharedRoutingStore::suiteName, true);
    for (const auto& [host, expected] : cases) {
        SCOPED_TRACE(host);
        ProcessInfo::setHostNameOverride(host);
        store.defaults()->set("localMachineName", "stale");
        EXPECT_EQ(store.localMachineName(), expected);
        EXPECT_EQ(store.defaults()->string("localMachineName"), expected);
    }
    ProcessInfo::setHostNameOverride(std::nullopt);
    EXPECT_FALSE(store.localMachineName().empty());
}

}  // namespace
}  // namespace pivra
