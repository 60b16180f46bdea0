#include "SafariWebExtensionHandler.hpp"

#include <pivra/model/link_request.hpp>
#include <pivra/platform/native_messaging.hpp>
#include <pivra/platform/preferences.hpp>
#include <pivra/platform/text.hpp>
#include <pivra/platform/url.hpp>
#include <pivra/routing/command.hpp>
#include <pivra/routing/route_decision_preview.hpp>
#include <pivra/routing/routing_service.hpp>
#include <pivra/store/routing_snapshot_loader.hpp>
#include <pivra/store/shared_routing_store.hpp>

namespace pivra {
namespace {

// A reply frame carries its map plus a little framing; previews must leave room for it.
constexpr std::size_t replyOverhead = 64;

const json::Value* member(const json::Value& value, std::string_view key) {
    const json::Object* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// The "url" of a message, when it is a text that makes a URL.
std::optional<URL> messageURL(const json::Value& message) {
    const json::Value* url = member(message, "url");
    if (!url || !url->is_string()) return std::nullopt;
    return URL::make(json::stringView(*url));
}

bool isPreviewScheme(const URL& url) {
    const auto scheme = url.scheme();
    if (!scheme) return false;
    const std::string lowered = text::lowercased(*scheme);
    return lowered == "http" || lowered == "https" || lowered == "mailto" || lowered == "tel";
}

}  // namespace

void SafariWebExtensionHandler::reply(const Context& context, json::Value map) {
    extension::ExtensionItem item;
    json::Object info;
    info.emplace(extension::messageKey, std::move(map));
    item.userInfo = json::Value(std::move(info));
    context->completeRequest({std::move(item)});
}

void SafariWebExtensionHandler::replyError(const Context& context, const std::string& message) {
    json::Object map;
    map.emplace("ok", false);
    map.emplace("error", message);
    reply(context, std::move(map));
}

void SafariWebExtensionHandler::beginRequest(const Context& context) const {
    const auto& items = context->inputItems();
    if (items.empty()) {
        replyError(context, "Invalid message");
        return;
    }
    const extension::ExtensionItem& item = items.front();

    if (item.userInfo) {
        if (const json::Value* profile = member(*item.userInfo, extension::profileKey); profile && profile->is_string()) {
            if (auto id = UUID::fromString(json::stringView(*profile))) registerSafariProfile(*id);
        }
    }

    const json::Value* message = item.userInfo ? member(*item.userInfo, extension::messageKey) : nullptr;
    if (!message || !message->is_object() || message->get_object().empty()) {
        replyError(context, "Invalid message");
        return;
    }
    const json::Value* action = member(*message, "action");
    if (!action || !action->is_string()) {
        replyError(context, "Invalid message");
        return;
    }
    const std::string name(json::stringView(*action));
    if (name == "route") {
        handleRoute(*message, context);
    } else if (name == "preview") {
        handlePreview(*message, context);
    } else if (name == "registerProfile") {
        reply(context, json::Value{{"ok", true}});
    } else {
        replyError(context, "Unknown action: " + name);
    }
}

void SafariWebExtensionHandler::handleRoute(const json::Value& message, const Context& context) {
    const auto url = messageURL(message);
    if (!url) {
        replyError(context, "Invalid URL");
        return;
    }
    const auto command = PivraCommand::buildRoute(*url, std::string(SourceAppSentinel::safariExtension), std::nullopt,
                                                  false, false, std::nullopt);
    if (!command) {
        replyError(context, "Failed to build route");
        return;
    }
    context->openURL(*command, [context](bool opened) {
        if (opened) {
            reply(context, json::Value{{"ok", true}});
        } else {
            replyError(context, "Failed to open URL");
        }
    });
}

void SafariWebExtensionHandler::handlePreview(const json::Value& message, const Context& context) {
    const auto url = messageURL(message);
    if (!url || !isPreviewScheme(*url)) {
        replyError(context, "Invalid URL");
        return;
    }
    const SharedRoutingStore store(SharedRoutingStore::suiteName, false);
    const auto configuration = RoutingSnapshotLoader::loadConfiguration(store, std::nullopt);
    if (!configuration) {
        replyError(context, "Cannot load config");
        return;
    }
    const IncomingLinkRequest request(*url, std::string(SourceAppSentinel::safariExtension), IngressOrigin::safariExtension,
                                      0, Date::now(), {}, std::nullopt, false, false);
    const auto preview = RouteDecisionPreview::from(RoutingService::decide(request, *configuration));

    // Encode, then read the text back, so that what is sent is exactly what a JSON reader
    // makes of the preview. A preview too large for one reply cannot be sent at all.
    const auto encoded = json::serialize(json::encode(preview));
    auto reread = encoded ? json::parse(*encoded) : std::nullopt;
    if (!reread || !reread->is_object() || encoded->size() + replyOverhead > native_messaging::maximumMessageSize) {
        replyError(context, "Failed to encode preview");
        return;
    }
    json::Object map;
    map.emplace("ok", true);
    map.emplace("preview", std::move(*reread));
    reply(context, std::move(map));
}

void SafariWebExtensionHandler::registerSafariProfile(const UUID& profile) {
    // The suite itself, without the store's fallback: a registry kept anywhere else would
    // never reach the main application.
    const auto suite = Preferences::open(SharedRoutingStore::suiteName);
    if (!suite) return;
    const std::string key = profile.uuidString();

    auto registryOf = [](const Preferences::Dictionary& domain) {
        std::map<std::string, std::string> registry;
        auto it = domain.find(registryKey);
        if (it == domain.end()) return registry;
        const auto* stored = it->second.dictionary();
        if (!stored) return registry;
        for (const auto& [id, name] : *stored) {
            if (!name.string()) return std::map<std::string, std::string>{};
            registry.emplace(id, *name.string());
        }
        return registry;
    };

    // Known profiles cost one read and no write.
    if (registryOf(suite->dictionaryRepresentation()).contains(key)) return;

    // Several hosts may register profiles at once: extend the stored map under the
    // domain's lock so that no one's entry is lost.
    suite->update([&](Preferences::Dictionary& domain) {
        auto registry = registryOf(domain);
        if (registry.contains(key)) return;
        registry.emplace(key, "Safari Profile " + std::to_string(registry.size() + 1));
        PropertyList::Dictionary stored;
        for (auto& [id, name] : registry) stored.emplace(id, PropertyList(std::move(name)));
        domain[std::string(registryKey)] = PropertyList(std::move(stored));
    });
}

}  // namespace pivra
