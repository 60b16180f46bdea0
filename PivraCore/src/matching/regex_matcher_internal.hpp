#pragma once
// Views into the compiled-pattern cache and the work budget, for tests and fuzzing.

#include <chrono>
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
// Replaces the work budget of each call: the engine's step limit per search and the
// wall-clock limit per call. Fuzzing uses a small budget to keep its pace.
void setWorkBudget(std::int32_t steps, std::chrono::milliseconds deadline) noexcept;

}  // namespace pivra::regex_internal
