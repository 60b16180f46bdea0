#include <pivra/matching/regex_matcher.hpp>

#include "matching/regex_engine.hpp"
#include "matching/regex_literal.hpp"
#include "matching/regex_matcher_internal.hpp"

#include <pivra/platform/logger.hpp>
#include <pivra/platform/text.hpp>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pivra {

namespace regex_internal {

// A compiled pattern with a matcher left by its last search. Making a matcher costs more
// than searching a link, so a search takes the spare one (or makes one when another thread
// holds it) and puts it back when the slot is free again. The pattern's literals are kept
// beside it, so that a cached pattern is not read again for every search.
struct SearchState {
    SearchState(std::unique_ptr<Expression> compiled, const std::optional<PatternLiterals>& read)
        : pattern(std::move(compiled)), literals(read) {}
    ~SearchState() { delete spare.load(); }
    SearchState(const SearchState&) = delete;
    SearchState& operator=(const SearchState&) = delete;

    std::unique_ptr<Expression> pattern;  // never searched with itself: searches use clones
    std::optional<PatternLiterals> literals;
    mutable std::atomic<Expression*> spare{nullptr};
};

}  // namespace regex_internal

namespace {

using regex_internal::SearchState;
using Pattern = std::shared_ptr<const SearchState>;

// --- Limits ----------------------------------------------------------------------------------

// Work allowed for one call. The step limit bounds each single search by the engine's own
// count of work (its ticks of ten thousand steps take a fraction of a millisecond each, so
// this is a few hundred milliseconds on a current machine); the wall-clock deadline bounds
// the call as a whole, including a replacement that runs many short searches. Searches of
// real links and patterns finish in microseconds.
constexpr std::int32_t defaultSearchStepLimit = 1500;
constexpr std::chrono::milliseconds defaultCallDeadline{500};
// Adjustable only through the test view (fuzzing runs with a smaller budget).
std::atomic<std::int32_t> searchStepLimit{defaultSearchStepLimit};
std::atomic<std::int64_t> callDeadlineMilliseconds{defaultCallDeadline.count()};
// A replacement whose result grows beyond this many UTF-16 units is abandoned: a template
// repeated at every position of a long link could otherwise ask for gigabytes.
constexpr std::int32_t maximumResultLength = 4 * 1024 * 1024;

struct WorkBudget {
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(callDeadlineMilliseconds.load());
    bool exhausted() const noexcept { return std::chrono::steady_clock::now() >= deadline; }
};

UBool U_CALLCONV keepMatching(const void* context, int32_t /*steps*/) {
    return !static_cast<const WorkBudget*>(context)->exhausted();
}

// --- Cache -----------------------------------------------------------------------------------

// Compiled patterns by pattern text, most recently used first. Compilation happens outside
// the lock: two threads meeting the same new pattern may both compile it, and the later
// store wins, which is harmless because both compiled forms are the same.
class PatternCache {
public:
    Pattern find(std::string_view key) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->second;
    }

    void store(std::string_view key, Pattern pattern) {
        std::lock_guard lock(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(pattern);
            entries_.splice(entries_.begin(), entries_, it->second);
            return;
        }
        entries_.emplace_front(std::string(key), std::move(pattern));
        index_.emplace(entries_.front().first, entries_.begin());
        if (entries_.size() > RegexMatcher::cacheCountLimit) {
            index_.erase(entries_.back().first);
            entries_.pop_back();
        }
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    using Entry = std::pair<std::string, Pattern>;
    std::mutex mutex_;
    std::list<Entry> entries_;
    // Keys view the texts held by `entries_`, whose nodes never move.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// Created once and never destroyed, so that a search on another thread while the process
// exits cannot meet a destroyed cache.
PatternCache& cache() {
    static auto* instance = new PatternCache;
    return *instance;
}

std::atomic<std::uint64_t> compilations{0};

const Logger& logger() {
    static const auto* instance = new Logger("com.pivra.core", "regex");
    return *instance;
}

void logError(const char* format, std::vector<LogArgument> arguments) {
    const Logger& log = logger();
    if (log.isEnabled(LogLevel::error)) log.error(format, std::move(arguments));
}

constexpr std::size_t maximumICULength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

icu::UnicodeString unicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

// A user pattern compiled case-insensitively; none when it does not compile.
std::unique_ptr<regex_internal::Expression> compile(std::string_view pattern) {
    if (pattern.size() > maximumICULength) return nullptr;
    compilations.fetch_add(1, std::memory_order_relaxed);
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    // The engine's C interface refuses an empty pattern, which matches the empty text at
    // every place; an empty group matches the same and captures nothing.
    auto compiled = regex_internal::Expression::compile(pattern.empty() ? icu::UnicodeString(u"(?:)") : unicode(pattern),
                                                        UREGEX_CASE_INSENSITIVE, where, status);
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

Pattern compileAndStore(std::string_view pattern, const std::optional<regex_internal::PatternLiterals>& literals) {
    auto compiled = compile(pattern);
    if (!compiled) return nullptr;
    Pattern shared = std::make_shared<const SearchState>(std::move(compiled), literals);
    cache().store(pattern, shared);
    return shared;
}

Pattern lookUpOrCompile(std::string_view pattern) {
    if (Pattern cached = cache().find(pattern)) return cached;
    return compileAndStore(pattern, regex_internal::readPatternLiterals(pattern));
}

// Whether the literals read from a pattern show that it cannot match `input`. Such a
// pattern always compiles, so answering without the engine changes no result and no
// report.
bool ruledOut(std::string_view input, const std::optional<regex_internal::PatternLiterals>& literals) {
    return literals && regex_internal::cannotMatch(*literals, input);
}

// The compiled form of `pattern` for a search of `input`: none when the pattern does not
// compile, or when its literals rule the search out; then `ruledOutBy` holds them and
// nothing has been compiled.
Pattern lookUpForSearch(std::string_view pattern, std::string_view input,
                        std::optional<regex_internal::PatternLiterals>& ruledOutBy) {
    if (Pattern cached = cache().find(pattern)) {
        if (!ruledOut(input, cached->literals)) return cached;
        ruledOutBy = cached->literals;
        return nullptr;
    }
    auto literals = regex_internal::readPatternLiterals(pattern);
    if (!ruledOut(input, literals)) return compileAndStore(pattern, literals);
    ruledOutBy = literals;
    return nullptr;
}

void logInvalid(std::string_view pattern) { logError("Invalid regex: %s", {LogArgument(std::string(pattern))}); }

bool withinInputBound(std::string_view input) {
    // Every character takes at least one byte, so a short text needs no counting.
    if (input.size() <= RegexMatcher::maximumInputLength) return true;
    if (input.size() > maximumICULength) return false;
    return text::characterCount(input, RegexMatcher::maximumInputLength) <= RegexMatcher::maximumInputLength;
}

// Makes `matcher` stop when `budget` (which must outlive the search) runs out.
bool limitWork(regex_internal::Expression& matcher, const WorkBudget& budget) {
    UErrorCode status = U_ZERO_ERROR;
    matcher.setTimeLimit(searchStepLimit.load(), status);
    matcher.setMatchCallback(&keepMatching, &budget, status);
    return U_SUCCESS(status);
}

// A matcher of `state`'s pattern over `text`, stopping when `budget` runs out (both must
// outlive it). The spare matcher is used when free and given back afterwards.
class Search {
public:
    Search(const SearchState& state, const icu::UnicodeString& text, const WorkBudget& budget)
        : state_(state), matcher_(state.spare.exchange(nullptr)) {
        UErrorCode status = U_ZERO_ERROR;
        if (!matcher_) matcher_ = state.pattern->clone(status);
        if (U_FAILURE(status) || !matcher_) {
            matcher_.reset();
            return;
        }
        matcher_->reset(text, status);
        if (U_FAILURE(status) || !limitWork(*matcher_, budget)) matcher_.reset();
    }
    ~Search() {
        regex_internal::Expression* empty = nullptr;
        if (matcher_ && state_.spare.compare_exchange_strong(empty, matcher_.get())) (void)matcher_.release();
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    // None when no matcher could be set up.
    regex_internal::Expression* matcher() const noexcept { return matcher_.get(); }

private:
    const SearchState& state_;
    std::unique_ptr<regex_internal::Expression> matcher_;
};

// Whether the matcher, set up over its text and budget, finds a match.
bool findsMatch(regex_internal::Expression& matcher) {
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher.find(status);
    return found && U_SUCCESS(status);
}

// --- Templates -------------------------------------------------------------------------------

bool isASCIIDigit(UChar32 c) noexcept { return c >= '0' && c <= '9'; }

// The first "$<digits>" whose whole digit run names a group beyond `groupCount`, if any.
// Digits are what a pattern's "\d" matches (any decimal digit); a run that is not plain
// ASCII or does not fit 64 bits is passed over, and backslashes are not escapes here.
std::optional<std::int64_t> firstReferenceBeyond(const icu::UnicodeString& tmpl, std::int64_t groupCount) {
    const std::int32_t length = tmpl.length();
    std::int32_t i = 0;
    while (i < length) {
        if (tmpl.charAt(i) != u'$') {
            ++i;
            continue;
        }
        std::int32_t j = i + 1;
        bool parses = true;
        std::int64_t value = 0;
        while (j < length) {
            const UChar32 c = tmpl.char32At(j);
            if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) break;
            if (!isASCIIDigit(c)) {
                parses = false;
            } else if (parses) {
                const int digit = static_cast<int>(c - '0');
                if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
                    parses = false;
                } else {
                    value = value * 10 + digit;
                }
            }
            j = tmpl.moveIndex32(j, 1);
        }
        if (j > i + 1 && parses && value > groupCount) return value;
        i = j > i + 1 ? j : i + 1;
    }
    return std::nullopt;
}

// A template cut into literal text and group references, read once per call.
struct CompiledTemplate {
    using Piece = std::variant<icu::UnicodeString, std::int32_t>;  // text, or a group number
    std::vector<Piece> pieces;
};

CompiledTemplate compileTemplate(const icu::UnicodeString& tmpl, std::int32_t groupCount) {
    // A reference takes at most as many digits as the group count is written with.
    int maximumDigits = 1;
    for (std::int32_t g = groupCount; g >= 10; g /= 10) ++maximumDigits;

    CompiledTemplate out;
    icu::UnicodeString literal;
    auto flushLiteral = [&] {
        if (!literal.isEmpty()) {
            out.pieces.emplace_back(literal);
            literal.remove();
        }
    };
    const std::int32_t length = tmpl.length();
    std::int32_t i = 0;
    while (i < length) {
        const UChar32 c = tmpl.char32At(i);
        const std::int32_t next = tmpl.moveIndex32(i, 1);
        if (c == u'\\') {
            if (next >= length) {  // nothing left to escape: the backslash stands for itself
                literal.append(c);
                break;
            }
            const std::int32_t after = tmpl.moveIndex32(next, 1);
            literal.append(tmpl, next, after - next);
            i = after;
            continue;
        }
        if (c == u'$' && next < length && isASCIIDigit(tmpl.charAt(next))) {
            std::int64_t group = 0;
            std::int32_t j = next;
            for (int taken = 0; taken < maximumDigits && j < length && isASCIIDigit(tmpl.charAt(j)); ++taken, ++j) {
                group = group * 10 + (tmpl.charAt(j) - u'0');
            }
            flushLiteral();
            // A group the pattern does not have inserts nothing.
            if (group <= groupCount) out.pieces.emplace_back(static_cast<std::int32_t>(group));
            i = j;
            continue;
        }
        literal.append(tmpl, i, next - i);
        i = next;
    }
    flushLiteral();
    return out;
}

// Whether the template names a group beyond `groupCount`; that is logged, once.
bool refusesTemplate(const icu::UnicodeString& tmpl, std::int32_t groupCount) {
    const auto beyond = firstReferenceBeyond(tmpl, groupCount);
    if (!beyond) return false;
    logError("Invalid backreference $%ld in template (max %ld groups)",
             {LogArgument(static_cast<long long>(*beyond)), LogArgument(static_cast<long long>(groupCount))});
    return true;
}

void appendExpansion(icu::UnicodeString& out, const CompiledTemplate& tmpl, const regex_internal::Expression& match,
                     const icu::UnicodeString& text) {
    for (const auto& piece : tmpl.pieces) {
        if (const auto* literal = std::get_if<icu::UnicodeString>(&piece)) {
            out.append(*literal);
            continue;
        }
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t group = std::get<std::int32_t>(piece);
        const std::int32_t start = match.start(group, status);
        const std::int32_t end = match.end(group, status);
        if (U_SUCCESS(status) && start >= 0 && end >= start) out.append(text, start, end - start);
    }
}

}  // namespace

// --- Operations ------------------------------------------------------------------------------

bool RegexMatcher::matches(std::string_view input, std::string_view pattern) {
    if (!withinInputBound(input)) return false;
    std::optional<regex_internal::PatternLiterals> ruledOutBy;
    const Pattern compiled = lookUpForSearch(pattern, input, ruledOutBy);
    if (ruledOutBy) return false;
    if (!compiled) {
        logInvalid(pattern);
        return false;
    }
    const icu::UnicodeString text = unicode(input);
    const WorkBudget budget;
    const Search search(*compiled, text, budget);
    return search.matcher() && findsMatch(*search.matcher());
}

bool RegexMatcher::isValid(std::string_view pattern) {
    return lookUpOrCompile(pattern) != nullptr;
}

std::string RegexMatcher::replaceMatches(std::string_view input, std::string_view pattern,
                                         std::string_view replacement) {
    if (!withinInputBound(input)) return std::string(input);
    std::optional<regex_internal::PatternLiterals> ruledOutBy;
    const Pattern compiled = lookUpForSearch(pattern, input, ruledOutBy);
    if (ruledOutBy) {
        // Nothing to replace, but a template naming a group the pattern lacks is reported
        // whether or not anything matches.
        if (replacement.size() <= maximumICULength) (void)refusesTemplate(unicode(replacement), ruledOutBy->groupCount);
        return std::string(input);
    }
    if (!compiled || replacement.size() > maximumICULength) return std::string(input);

    const icu::UnicodeString text = unicode(input);
    const WorkBudget budget;
    const Search search(*compiled, text, budget);
    regex_internal::Expression* matcher = search.matcher();
    if (!matcher) return std::string(input);

    UErrorCode counted = U_ZERO_ERROR;
    const std::int32_t groupCount = matcher->groupCount(counted);
    if (U_FAILURE(counted)) return std::string(input);
    const icu::UnicodeString tmpl = unicode(replacement);
    if (refusesTemplate(tmpl, groupCount)) return std::string(input);

    // Read only once there is something to replace: most rewrites find nothing.
    std::optional<CompiledTemplate> expansion;
    icu::UnicodeString result;
    std::int32_t copiedUpTo = 0;
    bool replacedAny = false;
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status)) {
        const std::int32_t start = matcher->start(0, status);
        const std::int32_t end = matcher->end(0, status);
        if (U_FAILURE(status)) break;
        result.append(text, copiedUpTo, start - copiedUpTo);
        if (!expansion) expansion = compileTemplate(tmpl, groupCount);
        appendExpansion(result, *expansion, *matcher, text);
        copiedUpTo = end;
        replacedAny = true;
        if (result.length() > maximumResultLength || budget.exhausted()) return std::string(input);
    }
    // A search stopped by the work budget (or any other engine failure) replaces nothing.
    if (U_FAILURE(status) || !replacedAny) return std::string(input);
    result.append(text, copiedUpTo, text.length() - copiedUpTo);
    if (result.length() > maximumResultLength) return std::string(input);

    std::string out;
    result.toUTF8String(out);
    return out;
}

// --- Patterns owned by their holder ----------------------------------------------------------

namespace regex_internal {

OwnedPattern::OwnedPattern(std::string pattern)
    : pattern_(std::move(pattern)), literals_(readPatternLiterals(pattern_)) {}
OwnedPattern::~OwnedPattern() = default;

bool OwnedPattern::matches(std::string_view input, std::optional<std::u16string>& utf16) const {
    if (!withinInputBound(input)) return false;
    if (ruledOut(input, literals_)) return false;
    std::call_once(compileOnce_, [this] {
        if (auto compiled = compile(pattern_)) state_ = std::make_unique<SearchState>(std::move(compiled), literals_);
    });
    if (!state_) {
        logInvalid(pattern_);
        return false;
    }
    if (!utf16) {
        const icu::UnicodeString converted = unicode(input);
        utf16.emplace(converted.getBuffer(), static_cast<std::size_t>(converted.length()));
    }
    // A read-only view of the converted text: nothing is copied.
    const icu::UnicodeString text(false, utf16->data(), static_cast<std::int32_t>(utf16->size()));
    const WorkBudget budget;
    const Search search(*state_, text, budget);
    return search.matcher() && findsMatch(*search.matcher());
}

}  // namespace regex_internal

// --- Test views ------------------------------------------------------------------------------

namespace regex_internal {

std::uint64_t compilationCount() noexcept { return compilations.load(std::memory_order_relaxed); }
bool isCached(std::string_view pattern) { return cache().find(pattern) != nullptr; }
std::size_t cachedPatternCount() { return cache().size(); }

void setWorkBudget(std::int32_t steps, std::chrono::milliseconds deadline) noexcept {
    searchStepLimit.store(steps);
    callDeadlineMilliseconds.store(deadline.count());
}

}  // namespace regex_internal
}  // namespace pivra
