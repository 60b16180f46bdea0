// Arbitrary bytes as shared plain text searched for its first link.
#include <pivra/platform/link_detector.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto match = pivra::LinkDetector::firstMatch(text)) {
        // The reported range lies inside the text.
        if (match->offset > text.size() || match->length > text.size() - match->offset) __builtin_trap();
    }
    return 0;
}
