// Random requests under random configurations, both built from the fuzz bytes: the
// decision never crashes, and every picker it returns offers at least one entry with the
// preselected index inside the list. Its preview is written and read back as well.

#include <pivra/model/browser_entry.hpp>
#include <pivra/model/link_request.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/routing/route_decision_preview.hpp>
#include <pivra/routing/routing_service.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace pivra;

// Small vocabularies, so that names meet each other often enough to take every path.
const char* const bundles[] = {"org.a", "org.b", "org.c", "", "ORG.A"};
const char* const hosts[] = {"example.com", "", "sub.example.com", "EXAMPLE.com"};
const char* const links[] = {
    "https://example.com/a?utm_source=x&q=1#f",
    "http://sub.example.com",
    "mailto:a@example.com?utm_source=x",
    "tel:+15550100",
    "file:///tmp/a.html?utm_source=x",
    "file:",
    "ftp://example.com/",
    "HTTPS://EXAMPLE.com/x/../y",
};

std::string pick(FuzzedDataProvider& in, const char* const* list, std::size_t count) {
    return list[in.ConsumeIntegralInRange<std::size_t>(0, count - 1)];
}

template <std::size_t N>
std::string pick(FuzzedDataProvider& in, const char* const (&list)[N]) {
    return pick(in, list, N);
}

std::optional<TextMap> markers(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return std::nullopt;
        case 1: return TextMap{{"finickyWebOnly", in.ConsumeBool() ? "true" : "True"}};
        case 2: return TextMap{{"finickyExactBrowserAction", "true"}};
        default: return TextMap{{"finickyWebOnly", "true"}, {"finickyExactBrowserAction", "true"}};
    }
}

std::vector<URLRewriteRule> rewrites(FuzzedDataProvider& in) {
    std::vector<URLRewriteRule> out(in.ConsumeIntegralInRange(0, 2));
    for (auto& r : out) {
        r.id = UUID::random();
        r.enabled = in.ConsumeBool();
        r.isRegex = in.ConsumeBool();
        r.matchPattern = in.ConsumeRandomLengthString(16);
        r.replacement = in.ConsumeRandomLengthString(16);
        r.urlNormalization = in.ConsumeBool() ? URLNormalizationMode::whatwg : URLNormalizationMode::none;
        r.metadata = markers(in);
    }
    return out;
}

std::vector<BrowserEntry> entries(FuzzedDataProvider& in) {
    std::vector<BrowserEntry> out(in.ConsumeIntegralInRange(0, 3));
    for (auto& e : out) {
        e.id = UUID::random();
        e.bundleIdentifier = pick(in, bundles);
        e.displayName = in.ConsumeRandomLengthString(8);
        if (in.ConsumeBool()) e.profileName = in.ConsumeRandomLengthString(8);
        e.stripUTMParams = in.ConsumeBool();
        e.openInPrivateWindow = in.ConsumeBool();
        e.rewriteRules = rewrites(in);
    }
    return out;
}

std::optional<UUID> someId(FuzzedDataProvider& in, const std::vector<BrowserEntry>& list) {
    if (list.empty() || in.ConsumeBool()) return std::nullopt;
    return list[in.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)].id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);

    auto browsers = entries(in);
    auto emailClients = entries(in);
    auto phoneClients = entries(in);

    std::vector<Rule> rules(in.ConsumeIntegralInRange(0, 4));
    for (auto& r : rules) {
        r.id = UUID::random();
        r.name = in.ConsumeRandomLengthString(8);
        r.matchType = static_cast<MatchType>(in.ConsumeIntegralInRange(0, 6));
        r.pattern = in.ConsumeBool() ? pick(in, hosts) : in.ConsumeRandomLengthString(24);
        r.urlNormalization = in.ConsumeBool() ? URLNormalizationMode::whatwg : URLNormalizationMode::none;
        r.targetBundleId = pick(in, bundles);
        r.targetBrowserEntryId = someId(in, browsers);
        r.stripUTMParams = in.ConsumeBool();
        r.rewriteRules = rewrites(in);
        r.metadata = markers(in);
        if (in.ConsumeBool()) r.sourceApps = {RuleSourceApp{pick(in, bundles), std::nullopt}};
    }
    auto globals = rewrites(in);

    std::map<std::string, std::string> learned;
    if (in.ConsumeBool()) {
        const auto id = someId(in, browsers);
        learned[pick(in, hosts)] = id ? id->uuidString() : in.ConsumeRandomLengthString(36);
    }
    const auto lastUsed = someId(in, browsers);
    const auto lastEmail = someId(in, emailClients);
    const auto lastPhone = someId(in, phoneClients);

    const RoutingConfiguration configuration(
        std::move(browsers), std::move(emailClients), std::move(phoneClients), std::move(rules), std::move(globals),
        {"utm_source", in.ConsumeRandomLengthString(8)}, in.ConsumeBool(),
        static_cast<ActivationMode>(in.ConsumeIntegralInRange(0, 2)),
        static_cast<DefaultSelectionBehavior>(in.ConsumeIntegralInRange(0, 2)), in.ConsumeIntegralInRange(0, 7) != 0,
        std::move(learned), lastUsed, lastEmail, lastPhone, false, {}, ShortlinkResolutionMode::exactHostHTTPAndHTTPS,
        std::nullopt);

    const std::uint64_t flags = in.ConsumeBool() ? 0x20000 | in.ConsumeIntegral<std::uint32_t>() : 0;
    std::optional<std::string> forced;
    if (in.ConsumeBool()) forced = pick(in, bundles);
    const bool forcePicker = in.ConsumeBool();
    const bool forcePrivate = in.ConsumeBool();
    std::optional<std::string> source;
    if (in.ConsumeBool()) source = pick(in, bundles);

    // The link: one of the samples, or the rest of the input as text.
    std::string text = in.ConsumeBool() ? pick(in, links) : in.ConsumeRemainingBytesAsString();
    auto link = URL::make(text);
    if (!link) link = URL::make("https://example.com/");

    const IncomingLinkRequest request(*link, source, IngressOrigin::defaultHandler, flags, Date{0}, {}, forced,
                                      forcePicker, forcePrivate);
    const RouteDecision decision = RoutingService::decide(request, configuration);

    if (const auto* picker = std::get_if<ShowPicker>(&decision)) {
        if (picker->entries.empty()) std::abort();
        if (picker->preselectedIndex < 0 ||
            static_cast<std::uint64_t>(picker->preselectedIndex) >= picker->entries.size()) {
            std::abort();
        }
    }

    const auto written = json::encode(RouteDecisionPreview::from(decision));
    if (!json::decode<RouteDecisionPreview>(written).ok()) std::abort();
    return 0;
}
