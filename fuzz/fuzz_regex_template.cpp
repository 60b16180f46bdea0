// Arbitrary pattern, template and text through matching and replacement: no crash, no
// hang (each call has a work budget), and a replacement by the whole match ("$0") gives
// back the text it was given. Where reading a pattern finds the text every match needs,
// the engine must agree: the pattern compiles with the group count read, and every match
// it finds in an ASCII text holds that text, so a text without it has no match.
#include <pivra/matching/regex_matcher.hpp>
#include <pivra/platform/logger.hpp>

#include "matching/regex_matcher_internal.hpp"
#include <pivra/platform/text.hpp>

#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pivra::Logger::setSink([](const pivra::LogRecord&) {});
    // Pathological patterns are expected here; a small budget keeps the pace up.
    pivra::regex_internal::setWorkBudget(30, std::chrono::milliseconds(20));
    return 0;
}

namespace {

icu::UnicodeString unicode(const std::string& s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

void checkReading(const std::string& pattern, const std::string& input) {
    const auto literals = pivra::regex_internal::readPatternLiterals(pattern);
    if (!literals) return;
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(unicode(pattern), UREGEX_CASE_INSENSITIVE, where, status));
    if (U_FAILURE(status) || !compiled) std::abort();
    const std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
    if (U_FAILURE(status) || !matcher || matcher->groupCount() != literals->groupCount) std::abort();
    if (!pivra::text::isASCII(input)) return;

    const bool ruledOut = pivra::regex_internal::cannotMatch(*literals, input);
    const icu::UnicodeString text = unicode(input);
    matcher->reset(text);
    matcher->setTimeLimit(50, status);  // a search cut short proves nothing either way
    for (int found = 0; found < 16 && matcher->find(status) && U_SUCCESS(status); ++found) {
        if (ruledOut) std::abort();
        std::string match;
        matcher->group(status).toUTF8String(match);
        if (U_SUCCESS(status) && pivra::regex_internal::cannotMatch(*literals, match)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string pattern = provider.ConsumeRandomLengthString(512);
    const std::string replacement = provider.ConsumeRandomLengthString(512);
    const std::string input = provider.ConsumeRemainingBytesAsString();

    (void)pivra::RegexMatcher::isValid(pattern);
    (void)pivra::RegexMatcher::matches(input, pattern);
    (void)pivra::RegexMatcher::replaceMatches(input, pattern, replacement);
    if (pivra::text::isValidUTF8(input) && pivra::RegexMatcher::replaceMatches(input, pattern, "$0") != input) {
        std::abort();
    }
    checkReading(pattern, input);
    return 0;
}
