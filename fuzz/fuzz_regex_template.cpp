// Arbitrary pattern, template and text through matching and replacement: no crash, no
// hang (each call has a work budget), and a replacement by the whole match ("$0") gives
// back the text it was given.
#include <pivra/matching/regex_matcher.hpp>
#include <pivra/platform/logger.hpp>

#include "matching/regex_matcher_internal.hpp"
#include <pivra/platform/text.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pivra::Logger::setSink([](const pivra::LogRecord&) {});
    // Pathological patterns are expected here; a small budget keeps the pace up.
    pivra::regex_internal::setWorkBudget(30, std::chrono::milliseconds(20));
    return 0;
}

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
    return 0;
}
