#pragma once
// The native-messaging host around the request handler: request frames in, one reply
// frame per request out, in order, until the input ends.
//
// A request frame is {"message": {...}, "profile": "UUID"}: "message" is what the web
// extension sent, "profile" the browser profile it runs in; both may be missing.

#include "SafariWebExtensionHandler.hpp"

#include <pivra/platform/native_messaging.hpp>

#include <string>
#include <vector>

namespace pivra::native_host {

// A frame that is JSON holding an object becomes the request's one input item, the
// object being its user information (only the keys the handler reads are kept);
// anything else gives a request without items.
std::vector<extension::ExtensionItem> inputItems(const native_messaging::Frame& frame);

// The reply frame's text for the items the request completed with.
std::string replyText(const std::vector<extension::ExtensionItem>& returned);

// Runs one request through the handler and waits for its one reply.
std::string answer(const SafariWebExtensionHandler& handler, const native_messaging::Frame& frame,
                   extension::ExtensionContext::Opener opener = extension::openWithDesktopOpener);

// Serves frames from inFd to outFd until the input ends; false when the output fails.
bool serve(int inFd, int outFd);

}  // namespace pivra::native_host
