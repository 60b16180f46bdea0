#pragma once
// Command URLs of the scheme "pivra": how the extensions hand a link to the main
// application, and how the application reads them back.
//
// A route command is written as
//   pivra://route?url=<target>[&source=<s>][&browser=<b>][&pick=1][&private=1][&container=<c>]
// with each name and value encoded as a query item, and every "+" of the target written
// "%2B" first (so it reads back as "%2B"; a phone link turns it back into "+").

#include <pivra/model/link_request.hpp>
#include <pivra/platform/url.hpp>

#include <optional>
#include <string_view>
#include <variant>

namespace pivra {

struct PivraCommandRoute {
    IncomingLinkRequest request;
};

struct PivraCommandOpenSettings {};

// Either route a link or show the settings.
struct PivraCommand : std::variant<PivraCommandRoute, PivraCommandOpenSettings> {
    using Route = PivraCommandRoute;
    using OpenSettings = PivraCommandOpenSettings;
    using variant::variant;

    // The route command for a target; none only when the components form no URL. The
    // target's scheme is not checked here (the reader refuses what it cannot route).
    // A source or browser text is written when given, even empty; a container only when
    // not empty; pick and private only when true.
    static std::optional<URL> buildRoute(const URL& target, std::optional<std::string_view> source,
                                         std::optional<std::string_view> browser, bool pick,
                                         bool privateWindow, std::optional<std::string_view> container);

    // Reads a command URL; none when it is no acceptable command (wrong scheme or host, no
    // usable "url" item, a target that does not parse or is not an http, https, mailto or
    // tel link). Unusable source, browser, pick, private or container items fall back
    // instead of refusing. Only the first item of each name counts.
    static std::optional<PivraCommand> parse(const URL& url);
};

}  // namespace pivra
