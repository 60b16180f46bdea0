#pragma once
// The preferences suite that the product's processes share, and its keys.
//
// The main application writes the routing settings into the suite; the extensions read them
// through the snapshot loader. The store keeps no copy of any setting: every read goes to
// its preferences handle.

#include <pivra/platform/preferences.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pivra {

class SharedRoutingStore {
public:
    static constexpr std::string_view suiteName = "group.org.pivra.shared";

    // One constant per preference key; each value equals its name.
    struct Keys {
        Keys() = delete;
        static constexpr std::string_view browsers = "browsers";
        static constexpr std::string_view emailClients = "emailClients";
        static constexpr std::string_view phoneClients = "phoneClients";
        static constexpr std::string_view rules = "rules";
        static constexpr std::string_view globalRewriteRules = "globalRewriteRules";
        static constexpr std::string_view utmStripList = "utmStripList";
        static constexpr std::string_view activationMode = "activationMode";
        static constexpr std::string_view defaultSelection = "defaultSelection";
        static constexpr std::string_view globalUTMStripping = "globalUTMStripping";
        static constexpr std::string_view isEnabled = "isEnabled";
        static constexpr std::string_view learnedDomainPreferences = "learnedDomainPreferences";
        static constexpr std::string_view recentURLs = "recentURLs";
        static constexpr std::string_view recentURLTimestamps = "recentURLTimestamps";
        static constexpr std::string_view linkHistoryPrivacyVersion = "linkHistoryPrivacyVersion";
        static constexpr std::string_view verticalThreshold = "verticalThreshold";
        static constexpr std::string_view soundEffects = "soundEffects";
        static constexpr std::string_view shortlinkResolutionEnabled = "shortlinkResolutionEnabled";
        static constexpr std::string_view shortlinkResolutionHosts = "shortlinkResolutionHosts";
        static constexpr std::string_view shortlinkResolutionMode = "shortlinkResolutionMode";
        static constexpr std::string_view lastUsedBrowserId = "lastUsedBrowserId";
        static constexpr std::string_view lastUsedEmailId = "lastUsedEmailId";
        static constexpr std::string_view lastUsedPhoneId = "lastUsedPhoneId";
        static constexpr std::string_view installedBundleIds = "installedBundleIds";
        static constexpr std::string_view localMachineIdentifier = "localMachineIdentifier";
        static constexpr std::string_view localMachineName = "localMachineName";
    };

    // Opens the suite of that name. When it cannot be opened: with requireAppGroup the
    // process stops (the message goes to standard error and the journal); without it the
    // store logs one error and works on the process's standard preferences.
    SharedRoutingStore(std::string_view suiteName, bool requireAppGroup);

    // Stores are shared by reference (hold them in a std::shared_ptr), never copied.
    SharedRoutingStore(const SharedRoutingStore&) = delete;
    SharedRoutingStore& operator=(const SharedRoutingStore&) = delete;

    const std::shared_ptr<Preferences>& defaults() const noexcept { return defaults_; }
    // True only when the suite opened and its name is suiteName.
    bool isUsingAppGroup() const noexcept { return isUsingAppGroup_; }

    // The machine's stable identifier: the stored text when there is a non-empty one,
    // else a new UUID text, which is stored for every later reader.
    std::string localMachineIdentifier() const;
    // The trimmed host name ("This Mac" when empty); stored on every read.
    std::string localMachineName() const;
    // Removes the whole preferences domain behind the store; nothing when it has no name.
    void removeAll() const;

private:
    std::shared_ptr<Preferences> defaults_;
    std::optional<std::string> defaultsDomainName_;
    bool isUsingAppGroup_ = false;
};

}  // namespace pivra
