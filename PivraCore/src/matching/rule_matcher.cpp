#include <pivra/matching/rule_matcher.hpp>

#include <pivra/matching/regex_matcher.hpp>
#include <pivra/platform/text.hpp>

#include "matching/regex_matcher_internal.hpp"

#include <algorithm>
#include <cstddef>

namespace pivra {

namespace {

constexpr char quote = '"';

bool startsWithIgnoringASCIICase(std::string_view s, std::string_view lowerPrefix) {
    if (s.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

// The pattern of a prefix rule without the scheme a user may have typed with it, and
// without one trailing "/", so "https://example.com/" and "example.com" mean the same.
std::string_view prefixPattern(std::string_view lowerPattern) noexcept {
    if (lowerPattern.starts_with("https://")) {
        lowerPattern.remove_prefix(8);
    } else if (lowerPattern.starts_with("http://")) {
        lowerPattern.remove_prefix(7);
    }
    if (lowerPattern.ends_with('/')) lowerPattern.remove_suffix(1);
    return lowerPattern;
}

bool sourceAdmitted(const Rule& rule, std::optional<std::string_view> sourceApp) {
    if (rule.sourceApps.empty()) return true;
    if (!sourceApp) return false;
    return std::any_of(rule.sourceApps.begin(), rule.sourceApps.end(),
                       [&](const RuleSourceApp& app) { return text::equal(app.bundleId, *sourceApp); });
}

// The machine identifiers a rule is limited to: trimmed, blanks dropped, order kept.
std::vector<std::string> machineScope(const Rule& rule) {
    std::vector<std::string> scope;
    if (!rule.machineScopeIdentifiers) return scope;
    for (const auto& entry : *rule.machineScopeIdentifiers) {
        std::string id = text::trimmed(entry);
        if (!id.empty()) scope.push_back(std::move(id));
    }
    return scope;
}

// The name shown for a machine: its entry in machineScopeNames, else the identifier.
const std::string& machineName(const Rule& rule, const std::string& id) {
    if (!rule.machineScopeNames) return id;
    const TextMap& names = *rule.machineScopeNames;
    if (auto it = names.find(id); it != names.end()) return it->second;
    // Map keys compare under canonical equivalence; the byte lookup above is the fast path.
    for (const auto& [key, name] : names) {
        if (text::equal(key, id)) return name;
    }
    return id;
}

template <typename Range, typename Text>
std::string joined(const Range& items, Text textOf) {
    std::string out;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        out += textOf(item);
        first = false;
    }
    return out;
}

std::string inQuotes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += quote;
    out += s;
    out += quote;
    return out;
}

}  // namespace

bool operator==(const RuleMatchResult& a, const RuleMatchResult& b) {
    return a.matched == b.matched && a.matcherFired == b.matcherFired &&
           text::equal(a.normalizedURL, b.normalizedURL) && text::equal(a.explanation, b.explanation);
}

// --- PreparedRule ------------------------------------------------------------------------

RuleMatcher::PreparedRule::PreparedRule(const Rule& rule, bool keepExpression) {
    if (rule.machineScopeIdentifiers) machineScope_ = machineScope(rule);
    switch (rule.matchType) {
        case MatchType::all: return;
        case MatchType::regex:
            if (keepExpression) expression_ = std::make_shared<const regex_internal::OwnedPattern>(rule.pattern);
            return;
        case MatchType::domain:
        case MatchType::domainSuffix:
        case MatchType::urlPrefix:
        case MatchType::hostPathPrefix:
        case MatchType::urlContains: break;
    }
    pattern_ = text::lowercased(rule.pattern);
    patternIsASCII_ = text::isASCII(pattern_);
    const std::string_view q = prefixPattern(pattern_);
    prefixStart_ = static_cast<std::size_t>(q.data() - pattern_.data());
    prefixLength_ = q.size();
    if (rule.matchType == MatchType::domainSuffix) dottedPattern_ = "." + pattern_;
}

// --- PreparedLink ------------------------------------------------------------------------

RuleMatcher::PreparedLink::Forms& RuleMatcher::PreparedLink::forms(URLNormalizationMode mode) {
    auto& slot = forms_[static_cast<std::size_t>(mode) < forms_.size() ? static_cast<std::size_t>(mode) : 0];
    if (!slot) {
        Forms f;
        f.modeText = normalize(mode, url_.absoluteString());
        // Host and path come from the normalised text when it still forms a URL. The
        // link's own text needs no second parse.
        if (f.modeText != url_.absoluteString()) f.reparsed = URL::make(f.modeText);
        f.normalized = normalizeURL(f.modeText);
        slot = std::move(f);
    }
    return *slot;
}

RuleMatcher::PreparedLink::Lowered RuleMatcher::PreparedLink::lowered(std::string_view s) {
    std::string lower = text::lowercased(s);
    const bool ascii = text::isASCII(lower);
    return {std::move(lower), ascii};
}

const RuleMatcher::PreparedLink::Lowered& RuleMatcher::PreparedLink::normalizedLower(Forms& f) {
    if (!f.normalizedLower) f.normalizedLower = lowered(f.normalized);
    return *f.normalizedLower;
}

const RuleMatcher::PreparedLink::Lowered& RuleMatcher::PreparedLink::modeTextLower(Forms& f) {
    if (!f.modeTextLower) f.modeTextLower = lowered(f.modeText);
    return *f.modeTextLower;
}

const RuleMatcher::PreparedLink::Lowered& RuleMatcher::PreparedLink::host(Forms& f) {
    if (!f.host) f.host = lowered(target(f).host().value_or(std::string()));
    return *f.host;
}

const RuleMatcher::PreparedLink::Lowered& RuleMatcher::PreparedLink::hostPath(Forms& f) {
    if (!f.hostPath) {
        auto components = URLComponents::make(target(f));
        Lowered hp = lowered(host(f).text + (components ? components->path : std::string()));
        if (!hp.text.empty() && hp.text.back() == '/') hp.text.pop_back();
        f.hostPath = std::move(hp);
    }
    return *f.hostPath;
}

// --- RuleMatcher -------------------------------------------------------------------------

std::string RuleMatcher::normalizeURL(std::string_view s) {
    if (startsWithIgnoringASCIICase(s, "https://")) {
        s.remove_prefix(8);
    } else if (startsWithIgnoringASCIICase(s, "http://")) {
        s.remove_prefix(7);
    }
    const auto slash = s.find('/');
    if (slash == std::string_view::npos) return text::lowercased(s);
    std::string out = text::lowercased(s.substr(0, slash));
    out += s.substr(slash);
    return out;
}

RuleMatchResult RuleMatcher::run(PreparedLink& link, const Rule& rule, const PreparedRule& prepared,
                                 std::optional<std::string_view> sourceApp,
                                 std::optional<std::string_view> machineIdentifier, bool explain) {
    auto& f = link.forms(rule.urlNormalization);
    RuleMatchResult result;
    if (explain) result.normalizedURL = f.normalized;

    if (!sourceAdmitted(rule, sourceApp)) {
        if (explain) {
            result.explanation = "Source must be one of: " +
                                 joined(rule.sourceApps, [](const RuleSourceApp& a) { return a.bundleId; }) +
                                 ". Got " + std::string(sourceApp.value_or("<none>")) + ".";
        }
        return result;
    }

    if (prepared.machineScope_) {
        const auto& scope = *prepared.machineScope_;
        const bool admitted =
            scope.empty() ||
            (machineIdentifier && std::any_of(scope.begin(), scope.end(), [&](const std::string& id) {
                 return text::equal(id, *machineIdentifier);
             }));
        if (!admitted) {
            if (explain) {
                result.explanation =
                    "Machine filter requires " +
                    joined(scope, [&](const std::string& id) { return machineName(rule, id); }) + "; got " +
                    std::string(machineIdentifier.value_or("<none>")) + ".";
            }
            return result;
        }
    }

    const std::string& p = prepared.pattern_;
    const text::ScannedText pattern(p, prepared.patternIsASCII_);
    const text::ScannedText q(std::string_view(p).substr(prepared.prefixStart_, prepared.prefixLength_),
                              prepared.patternIsASCII_);
    const auto scanned = [](const PreparedLink::Lowered& form) { return text::ScannedText(form.text, form.ascii); };
    bool matched = false;
    std::string explanation;
    switch (rule.matchType) {
        case MatchType::all:
            matched = true;
            if (explain) explanation = "All URLs match.";
            break;
        case MatchType::domain: {
            const auto& h = link.host(f);
            matched = text::equal(scanned(h), pattern);
            if (explain) {
                explanation =
                    "Host " + inQuotes(h.text) + (matched ? " equals " : " does not equal ") + inQuotes(p) + ".";
            }
            break;
        }
        case MatchType::domainSuffix: {
            const auto& h = link.host(f);
            const std::string& dotted = prepared.dottedPattern_;
            matched = text::equal(scanned(h), pattern) ||
                      text::hasSuffix(scanned(h), text::ScannedText(dotted, prepared.patternIsASCII_));
            if (explain) {
                explanation = "Host " + inQuotes(h.text) +
                              (matched ? " matches suffix " + inQuotes(p) : " does not end with " + inQuotes(dotted)) +
                              ".";
            }
            break;
        }
        case MatchType::urlPrefix: {
            matched = text::hasPrefix(scanned(link.normalizedLower(f)), q);
            if (explain) {
                explanation = matched ? "Normalized URL starts with " + inQuotes(q.text) + "."
                                      : "Normalized URL " + inQuotes(f.normalized) + " does not start with " +
                                            inQuotes(q.text) + ".";
            }
            break;
        }
        case MatchType::hostPathPrefix: {
            const auto& hp = link.hostPath(f);
            matched = text::hasPrefix(scanned(hp), q);
            if (explain) {
                explanation = "Host+path " + inQuotes(hp.text) + (matched ? " starts with " : " does not start with ") +
                              inQuotes(q.text) + ".";
            }
            break;
        }
        case MatchType::urlContains:
            // An empty pattern is contained in every text, as an empty prefix begins every
            // text for the prefix types.
            matched = p.empty() || text::contains(scanned(link.modeTextLower(f)), pattern);
            if (explain) explanation = (matched ? "URL contains " : "URL does not contain ") + inQuotes(p) + ".";
            break;
        case MatchType::regex:
            matched = prepared.expression_ ? prepared.expression_->matches(f.modeText, f.modeTextUTF16)
                                           : RegexMatcher::matches(f.modeText, rule.pattern);
            if (explain) explanation = "Regex " + inQuotes(rule.pattern) + (matched ? " matched." : " did not match.");
            break;
    }

    result.matched = matched;
    if (matched) result.matcherFired = rule.matchType;
    result.explanation = std::move(explanation);
    return result;
}

RuleMatchResult RuleMatcher::evaluate(PreparedLink& link, const Rule& rule, std::optional<std::string_view> sourceApp,
                                      std::optional<std::string_view> machineIdentifier) {
    return run(link, rule, PreparedRule(rule, false), sourceApp, machineIdentifier, true);
}

RuleMatchResult RuleMatcher::evaluate(const URL& url, const Rule& rule, std::optional<std::string_view> sourceApp,
                                      std::optional<std::string_view> machineIdentifier) {
    PreparedLink link(url);
    return run(link, rule, PreparedRule(rule, false), sourceApp, machineIdentifier, true);
}

RuleMatchResult RuleMatcher::evaluate(PreparedLink& link, const Rule& rule, const PreparedRule& prepared,
                                      std::optional<std::string_view> sourceApp,
                                      std::optional<std::string_view> machineIdentifier) {
    return run(link, rule, prepared, sourceApp, machineIdentifier, true);
}

bool RuleMatcher::matches(PreparedLink& link, const Rule& rule, std::optional<std::string_view> sourceApp,
                          std::optional<std::string_view> machineIdentifier) {
    return run(link, rule, PreparedRule(rule, false), sourceApp, machineIdentifier, false).matched;
}

bool RuleMatcher::matches(PreparedLink& link, const Rule& rule, const PreparedRule& prepared,
                          std::optional<std::string_view> sourceApp,
                          std::optional<std::string_view> machineIdentifier) {
    return run(link, rule, prepared, sourceApp, machineIdentifier, false).matched;
}

std::optional<RuleMatch> RuleMatcher::firstMatch(const URL& url, const std::vector<Rule>& rules,
                                                 std::optional<std::string_view> sourceApp,
                                                 std::optional<std::string_view> machineIdentifier) {
    PreparedLink link(url);
    for (const Rule& rule : rules) {
        auto result = run(link, rule, PreparedRule(rule, false), sourceApp, machineIdentifier, true);
        if (result.matched) return RuleMatch{rule, std::move(result)};
    }
    return std::nullopt;
}

}  // namespace pivra
