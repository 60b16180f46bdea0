#pragma once
// The share extension's controller: finds one link among the shared items and hands it to
// the main application as a "pivra" route command, then completes the request. It shows
// nothing and never routes or checks the link itself.

#include <pivra/platform/extension_runtime.hpp>
#include <pivra/platform/url.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pivra {

// The empty view the controller shows: no size, no content.
struct ShareView {
    double x = 0, y = 0, width = 0, height = 0;
};

class ShareViewController : public std::enable_shared_from_this<ShareViewController> {
public:
    // The context is the runtime's: the controller never keeps it alive.
    explicit ShareViewController(std::weak_ptr<extension::ExtensionContext> context)
        : extensionContext_(std::move(context)) {}

    void loadView();
    void viewDidLoad();

    // Finds the one attachment to load and gives its link, or none, to the completion on
    // the main queue (or at once when there is nothing to load).
    void processInputItems(const std::vector<extension::ExtensionItem>& items,
                           std::function<void(std::optional<URL>)> completion);
    void openRoute(const URL& url);
    void completeRequest();

    const std::optional<ShareView>& view() const noexcept { return view_; }

private:
    std::weak_ptr<extension::ExtensionContext> extensionContext_;
    std::optional<ShareView> view_;
};

}  // namespace pivra
