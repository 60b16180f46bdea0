// The share extension. The shared items come from the command line:
//
//   PivraShareExtension [--item] [--url TEXT] [--text TEXT] ...
//
// Each --url adds to the current item an attachment of the URL type that loads TEXT, each
// --text a plain-text attachment that loads TEXT; --item starts a new item (the first
// attachment starts one when none was started). Without arguments nothing is shared. The
// process runs the share on its main queue and exits once the request is complete.
#include "ShareViewController.hpp"

#include <pivra/model/link_request.hpp>
#include <pivra/platform/process_info.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace pivra;

namespace {

constexpr int usageExitStatus = 2;

std::optional<std::vector<extension::ExtensionItem>> sharedItems(int argc, char** argv) {
    std::vector<extension::ExtensionItem> items;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--item") {
            items.emplace_back();
            continue;
        }
        std::string_view type;
        if (option == "--url") {
            type = extension::urlTypeIdentifier;
        } else if (option == "--text") {
            type = extension::plainTextTypeIdentifier;
        } else {
            std::fprintf(stderr, "PivraShareExtension: unknown argument: %s\n", argv[i]);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "PivraShareExtension: %s needs a value\n", argv[i]);
            return std::nullopt;
        }
        if (items.empty()) items.emplace_back();
        // Shared URLs arrive as their text, which the controller reads as a URL.
        items.back().attachments.emplace_back(std::string(type), std::string(argv[++i]));
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    ProcessInfo::setMainBundleIdentifier(std::string(PivraBundleIDs::shareExtension));
    auto items = sharedItems(argc, argv);
    if (!items) {
        std::fprintf(stderr, "usage: PivraShareExtension [--item] [--url TEXT] [--text TEXT] ...\n");
        return usageExitStatus;
    }

    auto& mainQueue = extension::MainQueue::shared();
    const auto context = std::make_shared<extension::ExtensionContext>(std::move(*items));
    context->onComplete([&mainQueue] { mainQueue.stop(); });
    const auto controller = std::make_shared<ShareViewController>(context);
    mainQueue.post([controller] {
        controller->loadView();
        controller->viewDidLoad();
    });
    mainQueue.run();
    return 0;
}
