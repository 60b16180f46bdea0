#pragma once
// A small app-extension runtime shared by the two extension executables.
//
// An extension is started with a request: input items, each holding attachments (item
// providers that can load a value of a given type) and a user-information map. The
// extension answers through its context: it may ask the desktop to open a URL and it
// completes the request once. Work that must run on the main thread is posted to the
// main queue, which runs it in order until the request is complete.

#include <pivra/platform/json.hpp>
#include <pivra/platform/url.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pivra::extension {

// Uniform type identifiers of the attachments the extensions read.
inline constexpr std::string_view urlTypeIdentifier = "public.url";
inline constexpr std::string_view plainTextTypeIdentifier = "public.plain-text";

// Keys of the user-information map of a browser native message.
inline constexpr std::string_view messageKey = "message";
inline constexpr std::string_view profileKey = "profile";

// The value an attachment loads: a URL or a text.
using LoadedValue = std::variant<URL, std::string>;

class ItemProvider {
public:
    ItemProvider(std::string typeIdentifier, LoadedValue value)
        : typeIdentifier_(std::move(typeIdentifier)), value_(std::move(value)) {}

    const std::string& typeIdentifier() const noexcept { return typeIdentifier_; }
    bool hasItemConformingToTypeIdentifier(std::string_view type) const noexcept { return type == typeIdentifier_; }

    // Loads the value on a worker thread and hands it to the completion there; no value
    // when the attachment holds no item of that type.
    void loadItem(std::string_view type, std::function<void(std::optional<LoadedValue>)> completion) const;

private:
    std::string typeIdentifier_;
    LoadedValue value_;
};

struct ExtensionItem {
    std::vector<ItemProvider> attachments;
    std::optional<json::Value> userInfo;  // an object when present
};

// The serial queue of the main thread.
class MainQueue {
public:
    // The process's main queue; it lives until the process ends.
    static MainQueue& shared();

    void post(std::function<void()> work);
    // Runs posted work in order on the calling thread until stop() is called.
    void run();
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> work_;
    bool stopped_ = false;
};

// Runs the desktop's URL opener: the command in PIVRA_URL_OPENER when set, else
// xdg-open, with the URL as its one argument and no shell in between. True when the
// opener exits with status 0.
bool openWithDesktopOpener(const std::string& url);

class ExtensionContext : public std::enable_shared_from_this<ExtensionContext> {
public:
    using Opener = std::function<bool(const std::string&)>;

    explicit ExtensionContext(std::vector<ExtensionItem> inputItems, Opener opener = openWithDesktopOpener)
        : inputItems_(std::move(inputItems)), opener_(std::move(opener)) {}

    const std::vector<ExtensionItem>& inputItems() const noexcept { return inputItems_; }

    // Asks the desktop to open the URL on a worker thread; the completion gets the result
    // there. The context is kept alive until the completion has run.
    void openURL(const URL& url, std::function<void(bool)> completion);

    // Completes the request with the items it returns. Only the first call counts.
    void completeRequest(std::vector<ExtensionItem> returningItems = {});

    bool isComplete() const;
    // Blocks until the request is complete, then gives the returned items.
    std::vector<ExtensionItem> waitUntilComplete();
    // Called once when the request completes (the share extension stops its main queue).
    void onComplete(std::function<void()> handler);

private:
    std::vector<ExtensionItem> inputItems_;
    Opener opener_;
    mutable std::mutex mutex_;
    std::condition_variable completed_;
    bool complete_ = false;
    std::vector<ExtensionItem> returned_;
    std::function<void()> onComplete_;
};

}  // namespace pivra::extension
