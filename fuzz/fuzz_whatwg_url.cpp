// Any byte string: parsing never crashes, the href is printable ASCII whose
// components tile it in order, and parsing the href again gives the same href
// (serialising is stable). Host-to-ASCII results convert to themselves.
#include <pivra/platform/whatwg_url.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkShape(const pivra::WhatwgURL& url) {
    const std::string_view href = url.href();
    for (char c : href) check(c >= 0x20 && c < 0x7f);
    check(href.substr(0, url.protocol().size()) == url.protocol());
    check(url.protocol() == std::string(url.scheme()) + ":");
    // The components appear in href in their order, each after the one before.
    const std::string_view parts[] = {url.username(), url.password(), url.hostname(), url.port(),
                                      url.pathname(), url.search(),   url.hash()};
    const char* cursor = href.data() + url.protocol().size();
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        check(part.data() >= cursor && part.data() + part.size() <= href.data() + href.size());
        cursor = part.data() + part.size();
    }
    if (!url.hash().empty()) check(href.substr(href.size() - url.hash().size()) == url.hash());
    if (url.hasHost()) check(href.substr(url.protocol().size(), 2) == "//");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto url = pivra::WhatwgURL::parse(input)) {
        checkShape(*url);
        const auto again = pivra::WhatwgURL::parse(url->href());
        check(again.has_value());
        check(again->href() == url->href());
        check(again->hostname() == url->hostname() && again->pathname() == url->pathname());
    }

    if (const auto ascii = pivra::WhatwgURL::domainToASCII(input)) {
        check(!ascii->empty());
        check(pivra::WhatwgURL::domainToASCII(*ascii) == ascii);
    }
    return 0;
}
