#pragma once
// Views into the compiled-pattern cache, for tests.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pivra::regex_internal {

// User patterns compiled since the process started (successful or not).
std::uint64_t compilationCount() noexcept;
// Whether a compiled form of `pattern` is in the cache now.
bool isCached(std::string_view pattern);
// Number of compiled patterns in the cache now.
std::size_t cachedPatternCount();

}  // namespace pivra::regex_internal
