#pragma once
// Views into the compiled-pattern cache and the work budget, for tests and fuzzing.

#include "matching/regex_literal.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pivra::regex_internal {

struct SearchState;

// One pattern owned by a long-lived holder (a prepared rule) rather than kept in the
// shared cache: compiled on its first search and kept as long as the holder, however
// many other patterns are in use, with a matcher set aside for the next search so that a
// search allocates nothing. matches() behaves as RegexMatcher::matches with this pattern,
// an invalid pattern being reported on every search just the same. Safe to share between
// threads.
class OwnedPattern {
public:
    explicit OwnedPattern(std::string pattern);
    ~OwnedPattern();
    OwnedPattern(const OwnedPattern&) = delete;
    OwnedPattern& operator=(const OwnedPattern&) = delete;

    const std::string& pattern() const noexcept { return pattern_; }

    // `input` searched as RegexMatcher::matches searches it. `utf16` holds the input's
    // UTF-16 form: filled here when empty, so that several patterns searching one text
    // convert it once.
    bool matches(std::string_view input, std::optional<std::u16string>& utf16) const;

private:
    std::string pattern_;
    std::optional<PatternLiterals> literals_;  // a search that cannot match skips the engine
    mutable std::once_flag compileOnce_;
    mutable std::unique_ptr<SearchState> state_;  // none when the pattern does not compile
};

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
