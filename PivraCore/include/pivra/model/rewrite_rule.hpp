#pragma once
// Rewrite rules: one literal or regular-expression rewrite of a URL text, where it belongs
// (its scope), and the optional re-serialisation of the URL text around it.
//
// Texts in these records compare as the rest of the routing core compares texts: exactly,
// but with canonically equivalent Unicode texts counting as equal. Hashes agree with that.

#include <pivra/platform/date.hpp>
#include <pivra/platform/hash.hpp>
#include <pivra/platform/json.hpp>
#include <pivra/platform/raw_enum.hpp>
#include <pivra/platform/text.hpp>
#include <pivra/platform/uuid.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pivra {

// How a URL text is re-serialised before and after a rewrite.
enum class URLNormalizationMode {
    none,    // the text is kept as it is
    whatwg,  // parsed and re-serialised the way browsers do (fragment kept)
};

template <>
struct RawEnumTraits<URLNormalizationMode> {
    static constexpr std::array<std::string_view, 2> rawValues{"none", "whatwg"};
};

// The text normalised in `mode`. With whatwg, a text that does not parse as an absolute
// URL comes back unchanged. Never fails.
std::string normalize(URLNormalizationMode mode, std::string_view text);

// --- Scope ---------------------------------------------------------------------------------

// The rule applies everywhere.
struct RewriteScopeGlobal {
    friend bool operator==(const RewriteScopeGlobal&, const RewriteScopeGlobal&) noexcept { return true; }
};

// The rule belongs to one browser entry.
struct RewriteScopeBrowser {
    std::string browser{};
    friend bool operator==(const RewriteScopeBrowser& a, const RewriteScopeBrowser& b) {
        return text::equal(a.browser, b.browser);
    }
};

// The rule belongs to one routing rule.
struct RewriteScopeRule {
    UUID ruleId{};
    friend bool operator==(const RewriteScopeRule&, const RewriteScopeRule&) = default;
};

// Cases in this order: global, browser, rule. Equal when the case and its payload are equal.
using RewriteScope = std::variant<RewriteScopeGlobal, RewriteScopeBrowser, RewriteScopeRule>;

// The case's position (0, 1, 2), then its payload.
inline std::size_t hashValue(const RewriteScope& scope) {
    std::size_t seed = scope.index();
    if (const auto* browser = std::get_if<RewriteScopeBrowser>(&scope)) {
        hashCombine(seed, hashText(browser->browser));
    } else if (const auto* rule = std::get_if<RewriteScopeRule>(&scope)) {
        hashCombine(seed, std::hash<UUID>{}(rule->ruleId));
    }
    return seed;
}

// --- Rule ----------------------------------------------------------------------------------

using TextMap = std::map<std::string, std::string>;

namespace detail {

inline bool isASCIIMap(const TextMap& map) {
    for (const auto& [key, value] : map) {
        if (!text::isASCII(key) || !text::isASCII(value)) return false;
    }
    return true;
}

// The map with keys and values in NFC, so that canonically equivalent maps are identical.
inline TextMap canonicalMap(const TextMap& map) {
    if (isASCIIMap(map)) return map;
    TextMap out;
    for (const auto& [key, value] : map) out.insert_or_assign(text::nfc(key), text::nfc(value));
    return out;
}

inline bool textMapsEqual(const std::optional<TextMap>& a, const std::optional<TextMap>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (isASCIIMap(*a) && isASCIIMap(*b)) return *a == *b;
    return canonicalMap(*a) == canonicalMap(*b);
}

}  // namespace detail

struct URLRewriteRule {
    UUID id{};
    std::string name{};
    bool enabled = true;
    // The literal text, or the regular expression, to find.
    std::string matchPattern{};
    // The literal replacement, or a template with group references ("$1") for a regular
    // expression.
    std::string replacement{};
    bool isRegex = false;
    RewriteScope scope{};
    URLNormalizationMode urlNormalization = URLNormalizationMode::none;
    // Free annotations; "finickyWebOnly": "true" keeps a global rule off links that are not
    // http or https.
    std::optional<TextMap> metadata{};
    std::optional<Date> lastModifiedAt{};

    friend bool operator==(const URLRewriteRule& a, const URLRewriteRule& b) {
        return a.id == b.id && text::equal(a.name, b.name) && a.enabled == b.enabled &&
               text::equal(a.matchPattern, b.matchPattern) && text::equal(a.replacement, b.replacement) &&
               a.isRegex == b.isRegex && a.scope == b.scope && a.urlNormalization == b.urlNormalization &&
               detail::textMapsEqual(a.metadata, b.metadata) && a.lastModifiedAt == b.lastModifiedAt;
    }
};

// A hash over all ten fields, consistent with operator==.
inline std::size_t hashValue(const URLRewriteRule& rule) {
    std::size_t seed = std::hash<UUID>{}(rule.id);
    hashCombine(seed, hashText(rule.name));
    hashCombine(seed, rule.enabled ? 1 : 0);
    hashCombine(seed, hashText(rule.matchPattern));
    hashCombine(seed, hashText(rule.replacement));
    hashCombine(seed, rule.isRegex ? 1 : 0);
    hashCombine(seed, hashValue(rule.scope));
    hashCombine(seed, static_cast<std::size_t>(rule.urlNormalization));
    hashCombine(seed, rule.metadata ? 1 : 0);
    if (rule.metadata) {
        for (const auto& [key, value] : detail::canonicalMap(*rule.metadata)) {
            hashCombine(seed, std::hash<std::string>{}(key));
            hashCombine(seed, std::hash<std::string>{}(value));
        }
    }
    hashCombine(seed, rule.lastModifiedAt ? 1 : 0);
    if (rule.lastModifiedAt) {
        // +0.0 and -0.0 are equal dates and must hash alike.
        const double seconds = rule.lastModifiedAt->timeIntervalSinceReferenceDate;
        hashCombine(seed, std::hash<double>{}(seconds == 0 ? 0.0 : seconds));
    }
    return seed;
}

// --- JSON ----------------------------------------------------------------------------------

namespace json {

// {"type": "global"}, {"type": "browser", "value": text}, {"type": "rule", "value": UUID}.
// Reading is lenient about the case: an unknown "type", or a "rule" whose "value" is not a
// UUID, reads as global; only a missing "type" or a missing or non-text "value" of a browser
// or rule scope fails.
template <>
struct Codec<RewriteScope> {
    static Result<RewriteScope> decode(const Value& v);
    static Value encode(const RewriteScope& scope);
};

// Keys "id", "name", "enabled", "matchPattern", "replacement", "isRegex", "scope" are
// required; "urlNormalization" defaults to none; "metadata" and "lastModifiedAt" are
// optional and written only when present.
template <>
struct Codec<URLRewriteRule> {
    static Result<URLRewriteRule> decode(const Value& v);
    static Value encode(const URLRewriteRule& rule);
};

}  // namespace json
}  // namespace pivra

template <>
struct std::hash<pivra::URLRewriteRule> {
    std::size_t operator()(const pivra::URLRewriteRule& rule) const { return pivra::hashValue(rule); }
};
