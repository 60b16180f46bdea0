#pragma once
// The snapshot of the user's routing settings that every decision reads.
//
// Built once (normally by the snapshot loader) and then handed by value to each decision.
// Nothing in it changes after construction, so one value may be shared between threads.
// The loader, not this record, lower-cases the tracking-parameter names, orders and
// filters the lists and reduces the learned preferences; the record stores what it is
// given, with one exception: the shortlink allow-list is reduced to canonical hosts.

#include <pivra/matching/rule_matcher.hpp>
#include <pivra/model/browser_entry.hpp>
#include <pivra/model/rewrite_rule.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/model/settings.hpp>
#include <pivra/routing/route_decision.hpp>
#include <pivra/platform/uuid.hpp>
#include <pivra/shortlink/shortlink_resolver.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pivra {

class RoutingConfiguration {
public:
    RoutingConfiguration(std::vector<BrowserEntry> browsers, std::vector<BrowserEntry> emailClients,
                         std::vector<BrowserEntry> phoneClients, std::vector<Rule> rules,
                         std::vector<URLRewriteRule> globalRewriteRules, std::set<std::string> utmStripParameters,
                         bool globalUTMStrippingEnabled, ActivationMode activationMode,
                         DefaultSelectionBehavior defaultSelectionBehavior, bool isEnabled,
                         std::map<std::string, std::string> learnedDomainPreferences,
                         std::optional<UUID> lastUsedBrowserId, std::optional<UUID> lastUsedEmailClientId,
                         std::optional<UUID> lastUsedPhoneClientId, bool shortlinkResolutionEnabled,
                         const std::set<std::string>& shortlinkResolutionHosts,
                         ShortlinkResolutionMode shortlinkResolutionMode,
                         std::optional<std::string> currentMachineIdentifier);

    // Launch targets, each list in its stored order (the picker's order).
    const std::vector<BrowserEntry>& browsers() const noexcept { return browsers_.entries(); }
    const std::vector<BrowserEntry>& emailClients() const noexcept { return emailClients_.entries(); }
    const std::vector<BrowserEntry>& phoneClients() const noexcept { return phoneClients_.entries(); }
    // Routing rules in evaluation order; the first that matches wins.
    const std::vector<Rule>& rules() const noexcept { return rules_; }
    const std::vector<URLRewriteRule>& globalRewriteRules() const noexcept { return globalRewriteRules_; }
    // Compared with lower-cased query-item names, so only lower-case names take effect.
    const std::set<std::string>& utmStripParameters() const noexcept { return utmStripParameters_; }
    bool globalUTMStrippingEnabled() const noexcept { return globalUTMStrippingEnabled_; }
    ActivationMode activationMode() const noexcept { return activationMode_; }
    DefaultSelectionBehavior defaultSelectionBehavior() const noexcept { return defaultSelectionBehavior_; }
    bool isEnabled() const noexcept { return isEnabled_; }
    // Lower-cased host -> upper-case identifier text of the entry learned for it.
    const std::map<std::string, std::string>& learnedDomainPreferences() const noexcept {
        return learnedDomainPreferences_;
    }
    const std::optional<UUID>& lastUsedBrowserId() const noexcept { return lastUsedBrowserId_; }
    const std::optional<UUID>& lastUsedEmailClientId() const noexcept { return lastUsedEmailClientId_; }
    const std::optional<UUID>& lastUsedPhoneClientId() const noexcept { return lastUsedPhoneClientId_; }
    // Carried for callers that resolve short links before routing; the decision ignores them.
    bool shortlinkResolutionEnabled() const noexcept { return shortlinkResolutionEnabled_; }
    const std::set<std::string>& shortlinkResolutionHosts() const noexcept { return shortlinkResolutionHosts_; }
    ShortlinkResolutionMode shortlinkResolutionMode() const noexcept { return shortlinkResolutionMode_; }
    const std::optional<std::string>& currentMachineIdentifier() const noexcept { return currentMachineIdentifier_; }

private:
    friend class RoutingService;
    // Whether every learned host is pure ASCII; only then is a direct map lookup the same
    // as a lookup under canonical equivalence. Saves the decision a scan per link.
    bool learnedHostsAreASCII() const noexcept { return learnedHostsAreASCII_; }
    // The same for the tracking-parameter names, looked up for every query item.
    bool utmParametersAreASCII() const noexcept { return utmParametersAreASCII_; }
    // The rules prepared once with the configuration, so that no decision lower-cases a
    // pattern or compiles an expression again. Shared by copies, which hold the same
    // rules; absent only in a value that was moved from.
    const RuleMatcher::PreparedRules* preparedRules() const noexcept { return preparedRules_.get(); }

    // Shared with the pickers that offer them.
    EntryList browsers_;
    EntryList emailClients_;
    EntryList phoneClients_;
    std::vector<Rule> rules_;
    std::vector<URLRewriteRule> globalRewriteRules_;
    std::set<std::string> utmStripParameters_;
    bool globalUTMStrippingEnabled_;
    ActivationMode activationMode_;
    DefaultSelectionBehavior defaultSelectionBehavior_;
    bool isEnabled_;
    std::map<std::string, std::string> learnedDomainPreferences_;
    std::optional<UUID> lastUsedBrowserId_;
    std::optional<UUID> lastUsedEmailClientId_;
    std::optional<UUID> lastUsedPhoneClientId_;
    bool shortlinkResolutionEnabled_;
    std::set<std::string> shortlinkResolutionHosts_;
    ShortlinkResolutionMode shortlinkResolutionMode_;
    std::optional<std::string> currentMachineIdentifier_;
    bool learnedHostsAreASCII_ = true;
    bool utmParametersAreASCII_ = true;
    std::shared_ptr<const RuleMatcher::PreparedRules> preparedRules_;
};

}  // namespace pivra
