// Arbitrary bytes as the content of a link file, read both as a location property list
// and as an internet shortcut.
#include <pivra/links/incoming_link_extractor.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)pivra::IncomingLinkExtractor::urlFromLocationPropertyListData(bytes);
    (void)pivra::IncomingLinkExtractor::urlFromInternetShortcutData(bytes);
    return 0;
}
