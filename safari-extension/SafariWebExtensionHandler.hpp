#pragma once
// The native side of the browser extension: each request asks to route a link, to preview
// the routing decision for a link, or to register the browser profile it runs in. Every
// request is answered exactly once through its extension context.

#include <pivra/platform/extension_runtime.hpp>
#include <pivra/platform/json.hpp>
#include <pivra/platform/uuid.hpp>

#include <memory>
#include <string>

namespace pivra {

class SafariWebExtensionHandler {
public:
    using Context = std::shared_ptr<extension::ExtensionContext>;

    // Registers the profile, dispatches on the action and replies through the context;
    // a "route" request is answered later, when the open request completes.
    void beginRequest(const Context& context) const;

    // Key of the profile registry in the shared suite.
    static constexpr std::string_view registryKey = "safariProfileRegistry";

private:
    static void reply(const Context& context, json::Value map);
    static void replyError(const Context& context, const std::string& message);
    static void handleRoute(const json::Value& message, const Context& context);
    static void handlePreview(const json::Value& message, const Context& context);
    static void registerSafariProfile(const UUID& profile);
};

}  // namespace pivra
