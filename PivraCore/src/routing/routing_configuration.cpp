#include <pivra/routing/routing_configuration.hpp>

#include <algorithm>

#include <pivra/platform/text.hpp>

#include <utility>

namespace pivra {

RoutingConfiguration::RoutingConfiguration(
    std::vector<BrowserEntry> browsers, std::vector<BrowserEntry> emailClients, std::vector<BrowserEntry> phoneClients,
    std::vector<Rule> rules, std::vector<URLRewriteRule> globalRewriteRules, std::set<std::string> utmStripParameters,
    bool globalUTMStrippingEnabled, ActivationMode activationMode, DefaultSelectionBehavior defaultSelectionBehavior,
    bool isEnabled, std::map<std::string, std::string> learnedDomainPreferences, std::optional<UUID> lastUsedBrowserId,
    std::optional<UUID> lastUsedEmailClientId, std::optional<UUID> lastUsedPhoneClientId,
    bool shortlinkResolutionEnabled, const std::set<std::string>& shortlinkResolutionHosts,
    ShortlinkResolutionMode shortlinkResolutionMode, std::optional<std::string> currentMachineIdentifier)
    : browsers_(std::move(browsers)),
      emailClients_(std::move(emailClients)),
      phoneClients_(std::move(phoneClients)),
      rules_(std::move(rules)),
      globalRewriteRules_(std::move(globalRewriteRules)),
      utmStripParameters_(std::move(utmStripParameters)),
      globalUTMStrippingEnabled_(globalUTMStrippingEnabled),
      activationMode_(activationMode),
      defaultSelectionBehavior_(defaultSelectionBehavior),
      isEnabled_(isEnabled),
      learnedDomainPreferences_(std::move(learnedDomainPreferences)),
      lastUsedBrowserId_(lastUsedBrowserId),
      lastUsedEmailClientId_(lastUsedEmailClientId),
      lastUsedPhoneClientId_(lastUsedPhoneClientId),
      shortlinkResolutionEnabled_(shortlinkResolutionEnabled),
      // The allow-list only ever holds canonical hosts, whatever the caller hands in, so
      // that hosts differing in case, blanks or trailing dots are one entry.
      shortlinkResolutionHosts_(ShortlinkResolver::canonicalHostAllowlist(shortlinkResolutionHosts)),
      shortlinkResolutionMode_(shortlinkResolutionMode),
      currentMachineIdentifier_(std::move(currentMachineIdentifier)) {
    preparedRules_ = std::make_shared<const RuleMatcher::PreparedRules>(rules_);
    learnedHostsAreASCII_ = std::all_of(learnedDomainPreferences_.begin(), learnedDomainPreferences_.end(),
                                        [](const auto& learned) { return text::isASCII(learned.first); });
    utmParametersAreASCII_ =
        std::all_of(utmStripParameters_.begin(), utmStripParameters_.end(), [](const auto& name) { return text::isASCII(name); });
}

}  // namespace pivra
