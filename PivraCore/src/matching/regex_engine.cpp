#include "matching/regex_engine.hpp"

#include "platform/shared_library.hpp"

#include <unicode/uvernum.h>

#include <cstdint>
#include <iterator>

namespace pivra::regex_internal {

namespace {

// ICU's entry points carry its version in their names ("uregex_open_72"), as its headers
// spell them: the names are taken from the headers compiled against.
#define PIVRA_TEXT_OF(name) #name
#define PIVRA_SYMBOL_NAME(name) PIVRA_TEXT_OF(name)

struct Engine {
    decltype(&uregex_open) open = nullptr;
    decltype(&uregex_clone) clone = nullptr;
    decltype(&uregex_close) close = nullptr;
    decltype(&uregex_setText) setText = nullptr;
    decltype(&uregex_setTimeLimit) setTimeLimit = nullptr;
    decltype(&uregex_setMatchCallback) setMatchCallback = nullptr;
    decltype(&uregex_findNext) findNext = nullptr;
    decltype(&uregex_groupCount) groupCount = nullptr;
    decltype(&uregex_start) start = nullptr;
    decltype(&uregex_end) end = nullptr;
};

// The engine, or null when its library cannot be opened. Opened once and never closed.
const Engine* engine() {
    static const Engine* const loaded = []() -> const Engine* {
        void* library = shared_library::open("libicui18n.so." PIVRA_SYMBOL_NAME(U_ICU_VERSION_MAJOR_NUM));
        if (library == nullptr) return nullptr;
        Engine e;
        using shared_library::bind;
        const bool bound = bind(library, PIVRA_SYMBOL_NAME(uregex_open), e.open) &&
                           bind(library, PIVRA_SYMBOL_NAME(uregex_clone), e.clone) &&
                           bind(library, PIVRA_SYMBOL_NAME(uregex_close), e.close) &&
                           bind(library, PIVRA_SYMBOL_NAME(uregex_setText), e.setText) &&
                           bind(library, PIVRA_SYMBOL_NAME(uregex_setTimeLimit), e.setTimeLimit) &&
                           bind(library, PIVRA_SYMBOL_NAME(uregex_setMatchCallback), e.setMatchCallback) &&
                           bind(library, PIVRA_SYMBOL_NAME(uregex_findNext), e.findNext) &&
                           bind(library, PIVRA_SYMBOL_NAME(uregex_groupCount), e.groupCount) &&
                           bind(library, PIVRA_SYMBOL_NAME(uregex_start), e.start) &&
                           bind(library, PIVRA_SYMBOL_NAME(uregex_end), e.end);
        if (!bound) return nullptr;
        // The engine builds the tables every pattern shares on its first compile and search,
        // under a once-only guard of its own. Doing that here, under this function's guard,
        // orders it before every other compile and search in a way a race checker can see
        // too (the engine's guard is compiled into its library, out of the checker's view).
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        static constexpr UChar pattern[] = u"a(?:)";
        static constexpr UChar text[] = u"A";
        constexpr auto length = [](const auto& literal) { return static_cast<std::int32_t>(std::size(literal) - 1); };
        if (URegularExpression* primer = e.open(pattern, length(pattern), UREGEX_CASE_INSENSITIVE, &where, &status)) {
            e.setText(primer, text, length(text), &status);
            (void)e.findNext(primer, &status);
            e.close(primer);
        }
        return new Engine(e);
    }();
    return loaded;
}

#undef PIVRA_SYMBOL_NAME
#undef PIVRA_TEXT_OF

}  // namespace

// An expression exists only once the engine has loaded, so its members need not check.

std::unique_ptr<Expression> Expression::compile(const icu::UnicodeString& pattern, std::uint32_t flags,
                                                UParseError& where, UErrorCode& status) {
    const Engine* e = engine();
    if (e == nullptr) {
        status = U_MISSING_RESOURCE_ERROR;
        return nullptr;
    }
    if (pattern.isBogus()) {
        status = U_MEMORY_ALLOCATION_ERROR;
        return nullptr;
    }
    URegularExpression* handle = e->open(pattern.getBuffer(), pattern.length(), flags, &where, &status);
    if (U_FAILURE(status)) {
        if (handle != nullptr) e->close(handle);
        return nullptr;
    }
    return std::unique_ptr<Expression>(new Expression(handle));
}

Expression::~Expression() {
    if (handle_ != nullptr) engine()->close(handle_);
}

std::unique_ptr<Expression> Expression::clone(UErrorCode& status) const {
    const Engine* e = engine();
    URegularExpression* handle = e->clone(handle_, &status);
    if (U_FAILURE(status)) {
        if (handle != nullptr) e->close(handle);
        return nullptr;
    }
    return std::unique_ptr<Expression>(new Expression(handle));
}

void Expression::reset(const icu::UnicodeString& text, UErrorCode& status) {
    engine()->setText(handle_, text.getBuffer(), text.length(), &status);
}

void Expression::setTimeLimit(std::int32_t steps, UErrorCode& status) {
    engine()->setTimeLimit(handle_, steps, &status);
}

void Expression::setMatchCallback(URegexMatchCallback* callback, const void* context, UErrorCode& status) {
    engine()->setMatchCallback(handle_, callback, context, &status);
}

bool Expression::find(UErrorCode& status) { return engine()->findNext(handle_, &status) != 0; }

std::int32_t Expression::groupCount(UErrorCode& status) const { return engine()->groupCount(handle_, &status); }

std::int32_t Expression::start(std::int32_t group, UErrorCode& status) const {
    return engine()->start(handle_, group, &status);
}

std::int32_t Expression::end(std::int32_t group, UErrorCode& status) const {
    return engine()->end(handle_, group, &status);
}

}  // namespace pivra::regex_internal
