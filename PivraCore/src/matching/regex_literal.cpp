#include "matching/regex_literal.hpp"

#include <pivra/platform/text.hpp>

#include <unicode/utf8.h>

#include <cstring>

namespace pivra::regex_internal {

namespace {

// Bounds of the subset, each well inside what the engine accepts: its parser gives up on
// groups nested about a hundred deep, and on repeat counts beyond 32 bits. Real patterns
// are far smaller; anything larger is simply left to the engine.
constexpr std::size_t maximumPatternLength = 4096;
constexpr int maximumDepth = 32;
constexpr int maximumRepeatDigits = 4;
constexpr int maximumRepeat = 1000;

constexpr bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isLower(unsigned char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool isUpper(unsigned char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool isAlnum(unsigned char c) noexcept { return isDigit(c) || isLower(c) || isUpper(c); }
constexpr bool isPrintable(unsigned char c) noexcept { return c >= 0x20 && c < 0x7f; }
constexpr char lowered(unsigned char c) noexcept { return static_cast<char>(isUpper(c) ? c - 'A' + 'a' : c); }

// "\d" and its kin: one character of a class.
constexpr bool isClassEscape(unsigned char c) noexcept {
    switch (c) {
    case 'd': case 'D': case 'w': case 'W': case 's': case 'S': return true;
    default: return false;
    }
}

// Plain characters in the subset's classes: ASCII punctuation but the characters that
// open nested sets, POSIX classes or ranges, and those kept for the engine's other class
// syntax. A lone "&" is plain ("[?&]" is common in query patterns); "&&" is refused where
// it is met.
constexpr bool isPlainClassCharacter(unsigned char c) noexcept {
    switch (c) {
    case '[': case ']': case '\\': case '^': case '-': case ':':
    case '{': case '}': case '$': case '(': case ')':
        return false;
    default:
        return isPrintable(c);
    }
}

// Run of plain characters being read; only its first characters are kept.
struct Run {
    std::array<char, PatternLiterals::maximumTextLength> text{};
    std::size_t length = 0;  // the whole run, kept or not

    void push(unsigned char c) noexcept {
        if (length < text.size()) text[length] = lowered(c);
        ++length;
    }
};

class Reader {
public:
    explicit Reader(std::string_view pattern) noexcept : p_(pattern) {}

    std::optional<PatternLiterals> read() noexcept {
        if (p_.size() > maximumPatternLength) return std::nullopt;
        while (i_ < p_.size()) {
            if (!step()) return std::nullopt;
        }
        if (depth_ != 0) return std::nullopt;
        endRun();
        PatternLiterals out;
        out.groupCount = groups_;
        // With an alternative at the top level no run is needed by every match.
        if (!topLevelAlternation_) {
            out.requiredLength = best_.length < best_.text.size() ? best_.length : best_.text.size();
            out.required = best_.text;
        }
        return out;
    }

private:
    // What a quantifier would apply to.
    enum class Previous { nothing, anchor, atom, quantifier, modifiedQuantifier };

    bool more(std::size_t ahead = 0) const noexcept { return i_ + ahead < p_.size(); }
    unsigned char at(std::size_t k) const noexcept { return static_cast<unsigned char>(p_[k]); }

    bool step() noexcept {
        const unsigned char c = at(i_);
        switch (c) {
        case '\\': return escape();
        case '[': return characterClass();
        case '(': return openGroup();
        case ')':
            if (depth_ == 0) return false;
            --depth_;
            ++i_;
            atom();
            return true;
        case '|':
            if (depth_ == 0) topLevelAlternation_ = true;
            ++i_;
            endRun();
            previous_ = Previous::nothing;
            return true;
        case '^': case '$':
            ++i_;
            anchor();
            return true;
        case '.':
            ++i_;
            atom();
            return true;
        case '*': case '+': case '?': case '{': return quantifier();
        case '}': return false;
        default: break;
        }
        if (c < 0x80) {
            if (!isPrintable(c)) return false;
            ++i_;
            literal(c);
            return true;
        }
        // A character beyond ASCII may match ASCII text when case is ignored (a long s
        // matches "s", a sharp s "ss"), so it is no plain text: it ends the run as any
        // other atom does.
        std::int32_t next = static_cast<std::int32_t>(i_);
        UChar32 scalar = 0;
        U8_NEXT(p_.data(), next, static_cast<std::int32_t>(p_.size()), scalar);
        if (scalar < 0) return false;
        i_ = static_cast<std::size_t>(next);
        atom();
        return true;
    }

    bool escape() noexcept {
        if (!more(1)) return false;
        const unsigned char e = at(i_ + 1);
        i_ += 2;
        if (e == 'b' || e == 'B') {
            anchor();
        } else if (isClassEscape(e)) {
            atom();
        } else if (isPrintable(e) && !isAlnum(e)) {
            literal(e);
        } else {
            return false;  // back-references, quoting, code points, properties, ...
        }
        return true;
    }

    bool characterClass() noexcept {
        ++i_;
        if (more() && at(i_) == '^') ++i_;
        bool empty = true;
        while (more()) {
            const unsigned char c = at(i_);
            if (c == ']') {
                if (empty) return false;
                ++i_;
                atom();
                return true;
            }
            empty = false;
            if (c == '\\') {
                if (!more(1)) return false;
                const unsigned char e = at(i_ + 1);
                if (!isClassEscape(e) && !(isPrintable(e) && !isAlnum(e))) return false;
                i_ += 2;
            } else if (isAlnum(c) && more(1) && at(i_ + 1) == '-') {
                // A range only between two letters of one case or two digits, in order; a
                // "-" anywhere else ends the reading.
                if (!more(2)) return false;
                const unsigned char last = at(i_ + 2);
                const bool sameKind = (isDigit(c) && isDigit(last)) || (isLower(c) && isLower(last)) ||
                                      (isUpper(c) && isUpper(last));
                if (!sameKind || last < c) return false;
                i_ += 3;
            } else if (c == '&' && more(1) && at(i_ + 1) == '&') {
                return false;  // an intersection of sets
            } else if (isAlnum(c) || isPlainClassCharacter(c)) {
                ++i_;
            } else {
                return false;
            }
        }
        return false;  // never closed
    }

    bool openGroup() noexcept {
        ++i_;
        if (more() && at(i_) == '?') {
            if (!more(1) || at(i_ + 1) != ':') return false;  // look-arounds, flags, names, ...
            i_ += 2;
        } else {
            ++groups_;
        }
        if (++depth_ > maximumDepth) return false;
        endRun();
        previous_ = Previous::nothing;
        return true;
    }

    bool quantifier() noexcept {
        const unsigned char c = at(i_);
        switch (previous_) {
        case Previous::nothing:
        case Previous::anchor:
        case Previous::modifiedQuantifier:
            return false;
        case Previous::quantifier:
            // A lazy or possessive mark; any further quantifier is refused by the engine.
            if (c != '?' && c != '+') return false;
            ++i_;
            previous_ = Previous::modifiedQuantifier;
            return true;
        case Previous::atom:
            break;
        }
        if (c == '{') {
            if (!interval()) return false;
        } else {
            ++i_;
        }
        // The quantified character may be absent or repeated: it leaves the run.
        if (previousInRun_) --current_.length;
        endRun();
        previous_ = Previous::quantifier;
        return true;
    }

    // "{n}", "{n,}" or "{n,m}" with small numbers, n <= m.
    bool interval() noexcept {
        ++i_;
        int low = 0;
        if (!number(low)) return false;
        if (more() && at(i_) == '}') {
            ++i_;
            return true;
        }
        if (!more() || at(i_) != ',') return false;
        ++i_;
        if (more() && at(i_) == '}') {
            ++i_;
            return true;
        }
        int high = 0;
        if (!number(high) || high < low || !more() || at(i_) != '}') return false;
        ++i_;
        return true;
    }

    bool number(int& value) noexcept {
        int digits = 0;
        while (more() && isDigit(at(i_))) {
            if (++digits > maximumRepeatDigits) return false;
            value = value * 10 + (at(i_) - '0');
            ++i_;
        }
        return digits > 0 && value <= maximumRepeat;
    }

    void literal(unsigned char c) noexcept {
        // Only the top level's runs are needed by every match.
        previousInRun_ = depth_ == 0;
        if (previousInRun_) current_.push(c);
        previous_ = Previous::atom;
    }

    void atom() noexcept {
        endRun();
        previous_ = Previous::atom;
    }

    void anchor() noexcept {
        endRun();
        previous_ = Previous::anchor;
    }

    void endRun() noexcept {
        if (current_.length > best_.length) best_ = current_;
        current_.length = 0;
        previousInRun_ = false;
    }

    std::string_view p_;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::int32_t groups_ = 0;
    bool topLevelAlternation_ = false;
    Run current_;
    Run best_;
    Previous previous_ = Previous::nothing;
    bool previousInRun_ = false;  // the last atom is the last character of `current_`
};

// `lowerNeedle` (lower-cased, not empty) at `at`, ignoring ASCII case.
bool foundAt(const char* at, std::string_view lowerNeedle) noexcept {
    for (std::size_t k = 0; k < lowerNeedle.size(); ++k) {
        if (lowered(static_cast<unsigned char>(at[k])) != lowerNeedle[k]) return false;
    }
    return true;
}

bool containsIgnoringASCIICase(std::string_view text, std::string_view lowerNeedle) noexcept {
    const std::size_t m = lowerNeedle.size();
    if (m > text.size()) return false;
    const char* const begin = text.data();
    const char* const lastStart = begin + (text.size() - m);
    // Candidates are found by one byte: the needle's first character that has no other
    // case, which memchr finds quickly ("." in ".pdf", "=" in "gclid="); most links hold
    // it only a few times.
    for (std::size_t anchor = 0; anchor < m; ++anchor) {
        const auto a = static_cast<unsigned char>(lowerNeedle[anchor]);
        if (isLower(a)) continue;
        for (const char* p = begin + anchor; p <= lastStart + anchor;) {
            const void* hit = std::memchr(p, a, static_cast<std::size_t>(lastStart + anchor - p) + 1);
            if (hit == nullptr) return false;
            p = static_cast<const char*>(hit);
            if (foundAt(p - anchor, lowerNeedle)) return true;
            ++p;
        }
        return false;
    }
    // Letters only: setting the case bit folds just the two forms of a letter together.
    for (const char* p = begin; p <= lastStart; ++p) {
        if ((static_cast<unsigned char>(*p) | 0x20) == static_cast<unsigned char>(lowerNeedle[0]) &&
            foundAt(p, lowerNeedle)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<PatternLiterals> readPatternLiterals(std::string_view pattern) noexcept {
    return Reader(pattern).read();
}

bool cannotMatch(const PatternLiterals& literals, std::string_view input) noexcept {
    return literals.requiredLength > 0 && text::isASCII(input) &&
           !containsIgnoringASCIICase(input, literals.requiredText());
}

}  // namespace pivra::regex_internal
