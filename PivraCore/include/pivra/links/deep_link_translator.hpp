#pragma once
// Turns web links of the Discord chat service into "discord" deep links when they are about
// to be opened by one of the Discord desktop clients, so that the client shows the channel,
// message or invite itself instead of passing the link to a browser.

#include <pivra/platform/url.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pivra {

struct DeepLinkTranslator {
    // Bundle identifiers of the desktop client's release channels, compared exactly.
    static const std::set<std::string>& discordAppBundleIds();
    // Hosts of the service's web application, lower-case.
    static const std::set<std::string>& discordWebHosts();
    // Hosts of the service's invite links, lower-case.
    static const std::set<std::string>& discordInviteHosts();

    // The deep link when the target is a desktop client and the link is one of the
    // service's http(s) links; otherwise the link unchanged.
    static URL translate(const URL& url, std::string_view targetBundleId);
    // Whether translate gives something other than the link itself.
    static bool translates(const URL& url, std::string_view targetBundleId);
    // The deep link for a web or invite link of the service, whatever its scheme; none for
    // other hosts, invite links without a code, and links that do not take apart.
    static std::optional<URL> discordDeepLink(const URL& url);
};

}  // namespace pivra
