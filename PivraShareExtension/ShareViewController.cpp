#include "ShareViewController.hpp"

#include <pivra/model/link_request.hpp>
#include <pivra/platform/link_detector.hpp>
#include <pivra/routing/command.hpp>

#include <string>

namespace pivra {
namespace {

using extension::ItemProvider;
using extension::LoadedValue;
using extension::MainQueue;

// A loaded URL is taken as it is; a text is read as a URL.
std::optional<URL> urlFromURLItem(const std::optional<LoadedValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* url = std::get_if<URL>(&*value)) return *url;
    if (const auto* text = std::get_if<std::string>(&*value)) return URL::make(*text);
    return std::nullopt;
}

// The first link the detector finds in a loaded text.
std::optional<URL> urlFromTextItem(const std::optional<LoadedValue>& value) {
    if (!value) return std::nullopt;
    const auto* text = std::get_if<std::string>(&*value);
    if (!text) return std::nullopt;
    auto match = LinkDetector::firstMatch(*text);
    if (!match) return std::nullopt;
    return std::move(match->url);
}

const ItemProvider* firstConforming(const std::vector<const ItemProvider*>& attachments,
                                    std::string_view type) {
    for (const auto* provider : attachments) {
        if (provider->hasItemConformingToTypeIdentifier(type)) return provider;
    }
    return nullptr;
}

}  // namespace

void ShareViewController::loadView() { view_ = ShareView{}; }

void ShareViewController::viewDidLoad() {
    const auto context = extensionContext_.lock();
    // The runtime hands over extension items only, so the one way to have nothing to
    // process is a missing context.
    if (!context) {
        completeRequest();
        return;
    }
    std::weak_ptr<ShareViewController> weakSelf = weak_from_this();
    processInputItems(context->inputItems(), [weakSelf](std::optional<URL> url) {
        // The handling runs as its own step on the main thread.
        MainQueue::shared().post([weakSelf, url = std::move(url)] {
            const auto self = weakSelf.lock();
            if (!self) return;
            if (url) {
                self->openRoute(*url);
            } else {
                self->completeRequest();
            }
        });
    });
}

void ShareViewController::processInputItems(const std::vector<extension::ExtensionItem>& items,
                                            std::function<void(std::optional<URL>)> completion) {
    std::vector<const ItemProvider*> attachments;
    for (const auto& item : items) {
        for (const auto& provider : item.attachments) attachments.push_back(&provider);
    }

    // Loading happens off the main thread; its result goes back to the main queue.
    auto deliver = [completion](std::optional<URL> url) {
        MainQueue::shared().post([completion, url = std::move(url)] { completion(url); });
    };

    // An attachment of the URL type anywhere wins over any text, even an earlier one; once
    // one is chosen no other is tried.
    if (const auto* provider = firstConforming(attachments, extension::urlTypeIdentifier)) {
        provider->loadItem(extension::urlTypeIdentifier, [deliver](std::optional<LoadedValue> value) {
            deliver(urlFromURLItem(value));
        });
        return;
    }
    if (const auto* provider = firstConforming(attachments, extension::plainTextTypeIdentifier)) {
        provider->loadItem(extension::plainTextTypeIdentifier, [deliver](std::optional<LoadedValue> value) {
            deliver(urlFromTextItem(value));
        });
        return;
    }
    completion(std::nullopt);
}

void ShareViewController::openRoute(const URL& url) {
    const auto command = PivraCommand::buildRoute(url, SourceAppSentinel::shareExtension, std::nullopt,
                                                  false, false, std::nullopt);
    if (!command) {
        completeRequest();
        return;
    }
    const auto context = extensionContext_.lock();
    if (!context) return;
    std::weak_ptr<ShareViewController> weakSelf = weak_from_this();
    // Whatever the opener reports, the share is over.
    context->openURL(*command, [weakSelf](bool) {
        MainQueue::shared().post([weakSelf] {
            if (const auto self = weakSelf.lock()) self->completeRequest();
        });
    });
}

void ShareViewController::completeRequest() {
    MainQueue::shared().post([self = shared_from_this()] {
        if (const auto context = self->extensionContext_.lock()) context->completeRequest();
    });
}

}  // namespace pivra
