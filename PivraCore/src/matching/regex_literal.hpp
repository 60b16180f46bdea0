#pragma once
// What the text of a pattern alone says about its matches, so that a search that cannot
// succeed is answered without the engine: compiling a pattern, and converting each link to
// UTF-16 for it, cost far more than looking for a few plain characters in the link.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pivra::regex_internal {

struct PatternLiterals {
    // Only the first characters of a long required run are kept: a part of a required text
    // is required as well.
    static constexpr std::size_t maximumTextLength = 32;

    // Plain text that every match contains, lower-cased; empty when the pattern needs none.
    std::array<char, maximumTextLength> required{};
    std::size_t requiredLength = 0;
    // Capture groups of the pattern, as the engine counts them.
    std::int32_t groupCount = 0;

    std::string_view requiredText() const noexcept { return {required.data(), requiredLength}; }
};

// The literals of `pattern` when all of it is written in a plain subset of the engine's
// syntax that is certain to compile case-insensitively (literals, ".", anchors, simple
// classes and escapes, plain and non-capturing groups, alternation, bounded quantifiers);
// none for anything else, which is then left to the engine. Allocates nothing.
std::optional<PatternLiterals> readPatternLiterals(std::string_view pattern) noexcept;

// True when no match of the pattern read as `literals` can exist in `input`: the input is
// pure ASCII (where case-insensitive matching of ASCII letters is plain ASCII folding) and
// does not contain the required text. Allocates nothing.
bool cannotMatch(const PatternLiterals& literals, std::string_view input) noexcept;

}  // namespace pivra::regex_internal
