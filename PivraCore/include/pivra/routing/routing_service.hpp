#pragma once
// The routing decision: what happens to one incoming link under one configuration.

#include <pivra/model/browser_entry.hpp>
#include <pivra/model/link_request.hpp>
#include <pivra/model/rewrite_rule.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/platform/url.hpp>
#include <pivra/routing/route_decision.hpp>
#include <pivra/routing/routing_configuration.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

// Which configuration list a picker offers, and with it which last-used identifier applies.
enum class EntryListKind { browser = 0, email = 1, phone = 2 };

class RoutingService {
public:
    // Pure and synchronous: no I/O, no logging of its own, never throws. A link that
    // cannot be routed gets a fallback decision. Safe to call from any thread.
    static RouteDecision decide(const IncomingLinkRequest& request, const RoutingConfiguration& configuration);

    // The largest number of user-perceived characters a routable link may have.
    static constexpr std::size_t maximumURLLength = 32768;

private:
    // Building blocks of the decision; each is a pure function of its arguments.
    friend struct RoutingServiceTestAccess;

    static std::optional<URL> validatedURL(const URL& url);
    static URL stripUTMParameters(const URL& url, const std::set<std::string>& parameters);
    // The same with the configuration's names, which it knows to be pure ASCII or not.
    static URL stripConfiguredParameters(const URL& url, const RoutingConfiguration& configuration);
    static URL stripParameters(const URL& url, const std::set<std::string>& parameters, bool parametersAreASCII);
    static URL applyNormalization(const URL& url, URLNormalizationMode mode);
    static std::vector<URLRewriteRule> enabledRewriteRules(const std::vector<URLRewriteRule>& rules);
    static std::optional<BrowserEntry> resolveTargetBrowser(const Rule& rule, const std::vector<BrowserEntry>& entries);
    static std::string md5UUIDString(std::string_view text);
    static std::int64_t preselectedIndex(const std::vector<BrowserEntry>& entries, const URL& url, EntryListKind kind,
                                         const RoutingConfiguration& configuration);
    static RouteDecision routePhoneLink(const URL& url, bool forcePrivateWindow,
                                        const RoutingConfiguration& configuration);
    static RouteDecision routeEmailLink(const URL& url, bool forcePrivateWindow,
                                        const RoutingConfiguration& configuration);

    static RouteDecision routeClientLink(const URL& url, bool forcePrivateWindow,
                                         const RoutingConfiguration& configuration, EntryListKind kind);
    // The configuration's list of `kind`, shared with the pickers that offer it.
    static const EntryList& entryList(const RoutingConfiguration& configuration, EntryListKind kind);
    // The picker over the configuration's list of `kind`, which it shares.
    static RouteDecision picker(EntryListKind kind, const URL& url, const RoutingConfiguration& configuration,
                                std::optional<std::string> reason, bool bypassTransformations);
    static URL applyEntryRewrites(const std::vector<URLRewriteRule>& rules, const URL& url);
    static RouteDecision openInEntry(const BrowserEntry& entry, const URL& current, bool forcePrivateWindow,
                                     std::string_view reason, const RoutingConfiguration& configuration);
    static BrowserEntry madeUpEntry(const Rule& rule);
};

}  // namespace pivra
