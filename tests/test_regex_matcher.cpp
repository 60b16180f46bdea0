// Regular-expression matching and replacement: case-insensitive whole-text search, the input
// bound, the compiled-pattern cache, template checking and expansion, logging, and the work
// bound that keeps a pathological pattern from stalling a search.
#include <pivra/matching/regex_matcher.hpp>
#include <pivra/platform/logger.hpp>

#include "matching/regex_matcher_internal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using pivra::LogLevel;
using pivra::LogRecord;
using pivra::Logger;
using pivra::RegexMatcher;
namespace internal = pivra::regex_internal;

// Captures every log record while a test runs.
class RegexTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = Logger::setSink([this](const LogRecord& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
    }
    void TearDown() override { Logger::setSink(previous_); }

    std::vector<LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    Logger::Sink previous_;
    std::mutex mutex_;
    std::vector<LogRecord> records_;
};

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST_F(RegexTest, SearchIsUnanchoredAndIgnoresCase) {
    struct Case {
        const char* input;
        const char* pattern;
        bool expected;
    };
    const Case cases[] = {
        {"https://news.example.com/world", "EXAMPLE\\.COM", true},
        {"https://news.example.com/world", "WORLD$", true},
        {"https://news.example.com/world", "^news", false},
        {"https://CAFÉ.example/", "café", true},  // case folding beyond ASCII
        {"https://example.com/", "example\\.org", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegexMatcher::matches(c.input, c.pattern), c.expected) << c.input << " ~ " << c.pattern;
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(RegexTest, InputBoundCountsUserPerceivedCharacters) {
    struct Case {
        const char* name;
        std::string unit;  // one user-perceived character
    };
    const Case cases[] = {
        {"ASCII", "a"},
        {"CR LF pair", "\r\n"},
        {"emoji with modifier", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},  // thumbs up, medium skin tone
        {"letter with combining marks", "e\xCC\x81\xCC\xA3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly at the bound: searched to its very end.
        const std::string atBound = repeat(c.unit, RegexMatcher::maximumInputLength - 1) + "z";
        EXPECT_TRUE(RegexMatcher::matches(atBound, "z$"));
        EXPECT_EQ(RegexMatcher::replaceMatches(atBound, "z$", "Y"), atBound.substr(0, atBound.size() - 1) + "Y");
        // One more: refused even though the pattern would match.
        const std::string over = c.unit + atBound;
        EXPECT_FALSE(RegexMatcher::matches(over, "z$"));
        EXPECT_EQ(RegexMatcher::replaceMatches(over, "z$", "Y"), over);
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(RegexTest, InvalidPatternIsLoggedByMatchesOnlyAndNeverCached) {
    const std::uint64_t before = internal::compilationCount();
    EXPECT_FALSE(RegexMatcher::matches("https://example.com/", "("));
    EXPECT_FALSE(RegexMatcher::matches("https://example.com/", "("));
    auto logged = records();
    ASSERT_EQ(logged.size(), 2u);  // failures are compiled (and reported) again every time
    for (const auto& r : logged) {
        EXPECT_EQ(r.subsystem, "com.pivra.core");
        EXPECT_EQ(r.category, "regex");
        EXPECT_EQ(r.level, LogLevel::error);
        EXPECT_EQ(r.format, "Invalid regex: %s");
        ASSERT_EQ(r.arguments.size(), 1u);
        EXPECT_EQ(r.arguments[0].text, "(");
        EXPECT_FALSE(r.arguments[0].isPublic);
    }

    EXPECT_EQ(RegexMatcher::replaceMatches("a(b", "(", "x"), "a(b");
    EXPECT_FALSE(RegexMatcher::isValid("("));
    EXPECT_EQ(records().size(), 2u);  // neither of those logs
    EXPECT_FALSE(internal::isCached("("));
    EXPECT_EQ(internal::compilationCount() - before, 4u);
}

TEST_F(RegexTest, ValidPatternIsCompiledOnceAndShared) {
    const std::string pattern = "shared-[0-9]+-pattern";
    EXPECT_TRUE(RegexMatcher::isValid(pattern));
    EXPECT_TRUE(internal::isCached(pattern));
    const std::uint64_t before = internal::compilationCount();
    EXPECT_TRUE(RegexMatcher::matches("x SHARED-42-PATTERN y", pattern));
    EXPECT_EQ(RegexMatcher::replaceMatches("shared-1-pattern", pattern, "ok"), "ok");
    EXPECT_TRUE(RegexMatcher::isValid(pattern));
    EXPECT_EQ(internal::compilationCount(), before);
}

TEST_F(RegexTest, OwnedPatternsCompileOnceWhateverTheCacheHolds) {
    // More patterns than the cache keeps, searched in turn again and again, as a long rule
    // list is: each is compiled on its first search only.
    std::vector<std::unique_ptr<internal::OwnedPattern>> owned;
    for (std::size_t i = 0; i < RegexMatcher::cacheCountLimit + 50; ++i) {
        owned.push_back(std::make_unique<internal::OwnedPattern>("^owned-" + std::to_string(i) + "$"));
    }
    const std::uint64_t before = internal::compilationCount();
    for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t i = 0; i < owned.size(); ++i) {
            std::optional<std::u16string> utf16;
            ASSERT_TRUE(owned[i]->matches("OWNED-" + std::to_string(i), utf16));
            ASSERT_FALSE(owned[i]->matches("owned-x", utf16 = std::nullopt));
        }
    }
    EXPECT_EQ(internal::compilationCount() - before, owned.size());

    // The same bound and report as the shared path: an invalid pattern is logged on every
    // search, an input over the bound is refused without a word.
    const internal::OwnedPattern invalid("(");
    std::optional<std::u16string> utf16;
    EXPECT_FALSE(invalid.matches("https://example.com/", utf16));
    EXPECT_FALSE(invalid.matches("https://example.com/", utf16));
    EXPECT_FALSE(owned[0]->matches(std::string(RegexMatcher::maximumInputLength + 1, 'a'), utf16 = std::nullopt));
    const auto logged = records();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].format, "Invalid regex: %s");
    EXPECT_EQ(logged[1].arguments[0].text, "(");
}

TEST_F(RegexTest, OwnedPatternServesSeveralThreadsAtOnce) {
    const internal::OwnedPattern pattern("needle-[0-9]+");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const bool hit = (i + t) % 2 == 0;
                std::optional<std::u16string> utf16;
                const std::string input = hit ? "a NEEDLE-" + std::to_string(i) : "a needle-";
                if (pattern.matches(input, utf16) != hit) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RegexTest, CacheKeepsAtMostItsCountLimitAndRecompilesDroppedPatterns) {
    for (std::size_t i = 0; i < RegexMatcher::cacheCountLimit + 50; ++i) {
        ASSERT_TRUE(RegexMatcher::isValid("evict-" + std::to_string(i)));
    }
    EXPECT_LE(internal::cachedPatternCount(), RegexMatcher::cacheCountLimit);
    const std::uint64_t before = internal::compilationCount();
    EXPECT_TRUE(RegexMatcher::matches("evict-0", "evict-0"));  // dropped long ago
    EXPECT_EQ(internal::compilationCount(), before + 1);
}

TEST_F(RegexTest, ReplacementExpandsTemplates) {
    struct Case {
        const char* pattern;
        const char* input;
        const char* replacement;
        const char* expected;
    };
    const Case cases[] = {
        {"(a)-(b)", "a-b", "$2-$1", "b-a"},
        {"utm_source=x&?", "?UTM_SOURCE=x&q=1&utm_source=x", "", "?q=1&"},
        {"b", "abcb", "$0$0", "abbcbb"},
        {"b", "abc", "[X]", "a[X]c"},
        {"(b)", "abc", "\\$1", "a$1c"},                 // escaped dollar
        {"(b)", "abc", "\\\\$1", "a\\bc"},              // escaped backslash, then a reference
        {"b", "abc", "\\q", "aqc"},                     // escaping an ordinary character
        {"b", "abc", "x\\", "ax\\c"},                   // trailing backslash stays
        {"b", "abc", "$", "a$c"},                       // lone dollar
        {"b", "abc", "${x}$-", "a${x}$-c"},             // no named references
        {"(b)", "abc", "$01", "ab1c"},                  // one group: one digit per reference
        {"(x)?b", "abc", "[$1]", "a[]c"},               // group without a part in the match
        {"", "abc", "-", "-a-b-c-"},                    // the empty pattern matches at every place
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", "abcdefghijkl", "$12$10$1", "lja"},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", "abcdefghijkl", "$012", "a2"},  // "$01" then "2"
        {"(b)", "abc", "$99999999999999999999", "a9999999999999999999c"},  // too long to check
        {"x*", "ab", "-", "-a-b-"},                     // empty matches at every position
        {"É", "café CAFÉ", "e", "cafe CAFe"},
        {"b", "a\xF0\x9F\x98\x80" "b", "\\\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"zzz", "abc", "$0", "abc"},                    // no match
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RegexMatcher::replaceMatches(c.input, c.pattern, c.replacement), c.expected)
            << c.pattern << " / " << c.replacement;
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(RegexTest, TemplateNamingAMissingGroupIsRefusedAndLoggedOnce) {
    struct Case {
        const char* pattern;
        const char* input;
        const char* replacement;
        const char* number;
        const char* groups;
    };
    const Case cases[] = {
        {"(a)-(b)", "a-b", "$3", "3", "2"},
        {"(a)-(b)", "no match here", "$3", "3", "2"},  // checked before searching
        {"(b)", "abc", "$12", "12", "1"},              // the whole digit run counts
        {"(b)", "abc", "\\$5", "5", "1"},              // backslashes do not hide references
        {"b", "abc", "$1 and $7", "1", "0"},           // the first offender only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replacement);
        const auto before = records().size();
        EXPECT_EQ(RegexMatcher::replaceMatches(c.input, c.pattern, c.replacement), c.input);
        auto logged = records();
        ASSERT_EQ(logged.size(), before + 1);
        const auto& r = logged.back();
        EXPECT_EQ(r.category, "regex");
        EXPECT_EQ(r.level, LogLevel::error);
        EXPECT_EQ(r.format, "Invalid backreference $%ld in template (max %ld groups)");
        ASSERT_EQ(r.arguments.size(), 2u);
        EXPECT_EQ(r.arguments[0].text, c.number);
        EXPECT_EQ(r.arguments[1].text, c.groups);
        EXPECT_TRUE(r.arguments[0].isPublic);  // numbers are shown by default, as on the desktop
        EXPECT_TRUE(internal::isCached(c.pattern));  // the pattern itself was fine
    }
}

TEST_F(RegexTest, ReadingAPatternFindsTheTextEveryMatchNeeds) {
    struct Case {
        std::string pattern;
        std::optional<std::string> required;  // none: left to the engine
        std::int32_t groups;
    };
    const std::string deep = repeat("(?:", 33) + "a" + repeat(")", 33);
    const Case cases[] = {
        {"\\.pdf($|\\?)", ".pdf", 1},
        {"^https?://regex-7\\.example\\.net/(a|b)+", "://regex-7.example.net/", 1},
        {"[?&]gclid=[^&]*", "gclid=", 0},
        {"[a-z0-9\\-_.]+@Example\\.ORG\\b", "@example.org", 0},
        {"abc?d{2,}+e", "ab", 0},                     // a quantifier takes its character
        {"ab(?:long-inner-text|y)c", "ab", 0},        // text inside a group is not needed
        {"(a)|(b)xyz", "", 2},                        // nor any text beside a top-level "|"
        {"caf\xC3\xA9-bar", "-bar", 0},               // another script's letter ends a run
        {"(?:(x)(y))*tail\\d\\s\\W.$", "tail", 2},
        {repeat("z", 40), repeat("z", 32), 0},        // the start of a long run
        {"", "", 0},
        {"(", std::nullopt, 0},
        {"a)", std::nullopt, 0},
        {"*a", std::nullopt, 0},
        {"^*a", std::nullopt, 0},
        {"\\b+a", std::nullopt, 0},
        {"a**", std::nullopt, 0},
        {"a{2,1}", std::nullopt, 0},
        {"a{1001}", std::nullopt, 0},
        {"a}", std::nullopt, 0},
        {"(a)\\1", std::nullopt, 0},
        {"\\Qa\\E", std::nullopt, 0},
        {"\\x41", std::nullopt, 0},
        {"\\p{L}", std::nullopt, 0},
        {"(?i)abc", std::nullopt, 0},
        {"(?=a)b", std::nullopt, 0},
        {"[a-z-0]", std::nullopt, 0},
        {"[]a]", std::nullopt, 0},
        {"[[:alpha:]]", std::nullopt, 0},
        {"[a&&b]", std::nullopt, 0},
        {"tab\there", std::nullopt, 0},
        {"bad\xC3(", std::nullopt, 0},
        {deep, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto read = internal::readPatternLiterals(c.pattern);
        ASSERT_EQ(read.has_value(), c.required.has_value());
        if (!read) continue;
        EXPECT_EQ(read->requiredText(), *c.required);
        EXPECT_EQ(read->groupCount, c.groups);
    }
}

TEST_F(RegexTest, PatternThatCannotMatchIsAnsweredWithoutTheEngine) {
    const std::string pattern = "^https://(only)-(here)\\.example/";
    const std::string link = "https://www.example.com/only-here";
    const std::uint64_t before = internal::compilationCount();
    const internal::OwnedPattern owned(pattern);
    std::optional<std::u16string> utf16;
    EXPECT_FALSE(owned.matches(link, utf16));
    EXPECT_FALSE(utf16.has_value());
    EXPECT_FALSE(RegexMatcher::matches(link, pattern));
    EXPECT_EQ(RegexMatcher::replaceMatches(link, pattern, "$2$1"), link);
    EXPECT_TRUE(records().empty());
    // The template is still checked against the pattern's groups.
    EXPECT_EQ(RegexMatcher::replaceMatches(link, pattern, "$3"), link);
    EXPECT_EQ(internal::compilationCount(), before);
    EXPECT_FALSE(internal::isCached(pattern));
    const auto logged = records();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].format, "Invalid backreference $%ld in template (max %ld groups)");
    EXPECT_EQ(logged[0].arguments[0].text, "3");
    EXPECT_EQ(logged[0].arguments[1].text, "2");

    // Outside ASCII, letters match more than their ASCII case forms (KELVIN SIGN is a "k"), so
    // such a text always goes to the engine.
    const std::string kelvin = "https://\xE2\x84\xAA.example/";
    EXPECT_TRUE(RegexMatcher::matches(kelvin, "//k\\."));
    EXPECT_TRUE(internal::OwnedPattern("//k\\.").matches(kelvin, utf16 = std::nullopt));
}

TEST_F(RegexTest, PathologicalPatternIsCutOffInsteadOfHanging) {
    // Exponential backtracking at the first position; a full search would find the "c" at
    // the end only after about 2^40 steps.
    const std::string pattern = "(a+)+b|c";
    const std::string input = std::string(40, 'a') + "c";
    EXPECT_FALSE(RegexMatcher::matches(input, pattern));
    EXPECT_EQ(RegexMatcher::replaceMatches(input, pattern, "X"), input);
    // The pattern stays usable where it is cheap.
    EXPECT_TRUE(RegexMatcher::matches("aab", pattern));
    EXPECT_EQ(RegexMatcher::replaceMatches("aab-c", pattern, "X"), "X-X");
}

TEST_F(RegexTest, RunawayResultSizeLeavesTextUnchanged) {
    const std::string input = repeat("a", RegexMatcher::maximumInputLength);
    const std::string bigTemplate(4096, 'x');
    EXPECT_EQ(RegexMatcher::replaceMatches(input, "", bigTemplate), input);
}

TEST_F(RegexTest, ConcurrentCallersShareTheCache) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 300; ++i) {
                const std::string pattern = "(thread)-" + std::to_string((t * 300 + i) % 400);
                const std::string input = "x-thread-" + std::to_string((t * 300 + i) % 400);
                if (!RegexMatcher::matches(input, pattern)) ++wrong;
                if (RegexMatcher::replaceMatches(input, pattern, "$1") != "x-thread") ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
