// Arbitrary bytes as curl's header dump: parsing never crashes, and a head it accepts is
// one of the dump's own blocks (its header names are unique in their exact spelling).
#include <pivra/shortlink/pinned_curl_transport.hpp>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto url = pivra::URL::make("https://sho.rt/abc");
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto response = pivra::PinnedCurlTransport::parseHeaderDump(bytes, url);
    if (response) {
        std::set<std::string> names;
        for (const auto& field : response->headerFields) {
            if (!names.insert(field.first).second) __builtin_trap();
            if (field.first.find('\n') != std::string::npos || field.second.find('\n') != std::string::npos) {
                __builtin_trap();
            }
        }
        (void)response->value("Location");
    }
    if (pivra::PinnedCurlTransport::parseHeaderDump(bytes, std::nullopt)) __builtin_trap();
    return 0;
}
