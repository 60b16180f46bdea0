#pragma once
// The regular-expression engine (ICU's, through its C interface), from the library that
// holds it, opened the first time a pattern is compiled: mapping that library costs a
// process more at start than everything else it links, and a search ruled out by a
// pattern's plain text never reaches the engine.

#include <unicode/parseerr.h>
#include <unicode/uregex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>

namespace pivra::regex_internal {

// One compiled pattern with the state of one search over one text. Not to be used by two
// threads at once; clones share the compiled pattern and may be used alongside it.
class Expression {
public:
    // `pattern` compiled with `flags`; none when it does not compile (`status` says why) or
    // the engine cannot be loaded.
    static std::unique_ptr<Expression> compile(const icu::UnicodeString& pattern, std::uint32_t flags,
                                               UParseError& where, UErrorCode& status);
    ~Expression();
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;

    // The same pattern, with a search state of its own.
    std::unique_ptr<Expression> clone(UErrorCode& status) const;

    // Starts searching `text` from its beginning. The text is not copied: it must outlive
    // the search.
    void reset(const icu::UnicodeString& text, UErrorCode& status);
    void setTimeLimit(std::int32_t steps, UErrorCode& status);
    void setMatchCallback(URegexMatchCallback* callback, const void* context, UErrorCode& status);

    // The next match after the previous one; false at the end of the text or on failure.
    bool find(UErrorCode& status);
    std::int32_t groupCount(UErrorCode& status) const;
    std::int32_t start(std::int32_t group, UErrorCode& status) const;
    std::int32_t end(std::int32_t group, UErrorCode& status) const;

private:
    explicit Expression(URegularExpression* handle) noexcept : handle_(handle) {}
    URegularExpression* handle_;
};

}  // namespace pivra::regex_internal
