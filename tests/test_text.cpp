#include <pivra/platform/text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace pivra;

namespace {
// "é" precomposed and decomposed, and the Angstrom sign whose NFC is "Å".
const std::string eAcute = "\xC3\xA9";
const std::string eDecomposed = "e\xCC\x81";
const std::string angstromSign = "\xE2\x84\xAB";
const std::string aRing = "\xC3\x85";
}  // namespace

TEST(Text, LowercasedIsFullUnicodeMapping) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"HeLLo.COM", "hello.com"},
        {"\xC3\x89T\xC3\x89", eAcute + "t" + eAcute},           // ÉTÉ
        {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"},  // final sigma
        {"\xC4\xB0", "i\xCC\x87"},                              // İ -> i + combining dot (root locale)
        {"", ""},
        {"A\xFF" "B", "a\xFF" "b"},                             // ill-formed byte kept
    };
    for (const auto& c : cases) EXPECT_EQ(text::lowercased(c.in), c.out) << c.in;
}

TEST(Text, CanonicalEquivalence) {
    EXPECT_TRUE(text::equal(eAcute, eDecomposed));
    EXPECT_TRUE(text::equal(angstromSign, aRing));
    EXPECT_FALSE(text::equal("abc", "ABC"));
    EXPECT_FALSE(text::equal(eAcute, "e"));
    EXPECT_EQ(text::nfc("caf" + eDecomposed), "caf" + eAcute);

    EXPECT_TRUE(text::hasPrefix("caf" + eDecomposed + "/x", "caf" + eAcute));
    EXPECT_TRUE(text::hasSuffix("x/caf" + eAcute, "caf" + eDecomposed));
    EXPECT_TRUE(text::contains("a caf" + eAcute + " b", "caf" + eDecomposed));
    EXPECT_TRUE(text::hasPrefix("anything", ""));
    EXPECT_TRUE(text::contains("", ""));
    EXPECT_FALSE(text::contains("", "a"));
    EXPECT_FALSE(text::hasSuffix("a", "ba"));
}

TEST(Text, MatchesStopOnlyAtCharacterBoundaries) {
    // A base letter followed by a combining mark is one character, so the bare letter is
    // neither a prefix nor contained; nor is CR the prefix of a CR LF pair.
    const std::string aOverlay = "a\xCC\xB8";  // "a" + combining long solidus overlay (no precomposed form)
    EXPECT_FALSE(text::hasPrefix(aOverlay + "b", "a"));
    EXPECT_FALSE(text::hasPrefix(eDecomposed, "e"));
    EXPECT_FALSE(text::contains("x" + eDecomposed + "y", "xe"));
    EXPECT_FALSE(text::hasSuffix("x" + eDecomposed, "\xCC\x81"));
    EXPECT_FALSE(text::hasPrefix("\r\nx", "\r"));
    EXPECT_FALSE(text::hasSuffix("x\r\n", "\n"));
    EXPECT_TRUE(text::contains("e" + eDecomposed + "e", "e"));  // the last "e" stands alone
    EXPECT_TRUE(text::hasPrefix(aOverlay + "b", aOverlay));
}

TEST(Text, ReplacingOccurrencesUsesTheExactComparison) {
    struct Case {
        std::string in, target, replacement, out;
    };
    const std::vector<Case> cases = {
        {"a-utm=x-b-utm=x", "utm=x", "", "a--b-"},
        {"a-UTM=x", "utm=x", "", "a-UTM=x"},                       // case-sensitive
        {"aaaa", "aa", "b", "bb"},                                  // from the start, no overlaps
        {"abc", "", "x", "abc"},                                    // empty target: nothing
        {"caf" + eDecomposed + "!", "caf" + eAcute, "tea", "tea!"},  // canonical equivalence
        {"x" + eDecomposed + "e", "e", "E", "x" + eDecomposed + "E"},  // whole characters only
        // What is kept stays as written, also around a match found under equivalence.
        {eDecomposed + "-" + eAcute + "-" + eDecomposed, "-", "+", eDecomposed + "+" + eAcute + "+" + eDecomposed},
        {"a\xCC\xA3\xCC\x81x" + eDecomposed, "x", "y", "a\xCC\xA3\xCC\x81y" + eDecomposed},
        {"a\r\nb\r", "\r", "R", "a\r\nbR"},                      // CR LF is one character
        {"caf" + eDecomposed, "zz", "y", "caf" + eDecomposed},     // no occurrence: untouched
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::replacingOccurrences(c.in, c.target, c.replacement), c.out) << c.in << " / " << c.target;
    }
}

TEST(Text, CharacterCountCountsClusters) {
    struct Case {
        std::string in;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"hello", 5},
        {"a\r\nb", 3},
        {"\r\r\n\n", 3},
        {eDecomposed + eDecomposed, 2},
        {"e" + eDecomposed, 2},
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},         // woman technologist (ZWJ sequence)
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 2},     // three regional indicators
        {"x\xFFy", 3},                                              // ill-formed byte: one character
        {"a" + std::string("\xCC\x81") + "\r\n" + "\xE4\xB8\xAD", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(text::characterCount(c.in), c.count) << c.in;
}

TEST(Text, CharacterCountStopsPastItsLimit) {
    const std::string ascii(100000, 'a');
    EXPECT_EQ(text::characterCount(ascii, 100000), 100000U);
    EXPECT_GT(text::characterCount(ascii, 99999), 99999U);
    std::string accented;
    for (int i = 0; i < 1000; ++i) accented += eDecomposed;
    EXPECT_EQ(text::characterCount(accented, 1000), 1000U);
    const std::size_t past = text::characterCount(accented, 10);
    EXPECT_GT(past, 10U);
    EXPECT_LT(past, 1000U);  // it stopped, it did not walk to the end
}

TEST(Text, CharacterCountOnManyThreads) {
    // Each thread keeps its own iterator; counts must not interfere.
    std::vector<std::thread> threads;
    std::vector<std::size_t> results(8);
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&results, t] {
            std::string s;
            for (std::size_t i = 0; i <= t; ++i) s += eDecomposed + "x";
            for (int round = 0; round < 200; ++round) results[t] = text::characterCount(s);
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], 2 * (t + 1));
}

TEST(Text, TrimmedRemovesUnicodeWhiteSpaceAndNewLines) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"  a b  ", "a b"},
        {"\t\r\n\v\fx\n", "x"},
        {"\xC2\xA0\xE2\x80\xA8x\xE3\x80\x80\xC2\x85", "x"},  // NBSP, LS | ideographic space, NEL
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                 // zero-width space is not white space
        {" \xFF ", "\xFF"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trimmed(c.in), c.out) << c.in;
}

TEST(Text, ASCIIAndUTF8Checks) {
    EXPECT_TRUE(text::isASCII("plain://text"));
    EXPECT_FALSE(text::isASCII(eAcute));
    EXPECT_TRUE(text::isValidUTF8(eAcute + angstromSign));
    for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"})
        EXPECT_FALSE(text::isValidUTF8(bad)) << bad;
}
