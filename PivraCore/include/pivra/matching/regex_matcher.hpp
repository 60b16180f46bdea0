#pragma once
// The one place where user-written regular expressions are evaluated: the "regex" match
// type of rules and the regular-expression rewrite rules.
//
// Patterns are compiled case-insensitively and kept in a process-wide cache of at most
// 256 compiled patterns (only successful compilations are kept). Searches are unanchored
// and cover the whole text. Nothing here throws: every failure is a plain result.
//
// Bounds, so that neither a long link nor a pathological pattern can stall routing:
// - a text of more than 32,768 user-perceived characters is not searched at all;
// - one call gets a fixed budget of matching work; a search that exhausts it counts as
//   no match, and a replacement that exhausts it leaves the text unchanged;
// - a replacement whose result would grow beyond a few million characters leaves the text
//   unchanged.

#include <cstddef>
#include <string>
#include <string_view>

namespace pivra {

struct RegexMatcher {
    // Longest text searched, in user-perceived characters (grapheme clusters).
    static constexpr std::size_t maximumInputLength = 32768;
    // Most compiled patterns kept at once.
    static constexpr std::size_t cacheCountLimit = 256;

    // True when `pattern` occurs anywhere in `input`, ignoring case. False for an input over
    // the bound, a pattern that does not compile (logged as "Invalid regex: %s" every time),
    // or a search over its work budget.
    static bool matches(std::string_view input, std::string_view pattern);

    // True when `pattern` compiles (a compiled pattern is cached). Logs nothing; the pattern
    // length is not bounded.
    static bool isValid(std::string_view pattern);

    // `input` with every match of `pattern` replaced through the template `replacement`.
    //
    // Template rules:
    // - "$" followed by ASCII digits inserts a capture group ("$0" the whole match). The
    //   reference takes at most as many digits as the decimal form of the pattern's group
    //   count has (one digit for fewer than ten groups); further digits are ordinary text,
    //   so with two groups "$12" is group 1 followed by "2". A group that took no part in
    //   the match inserts nothing.
    // - "$" not followed by an ASCII digit is an ordinary "$".
    // - A backslash makes the next character ordinary ("\$1" is the text "$1", "\\" one
    //   backslash). A backslash at the very end of the template stays as it is.
    // - Every other character is copied as it is; there are no named references.
    //
    // Before replacing anything the template is checked against the pattern: any "$"
    // followed by a run of digits whose whole value (read as a signed 64-bit number) is
    // greater than the pattern's group count refuses the template. The check ignores
    // backslashes and logs "Invalid backreference $%ld in template (max %ld groups)" once.
    //
    // The input comes back unchanged when it is over the bound, the pattern does not compile
    // (silently), the template is refused, there is no match, or the work budget or the
    // result size bound is exceeded.
    static std::string replaceMatches(std::string_view input, std::string_view pattern,
                                      std::string_view replacement);
};

}  // namespace pivra
