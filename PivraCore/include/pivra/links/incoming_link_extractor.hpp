#pragma once
// Turns a URL handed over by the desktop into the link to route: web, mail and phone links
// pass through, a local web page file is itself the link, and the link stored in a link file
// (location property list or internet shortcut, told apart by the file-name extension) is
// read out of it.

#include <pivra/platform/url.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace pivra {

struct IncomingLinkExtractor {
    // Bytes of a link file and of property-list data; user-perceived characters of a
    // decoded internet-shortcut text.
    static constexpr std::size_t linkFileLimit = 65536;

    // The link to route, or none when there is nothing to route.
    static std::optional<URL> normalize(const URL& url);

    // Readers of the two kinds of link file named by a file URL.
    static std::optional<URL> urlFromLocationPropertyList(const URL& fileURL);
    static std::optional<URL> urlFromInternetShortcut(const URL& fileURL);

    // The same readers over the file's bytes.
    static std::optional<URL> urlFromLocationPropertyListData(std::string_view bytes);
    static std::optional<URL> urlFromInternetShortcutData(std::string_view bytes);
};

}  // namespace pivra
