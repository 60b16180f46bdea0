#include "NativeMessageHost.hpp"

namespace pivra::native_host {

std::vector<extension::ExtensionItem> inputItems(const native_messaging::Frame& frame) {
    if (frame.status != native_messaging::Frame::Status::message) return {};
    // Only what the handler reads is kept, so that a frame full of other keys, deep
    // nesting or long arrays costs no memory for them.
    static const json::Selection read{{
        {std::string(extension::messageKey), json::Selection{{{"action", {}}, {"url", {}}}}},
        {std::string(extension::profileKey), {}},
    }};
    auto parsed = json::parseSelected(frame.payload, read);
    if (!parsed || !parsed->is_object()) return {};
    extension::ExtensionItem item;
    item.userInfo = std::move(*parsed);
    return {std::move(item)};
}

std::string replyText(const std::vector<extension::ExtensionItem>& returned) {
    static const std::string invalid = *json::serialize(json::Value{{"ok", false}, {"error", "Invalid message"}});
    if (returned.empty() || !returned.front().userInfo) return invalid;
    const json::Object* info = returned.front().userInfo->if_object();
    const json::Value* reply = info ? info->if_contains(extension::messageKey) : nullptr;
    if (!reply) return invalid;
    auto text = json::serialize(*reply);
    // Browsers drop replies above the frame limit; echoing a huge action text back is the
    // only way to get there, and it is answered as the invalid message it is.
    if (!text || text->size() > native_messaging::maximumMessageSize) return invalid;
    return std::move(*text);
}

std::string answer(const SafariWebExtensionHandler& handler, const native_messaging::Frame& frame,
                   extension::ExtensionContext::Opener opener) {
    auto context = std::make_shared<extension::ExtensionContext>(inputItems(frame), std::move(opener));
    handler.beginRequest(context);
    return replyText(context->waitUntilComplete());
}

bool serve(int inFd, int outFd) {
    const SafariWebExtensionHandler handler;
    native_messaging::FileDescriptorSource input(inFd);
    for (;;) {
        const auto frame = native_messaging::readFrame(input);
        if (frame.status == native_messaging::Frame::Status::end) return true;
        if (!native_messaging::writeFrame(outFd, answer(handler, frame))) return false;
    }
}

}  // namespace pivra::native_host
