#include <pivra/routing/command.hpp>

#include <pivra/platform/text.hpp>

#include <algorithm>
#include <array>
#include <vector>

namespace pivra {
namespace {

constexpr std::string_view commandScheme = "pivra";
constexpr std::string_view settingsHost = "settings";
constexpr std::array<std::string_view, 2> routeHosts{"route", "open"};
constexpr std::array<std::string_view, 4> targetSchemes{"http", "https", "mailto", "tel"};
constexpr std::string_view trueFlag = "1";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, start)) {
        out.append(s, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(s, start, std::string::npos);
    s = std::move(out);
}

bool isOneOf(std::string_view value, const auto& list) {
    return std::any_of(list.begin(), list.end(), [value](std::string_view m) { return text::equal(m, value); });
}

// The first item of a name (names compare exactly); null when there is none.
const URLQueryItem* firstItem(const std::vector<URLQueryItem>& items, std::string_view name) {
    const auto it = std::find_if(items.begin(), items.end(),
                                 [name](const URLQueryItem& item) { return text::equal(item.name, name); });
    return it == items.end() ? nullptr : &*it;
}

bool isTrueFlag(const URLQueryItem* item) {
    return item != nullptr && item->value && text::equal(*item->value, trueFlag);
}

}  // namespace

std::optional<URL> PivraCommand::buildRoute(const URL& target, std::optional<std::string_view> source,
                                            std::optional<std::string_view> browser, bool pick,
                                            bool privateWindow, std::optional<std::string_view> container) {
    URLComponents components;
    components.scheme = std::string(commandScheme);
    components.host = "route";

    // "+" goes over as "%2B" so that no reader of the command takes it for a space.
    std::string targetText = target.absoluteString();
    replaceAll(targetText, "+", "%2B");

    std::vector<URLQueryItem> items;
    items.push_back({"url", std::move(targetText)});
    if (source) items.push_back({"source", std::string(*source)});
    if (browser) items.push_back({"browser", std::string(*browser)});
    if (pick) items.push_back({"pick", std::string(trueFlag)});
    if (privateWindow) items.push_back({"private", std::string(trueFlag)});
    if (container && !container->empty()) items.push_back({"container", std::string(*container)});
    components.setQueryItems(items);
    return components.url();
}

std::optional<PivraCommand> PivraCommand::parse(const URL& url) {
    const auto scheme = url.scheme();
    if (!scheme || text::lowercased(*scheme) != commandScheme) return std::nullopt;

    const std::string host = text::lowercased(url.host().value_or(""));
    if (host == settingsHost) return PivraCommand{OpenSettings{}};
    if (!isOneOf(host, routeHosts)) return std::nullopt;

    const auto components = URLComponents::make(url);
    if (!components) return std::nullopt;
    const auto items = components->queryItems();
    if (!items || items->empty()) return std::nullopt;

    const URLQueryItem* urlItem = firstItem(*items, "url");
    if (urlItem == nullptr || !urlItem->value) return std::nullopt;
    std::string targetText = *urlItem->value;
    if (text::hasPrefix(text::lowercased(targetText), "tel:")) {
        replaceAll(targetText, "%2B", "+");
        replaceAll(targetText, "%2b", "+");
    }
    auto target = URL::make(targetText);
    if (!target) return std::nullopt;
    const auto targetScheme = target->scheme();
    if (!targetScheme) return std::nullopt;
    const std::string lowerScheme = text::lowercased(*targetScheme);
    // A command never routes another command.
    if (lowerScheme == commandScheme || !isOneOf(lowerScheme, targetSchemes)) return std::nullopt;

    std::string source(SourceAppSentinel::urlScheme);
    if (const auto* item = firstItem(*items, "source"); item && item->value &&
                                                         isOneOf(*item->value, SourceAppSentinel::all)) {
        source = *item->value;
    }

    std::optional<std::string> browser;
    if (const auto* item = firstItem(*items, "browser"); item && item->value) browser = *item->value;

    std::map<std::string, std::string> metadata;
    if (const auto* item = firstItem(*items, "container"); item && item->value && !item->value->empty())
        metadata.emplace("container", *item->value);

    return PivraCommand{Route{IncomingLinkRequest(
        std::move(*target), std::move(source), IngressOrigin::urlScheme, 0, Date::now(), std::move(metadata),
        std::move(browser), isTrueFlag(firstItem(*items, "pick")), isTrueFlag(firstItem(*items, "private")))}};
}

}  // namespace pivra
