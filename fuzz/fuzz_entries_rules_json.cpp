// Stored lists of browser entries and of rules, read from arbitrary bytes.
//
// Reading must never crash or hang, and a list that reads must survive writing and reading
// again unchanged. Every rule read is also tested against a link, so hostile patterns reach
// the matcher, and the first match found through a prepared list's index must be the first
// found by testing the rules in turn.
#include <pivra/matching/rule_matcher.hpp>
#include <pivra/model/browser_entry.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/platform/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

template <typename T>
std::optional<std::vector<T>> roundTrip(std::string_view text) {
    auto list = pivra::json::decodeList<T>(text);
    if (!list) return std::nullopt;
    // Everything read holds finite numbers only, so it can always be written.
    const auto written = pivra::json::serialize(pivra::json::encode(*list));
    if (!written) __builtin_trap();
    auto again = pivra::json::decodeList<T>(*written);
    if (!again || !(*again == *list)) __builtin_trap();
    return std::move(*list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto entries = roundTrip<pivra::BrowserEntry>(text)) {
        for (const auto& entry : *entries) {
            auto copy = entry;
            if (pivra::hashValue(copy) != pivra::hashValue(entry)) __builtin_trap();
            (void)entry.fullDisplayName();
        }
    }

    if (auto rules = roundTrip<pivra::Rule>(text)) {
        static const pivra::URL link = *pivra::URL::make("https://Docs.Example.com:8443/a/b%20c?q=1#top");
        pivra::RuleMatcher::PreparedLink prepared(link);
        const auto enabled = pivra::RuleOrdering::enabled(*rules);
        std::optional<std::size_t> inTurn;
        for (std::size_t i = 0; i < enabled.size(); ++i) {
            const auto result = pivra::RuleMatcher::evaluate(prepared, enabled[i], "com.example.source", "machine");
            if (result.matched != result.matcherFired.has_value()) __builtin_trap();
            if (result.matched && !inTurn) inTurn = i;
        }
        // The index of a prepared list finds the same first rule.
        const pivra::RuleMatcher::PreparedRules preparedRules(enabled);
        pivra::RuleMatcher::PreparedLink fresh(link);
        if (pivra::RuleMatcher::firstMatchPosition(fresh, enabled, preparedRules, "com.example.source", "machine") !=
            inTurn) {
            __builtin_trap();
        }
    }
    return 0;
}
