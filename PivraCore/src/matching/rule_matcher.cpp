/*
 * Decides whether a link matches user rules (all, domain, domain suffix, URL prefix, host+path
 * prefix, URL contains, regex), subject to a source-app filter and a machine filter, and words the
 * outcome as a sentence. PreparedRules packs each rule's lowered pattern into one shared string,
 * each pattern preceded by a '.', with an Entry of offsets per rule. When built from a list, it
 * indexes the ASCII rules by exact texts a link must have. PreparedLink computes each
 * normalisation mode's forms of the link on first use and reuses them for every later rule. test
 * applies the source filter, then the machine filter, then compare. firstMatchPosition merges an
 * in-order walk of the unindexed rules with index lookups to find the earliest match.
 */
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
    // The caller passes an already lowered pattern, so these checks can be case-sensitive. At most
    // one scheme and one trailing '/' are removed: "example.com//" becomes "example.com/".
    if (lowerPattern.starts_with("https://")) {
        lowerPattern.remove_prefix(8);
    } else if (lowerPattern.starts_with("http://")) {
        lowerPattern.remove_prefix(7);
    }
    if (lowerPattern.ends_with('/')) lowerPattern.remove_suffix(1);
    return lowerPattern;
}

// A rule with no source apps admits every caller, even one with no source; otherwise the source
// must equal one bundle id under text::equal.
bool sourceAdmitted(const Rule& rule, std::optional<std::string_view> sourceApp) {
    if (rule.sourceApps.empty()) return true;
    if (!sourceApp) return false;
    return std::any_of(rule.sourceApps.begin(), rule.sourceApps.end(),
                       [&](const RuleSourceApp& app) { return text::equal(app.bundleId, *sourceApp); });
}

// The machine identifiers a rule is limited to: trimmed, blanks dropped, order kept.
std::vector<std::string> machineScope(const Rule& rule) {
    std::vector<std::string> scope;
    // An absent identifier list yields an empty scope. add records a scope only when the list is
    // present, and test admits any machine, including none, when the recorded scope is empty (for
    // example, all blanks).
    if (!rule.machineScopeIdentifiers) return scope;
    for (const auto& entry : *rule.machineScopeIdentifiers) {
        std::string id = text::trimmed(entry);
        if (!id.empty()) scope.push_back(std::move(id));
    }
    return scope;
}

// The name shown for a machine: its entry in machineScopeNames, else the identifier.
const std::string& machineName(const Rule& rule, const std::string& id) {
    // The returned reference points either into the rule's map or at `id`, so it lives only as
    // long as both of those.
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

// Texts compare with text::equal rather than bytewise, so two results differing only in how their
// text is encoded can still compare equal.
bool operator==(const RuleMatchResult& a, const RuleMatchResult& b) {
    return a.matched == b.matched && a.matcherFired == b.matcherFired &&
           text::equal(a.normalizedURL, b.normalizedURL) && text::equal(a.explanation, b.explanation);
}

// --- PreparedRules -----------------------------------------------------------------------

RuleMatcher::PreparedRules::PreparedRules(const std::vector<Rule>& rules) {
    // Every rule is added with its expression kept, so each regex rule gets its own OwnedPattern.
    // The index is built last because it reads all entries and uses entries_.size() as its
    // sentinel.
    entries_.reserve(rules.size());
    for (const Rule& rule : rules) add(rule, true);
    patterns_.shrink_to_fit();
    pairs_.shrink_to_fit();
    buildIndex();
}

void RuleMatcher::PreparedRules::buildIndex() {
    // entries_.size() means "no keyed rule in this mode", so the std::min below and the `>= best`
    // checks in firstMatchPosition work without a separate flag.
    firstKeyed_.fill(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        // Skips the stored leading '.'. q is the pattern with any scheme and one trailing '/'
        // removed, as compare tests it.
        const std::string_view p = std::string_view(patterns_).substr(entry.patternOffset + 1, entry.dottedLength - 1);
        const std::string_view q = p.substr(entry.prefixStart, entry.prefixLength);
        std::optional<Key> kind;
        std::string_view key;
        // A pure ASCII pattern matches an ASCII text only byte for byte. A prefix holding a
        // "/" fixes the whole text before the text's first "/"; one without a "/" does not.
        if (entry.patternIsASCII) {
            switch (entry.matchType) {
                // domainSuffix is keyed by the bare pattern; firstMatchPosition looks up the host
                // and every tail after a dot of it.
                case MatchType::domain: kind = Key::host, key = p; break;
                case MatchType::domainSuffix: kind = Key::hostSuffix, key = p; break;
                case MatchType::urlPrefix:
                    // "example.com/docs" is keyed "example.com": any text starting with it has
                    // exactly that head before its first '/'. "example" alone could begin
                    // "example.com" or "example.org", so it stays unkeyed.
                    if (const auto slash = q.find('/'); slash != std::string_view::npos) {
                        kind = Key::comparisonHead, key = q.substr(0, slash);
                    }
                    break;
                case MatchType::hostPathPrefix:
                    if (const auto slash = q.find('/'); slash != std::string_view::npos) {
                        kind = Key::hostPathHead, key = q.substr(0, slash);
                    }
                    break;
                // These types, and every non-ASCII pattern, are never keyed; they land in unkeyed_
                // and are walked in list order.
                case MatchType::all:
                case MatchType::urlContains:
                case MatchType::regex: break;
            }
        }
        if (!kind) {
            unkeyed_.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        // Modes are folded onto the index maps by remainder; firstMatchPosition maps modes the
        // same way.
        const std::size_t mode = static_cast<std::size_t>(entry.urlNormalization) % byKey_.size();
        firstKeyed_[mode] = std::min(firstKeyed_[mode], i);
        auto& map = byKey_[mode][static_cast<std::size_t>(*kind)];
        auto it = map.find(key);
        // Indices are appended in increasing order, so each key's list is in list order, which
        // lets tryKey stop at its first match.
        if (it == map.end()) it = map.emplace(std::string(key), Positions()).first;
        it->second.push_back(static_cast<std::uint32_t>(i));
    }
    // Only a list-built PreparedRules is indexed. A single-rule one from preparedAlone is not, and
    // firstMatchPosition then walks every rule in turn.
    indexed_ = true;
}

// With keepExpression false (preparedAlone), no OwnedPattern is made, and compare relies on
// entry.expression being negative to search through RegexMatcher::matches instead.
void RuleMatcher::PreparedRules::add(const Rule& rule, bool keepExpression) {
    Entry entry;
    entry.matchType = rule.matchType;
    entry.urlNormalization = rule.urlNormalization;
    entry.hasSourceFilter = !rule.sourceApps.empty();
    if (rule.machineScopeIdentifiers) {
        // Recorded whenever the identifier list is present, even when every entry is blank.
        entry.machineScope = static_cast<std::int32_t>(machineScopes_.size());
        machineScopes_.push_back(machineScope(rule));
    }
    // Every pattern is stored after a '.', so domainSuffix can test ".pattern" as a view with no
    // allocation. For `all` and `regex`, only the dot is stored: dottedLength is 1 and p is empty,
    // and the regex text is read from the rule itself.
    entry.patternOffset = patterns_.size();
    patterns_ += '.';
    switch (rule.matchType) {
        case MatchType::all: break;
        case MatchType::regex:
            if (keepExpression) {
                entry.expression = static_cast<std::int32_t>(expressions_.size());
                expressions_.push_back(std::make_shared<const regex_internal::OwnedPattern>(rule.pattern));
            }
            break;
        case MatchType::domain:
        case MatchType::domainSuffix:
        case MatchType::urlPrefix:
        case MatchType::hostPathPrefix:
        case MatchType::urlContains: {
            // Patterns are stored lowered so comparisons against lowered link forms ignore case.
            // The ASCII flag gates both the index and the pair prefilter.
            const std::string lower = text::lowercased(rule.pattern);
            patterns_ += lower;
            entry.patternIsASCII = text::isASCII(lower);
            const std::string_view q = prefixPattern(lower);
            entry.prefixStart = static_cast<std::uint8_t>(q.data() - lower.data());  // a scheme at most
            entry.prefixLength = q.size();
            // Sample pairs for a cheap prefilter. "example" has 6 pairs, and all are kept. A
            // 20-byte pattern has 19 pairs, and k*18/7 picks the pairs starting at 0, 2, 5, 7, 10,
            // 12, 15 and 18, so the first and last pairs are always included.
            if (rule.matchType == MatchType::urlContains && entry.patternIsASCII && lower.size() >= 2) {
                // Up to eight of the pattern's byte pairs, spread over it.
                constexpr std::size_t kept = 8;
                const std::size_t count = lower.size() - 1;
                entry.pairsOffset = static_cast<std::uint32_t>(pairs_.size());
                entry.pairCount = static_cast<std::uint8_t>(std::min(count, kept));
                for (std::size_t k = 0; k < entry.pairCount; ++k) {
                    const std::size_t at = count <= kept ? k : k * (count - 1) / (kept - 1);
                    pairs_.push_back(PreparedLink::BytePairs::slot(static_cast<unsigned char>(lower[at]),
                                                                   static_cast<unsigned char>(lower[at + 1])));
                }
            }
            break;
        }
    }
    // The length includes the leading '.'.
    entry.dottedLength = patterns_.size() - entry.patternOffset;
    entries_.push_back(entry);
}

// --- PreparedLink ------------------------------------------------------------------------

RuleMatcher::PreparedLink::Forms& RuleMatcher::PreparedLink::makeForms(URLNormalizationMode mode) {
    // An out-of-range mode uses slot 0. The slot is overwritten, so any cached lowered forms for
    // that mode are discarded.
    auto& slot = forms_[static_cast<std::size_t>(mode) < forms_.size() ? static_cast<std::size_t>(mode) : 0];
    Forms f;
    // modeText keeps the scheme and case. normalized drops the scheme and lowers only the host
    // part.
    f.modeText = normalize(mode, url_.absoluteString());
    // Host and path come from the normalised text when it still forms a URL. The link's
    // own text needs no second parse.
    if (f.modeText != url_.absoluteString()) f.reparsed = URL::make(f.modeText);
    f.normalized = normalizeURL(f.modeText);
    slot = std::move(f);
    return *slot;
}

RuleMatcher::PreparedLink::Lowered RuleMatcher::PreparedLink::lowered(std::string_view s) {
    std::string lower = text::lowercased(s);
    const bool ascii = text::isASCII(lower);
    return {std::move(lower), ascii};
}

const RuleMatcher::PreparedLink::Lowered& RuleMatcher::PreparedLink::makeNormalizedLower(Forms& f) {
    return f.normalizedLower.emplace(lowered(f.normalized));
}

const RuleMatcher::PreparedLink::Lowered& RuleMatcher::PreparedLink::makeModeTextLower(Forms& f) {
    return f.modeTextLower.emplace(lowered(f.modeText));
}

const RuleMatcher::PreparedLink::Lowered& RuleMatcher::PreparedLink::makeHost(Forms& f) {
    // The host of the form's target, lowered; a link without a host gives an empty text.
    return f.host.emplace(lowered(target(f).host().value_or(std::string())));
}

const RuleMatcher::PreparedLink::Lowered& RuleMatcher::PreparedLink::makeHostPath(Forms& f) {
    auto components = URLComponents::make(target(f));
    // Host and path are joined, and one trailing '/' is dropped to mirror prefixPattern.
    // "example.com/" becomes "example.com", so it still begins with the pattern "example.com". If
    // components cannot be made, only the host is used.
    Lowered hp = lowered(host(f).text + (components ? components->path : std::string()));
    if (!hp.text.empty() && hp.text.back() == '/') hp.text.pop_back();
    return f.hostPath.emplace(std::move(hp));
}

// One bit per adjacent byte pair of the lowered mode text. slot>>6 picks the 64-bit word, and
// slot&63 picks the bit within it. A contains pattern whose sampled pair is missing cannot occur
// in the text.
const RuleMatcher::PreparedLink::BytePairs& RuleMatcher::PreparedLink::makeModeTextPairs(Forms& f) {
    const std::string_view s = modeTextLower(f).text;
    BytePairs pairs;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const std::uint16_t slot = BytePairs::slot(static_cast<unsigned char>(s[i - 1]), static_cast<unsigned char>(s[i]));
        pairs.bits[slot >> 6] |= std::uint64_t{1} << (slot & 63);
    }
    return f.modeTextPairs.emplace(pairs);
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

// normalizedURL is filled even when a filter rejects the rule. matcherFired is set only on a
// match.
RuleMatchResult RuleMatcher::run(PreparedLink& link, const Rule& rule, const PreparedRules& prepared,
                                 std::size_t index, std::optional<std::string_view> sourceApp,
                                 std::optional<std::string_view> machineIdentifier) {
    const PreparedRules::Entry& entry = prepared.entries_[index];
    RuleMatchResult result;
    result.matched = test(link, rule, prepared, index, sourceApp, machineIdentifier, &result.explanation);
    if (result.matched) result.matcherFired = entry.matchType;
    result.normalizedURL = link.forms(entry.urlNormalization).normalized;
    return result;
}

// Filters run before the pattern test and return early, so a rejected rule's pattern (a regex
// included) is never searched. The sentence then names the failed filter.
bool RuleMatcher::test(PreparedLink& link, const Rule& rule, const PreparedRules& prepared, std::size_t index,
                       std::optional<std::string_view> sourceApp, std::optional<std::string_view> machineIdentifier,
                       std::string* sentence) {
    const PreparedRules::Entry& entry = prepared.entries_[index];
    auto& f = link.forms(entry.urlNormalization);
    const bool explain = sentence != nullptr;

    if (entry.hasSourceFilter && !sourceAdmitted(rule, sourceApp)) {
        if (explain) {
            *sentence = "Source must be one of: " +
                        joined(rule.sourceApps, [](const RuleSourceApp& a) { return a.bundleId; }) + ". Got " +
                        std::string(sourceApp.value_or("<none>")) + ".";
        }
        return false;
    }

    // A negative index means the rule had no identifier list at all, so no machine filter applies.
    if (entry.machineScope >= 0) {
        const auto& scope = prepared.machineScopes_[static_cast<std::size_t>(entry.machineScope)];
        const bool admitted =
            scope.empty() ||
            (machineIdentifier && std::any_of(scope.begin(), scope.end(), [&](const std::string& id) {
                 return text::equal(id, *machineIdentifier);
             }));
        if (!admitted) {
            if (explain) {
                *sentence = "Machine filter requires " +
                            joined(scope, [&](const std::string& id) { return machineName(rule, id); }) + "; got " +
                            std::string(machineIdentifier.value_or("<none>")) + ".";
            }
            return false;
        }
    }

    const bool matched = compare(link, f, rule, prepared, entry);
    // The sentence is built after compare. It may compute further cached forms of the link, such
    // as the host.
    if (explain) *sentence = explanation(link, f, rule, prepared, entry, matched);
    return matched;
}

// The test of the rule's match type, with no sentence: the part every rule of a decision
// goes through, kept small.
bool RuleMatcher::compare(PreparedLink& link, PreparedLink::Forms& f, const Rule& rule, const PreparedRules& prepared,
                          const PreparedRules::Entry& entry) {
    // `dotted` keeps the leading '.', which domainSuffix uses; p is the pattern without it.
    const std::string_view dotted = std::string_view(prepared.patterns_).substr(entry.patternOffset, entry.dottedLength);
    const std::string_view p = dotted.substr(1);
    const text::ScannedText pattern(p, entry.patternIsASCII);
    const auto scanned = [](const PreparedLink::Lowered& form) { return text::ScannedText(form.text, form.ascii); };
    switch (entry.matchType) {
        case MatchType::all: return true;
        case MatchType::domain: return text::equal(scanned(link.host(f)), pattern);
        case MatchType::domainSuffix: {
            const auto& h = link.host(f);
            // A host matches when it equals the pattern or ends with "." plus the pattern.
            // "example.com" matches "a.example.com" but not "badexample.com".
            return text::equal(scanned(h), pattern) ||
                   text::hasSuffix(scanned(h), text::ScannedText(dotted, entry.patternIsASCII));
        }
        case MatchType::urlPrefix:
            return text::hasPrefix(scanned(link.normalizedLower(f)),
                                   text::ScannedText(p.substr(entry.prefixStart, entry.prefixLength), entry.patternIsASCII));
        case MatchType::hostPathPrefix:
            return text::hasPrefix(scanned(link.hostPath(f)),
                                   text::ScannedText(p.substr(entry.prefixStart, entry.prefixLength), entry.patternIsASCII));
        case MatchType::urlContains: {
            // An empty pattern is contained in every text, as an empty prefix begins every
            // text for the prefix types.
            if (p.empty()) return true;
            const auto& lower = link.modeTextLower(f);
            // pairCount is nonzero only for ASCII patterns. The prefilter runs only when the text
            // is also ASCII, where a byte match is the only match. Any missing pair rules the
            // pattern out without a search.
            if (lower.ascii && entry.pairCount > 0) {
                const auto& pairs = link.modeTextPairs(f);
                for (std::size_t k = 0; k < entry.pairCount; ++k) {
                    if (!pairs.has(prepared.pairs_[entry.pairsOffset + k])) return false;
                }
            }
            return text::contains(scanned(lower), pattern);
        }
        case MatchType::regex:
            // Regexes search the mode text with scheme and case intact. The UTF-16 copy is kept on
            // the form, so every regex rule of that mode converts it once.
            return entry.expression >= 0
                       ? prepared.expressions_[static_cast<std::size_t>(entry.expression)]->matches(f.modeText,
                                                                                                   f.modeTextUTF16)
                       : RegexMatcher::matches(f.modeText, rule.pattern);
    }
    // Reached only for a matchType outside the listed values.
    return false;
}

// The sentence for a rule that passed its filters, given the outcome of its test.
std::string RuleMatcher::explanation(PreparedLink& link, PreparedLink::Forms& f, const Rule& rule,
                                     const PreparedRules& prepared, const PreparedRules::Entry& entry, bool matched) {
    const std::string_view dotted = std::string_view(prepared.patterns_).substr(entry.patternOffset, entry.dottedLength);
    const std::string_view p = dotted.substr(1);
    const std::string_view q = p.substr(entry.prefixStart, entry.prefixLength);
    // A failed domainSuffix sentence quotes the dotted form, which is what the host was tested
    // against. Prefix sentences quote q, the stripped pattern.
    switch (entry.matchType) {
        case MatchType::all: return "All URLs match.";
        case MatchType::domain:
            return "Host " + inQuotes(link.host(f).text) + (matched ? " equals " : " does not equal ") + inQuotes(p) +
                   ".";
        case MatchType::domainSuffix:
            return "Host " + inQuotes(link.host(f).text) +
                   (matched ? " matches suffix " + inQuotes(p) : " does not end with " + inQuotes(dotted)) + ".";
        case MatchType::urlPrefix:
            return matched ? "Normalized URL starts with " + inQuotes(q) + "."
                           : "Normalized URL " + inQuotes(f.normalized) + " does not start with " + inQuotes(q) + ".";
        case MatchType::hostPathPrefix:
            return "Host+path " + inQuotes(link.hostPath(f).text) +
                   (matched ? " starts with " : " does not start with ") + inQuotes(q) + ".";
        case MatchType::urlContains:
            return (matched ? "URL contains " : "URL does not contain ") + inQuotes(p) + ".";
        case MatchType::regex:
            return "Regex " + inQuotes(rule.pattern) + (matched ? " matched." : " did not match.");
    }
    return {};
}

// A fresh single-entry, unindexed PreparedRules per call, with the regex left to
// RegexMatcher::matches.
RuleMatcher::PreparedRules RuleMatcher::preparedAlone(const Rule& rule) {
    PreparedRules prepared;
    prepared.add(rule, false);
    return prepared;
}

RuleMatchResult RuleMatcher::evaluate(PreparedLink& link, const Rule& rule, std::optional<std::string_view> sourceApp,
                                      std::optional<std::string_view> machineIdentifier) {
    return run(link, rule, preparedAlone(rule), 0, sourceApp, machineIdentifier);
}

RuleMatchResult RuleMatcher::evaluate(const URL& url, const Rule& rule, std::optional<std::string_view> sourceApp,
                                      std::optional<std::string_view> machineIdentifier) {
    // The link is prepared for this call only, so its forms are not reused by other calls.
    PreparedLink link(url);
    return run(link, rule, preparedAlone(rule), 0, sourceApp, machineIdentifier);
}

RuleMatchResult RuleMatcher::evaluate(PreparedLink& link, const Rule& rule, const PreparedRules& prepared,
                                      std::size_t index, std::optional<std::string_view> sourceApp,
                                      std::optional<std::string_view> machineIdentifier) {
    return run(link, rule, prepared, index, sourceApp, machineIdentifier);
}

bool RuleMatcher::matches(PreparedLink& link, const Rule& rule, std::optional<std::string_view> sourceApp,
                          std::optional<std::string_view> machineIdentifier) {
    return test(link, rule, preparedAlone(rule), 0, sourceApp, machineIdentifier, nullptr);
}

bool RuleMatcher::matches(PreparedLink& link, const Rule& rule, const PreparedRules& prepared, std::size_t index,
                          std::optional<std::string_view> sourceApp,
                          std::optional<std::string_view> machineIdentifier) {
    return test(link, rule, prepared, index, sourceApp, machineIdentifier, nullptr);
}

std::optional<std::size_t> RuleMatcher::firstMatchPosition(PreparedLink& link, const std::vector<Rule>& rules,
                                                           const PreparedRules& prepared,
                                                           std::optional<std::string_view> sourceApp,
                                                           std::optional<std::string_view> machineIdentifier,
                                                           const std::function<bool(const Rule&)>& skip) {
    // If the lists differ in length, the index cannot be trusted; only the first `count` rules are
    // ever tested, in order.
    const std::size_t count = std::min(rules.size(), prepared.size());
    const auto matchesAt = [&](std::size_t i) {
        // Skipped rules count as not matching and are never tested.
        return !(skip && skip(rules[i])) && test(link, rules[i], prepared, i, sourceApp, machineIdentifier, nullptr);
    };
    const auto inTurnFrom = [&](std::size_t start) -> std::optional<std::size_t> {
        for (std::size_t i = start; i < count; ++i) {
            if (matchesAt(i)) return i;
        }
        return std::nullopt;
    };
    if (!prepared.indexed_ || count != rules.size()) return inTurnFrom(0);

    // Unkeyed rules are walked in list order throughout, so that those whose evaluation
    // can be seen (an expression that does not compile is reported) are evaluated exactly
    // as in a walk of the whole list. First those before every keyed rule: a match there
    // needs no lookup at all.
    const auto& unkeyed = prepared.unkeyed_;
    // The earliest keyed rule across both modes; no unkeyed rule before it needs a lookup.
    const std::size_t firstKeyed = std::min(prepared.firstKeyed_[0], prepared.firstKeyed_[1]);
    std::size_t next = 0;  // in `unkeyed`
    for (; next < unkeyed.size() && unkeyed[next] < firstKeyed; ++next) {
        if (matchesAt(unkeyed[next])) return unkeyed[next];
    }

    // The earliest keyed rule that matches: only the rules keyed by the link's own texts
    // can, and each key's rules are in list order, so the first that matches is that key's
    // earliest.
    std::size_t best = count;
    // Stops at the first index not below `best`, since no later one can improve it, and at the
    // first match, since the list is in order.
    const auto tryKey = [&](const PreparedRules::KeyMap& map, std::string_view key) {
        const auto it = map.find(key);
        if (it == map.end()) return;
        for (const std::uint32_t i : it->second) {
            if (i >= best) return;
            if (matchesAt(i)) {
                best = i;
                return;
            }
        }
    };
    using Key = PreparedRules::Key;
    for (const URLNormalizationMode mode : {URLNormalizationMode::none, URLNormalizationMode::whatwg}) {
        const std::size_t m = static_cast<std::size_t>(mode) % prepared.byKey_.size();
        // This mode's keyed rules all lie at or after its first keyed index, so none can beat the
        // current best.
        if (prepared.firstKeyed_[m] >= best) continue;
        const auto& maps = prepared.byKey_[m];
        const auto& byHost = maps[static_cast<std::size_t>(Key::host)];
        const auto& bySuffix = maps[static_cast<std::size_t>(Key::hostSuffix)];
        const auto& byComparisonHead = maps[static_cast<std::size_t>(Key::comparisonHead)];
        const auto& byHostPathHead = maps[static_cast<std::size_t>(Key::hostPathHead)];
        auto& f = link.forms(mode);
        // A text that is not pure ASCII may equal a pattern under canonical equivalence
        // without equalling its bytes: then the rest of the list is evaluated in turn (the
        // rules before the first keyed one have been, and none matched).
        if (!byHost.empty() || !bySuffix.empty()) {
            const auto& host = link.host(f);
            // Any rule from firstKeyed on may match under canonical equivalence, so the whole rest
            // of the list is walked; rules tried by lookup may be tested again.
            if (!host.ascii) return inTurnFrom(firstKeyed);
            const std::string_view h = host.text;
            if (!byHost.empty()) tryKey(byHost, h);
            if (!bySuffix.empty()) {
                tryKey(bySuffix, h);
                // For the host "a.b.example.com", the lookups try "a.b.example.com",
                // "b.example.com", "example.com" and "com", so a suffix rule is found at any
                // depth.
                for (auto dot = h.find('.'); dot != std::string_view::npos; dot = h.find('.', dot + 1)) {
                    tryKey(bySuffix, h.substr(dot + 1));
                }
            }
        }
        if (!byComparisonHead.empty()) {
            const auto& lower = link.normalizedLower(f);
            if (!lower.ascii) return inTurnFrom(firstKeyed);
            const std::string_view t = lower.text;
            // The head before the first '/', or the whole text when there is none, as buildIndex
            // keyed it.
            tryKey(byComparisonHead, t.substr(0, t.find('/')));
        }
        if (!byHostPathHead.empty()) {
            const auto& hostPath = link.hostPath(f);
            if (!hostPath.ascii) return inTurnFrom(firstKeyed);
            const std::string_view t = hostPath.text;
            tryKey(byHostPathHead, t.substr(0, t.find('/')));
        }
    }
    // The unkeyed rules still pending that lie before `best` are tried in order; a match among
    // them precedes every keyed match found.
    for (; next < unkeyed.size() && unkeyed[next] < best; ++next) {
        if (matchesAt(unkeyed[next])) return unkeyed[next];
    }
    if (best < count) return best;
    return std::nullopt;
}

std::optional<RuleMatch> RuleMatcher::firstMatch(const URL& url, const std::vector<Rule>& rules,
                                                 std::optional<std::string_view> sourceApp,
                                                 std::optional<std::string_view> machineIdentifier) {
    // One link serves every rule, so its forms are computed once. Each rule is prepared alone, and
    // every rule is tested until one matches, with its explanation built.
    PreparedLink link(url);
    for (const Rule& rule : rules) {
        auto result = run(link, rule, preparedAlone(rule), 0, sourceApp, machineIdentifier);
        if (result.matched) return RuleMatch{rule, std::move(result)};
    }
    return std::nullopt;
}

}  // namespace pivra
