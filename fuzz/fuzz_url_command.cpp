// Arbitrary bytes through the URL layer and the command codec. Besides "no crash", it checks
// the promises callers build on: a URL always splits into components and is written back
// byte for byte, query items read back as they were written, and a web or mail target sent
// through a route command comes back as the same link.

#include <pivra/platform/url.hpp>
#include <pivra/routing/command.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace pivra;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void touchAccessors(const URL& u) {
    (void)u.scheme();
    (void)u.host();
    (void)u.port();
    (void)u.user();
    (void)u.password();
    (void)u.path();
    (void)u.pathExtension();
    (void)u.query();
    (void)u.fragment();
    (void)u.isFileURL();
}

// Items cut from the input: "\x01" separates items, "\x02" a name from its value.
std::vector<URLQueryItem> itemsFrom(std::string_view s) {
    std::vector<URLQueryItem> items;
    while (!s.empty()) {
        const std::size_t end = s.find('\x01');
        std::string_view piece = s.substr(0, end);
        URLQueryItem item;
        const std::size_t sep = piece.find('\x02');
        item.name = std::string(piece.substr(0, sep));
        if (sep != std::string_view::npos) item.value = std::string(piece.substr(sep + 1));
        items.push_back(std::move(item));
        if (end == std::string_view::npos) break;
        s.remove_prefix(end + 1);
    }
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    static const URL base = *URL::make("http://a/b/c/d;p?q");
    if (const auto resolved = URL::make(text, base)) touchAccessors(*resolved);

    // Any bytes as query items: written, assembled and read back unchanged.
    {
        URLComponents c;
        c.scheme = "pivra";
        c.host = "route";
        const auto items = itemsFrom(text);
        c.setQueryItems(items);
        const auto u = c.url();
        check(u.has_value());
        const auto back = URLComponents::make(*u);
        check(back.has_value());
        const auto read = back->queryItems();
        // One item with an empty name and no value writes the empty query, which reads
        // back as no items: the one list a query cannot tell apart.
        const bool loneEmpty = items.size() == 1 && items[0] == URLQueryItem{};
        check(read.has_value() && (loneEmpty ? read->empty() : *read == items));
    }

    const auto url = URL::make(text);
    if (!url) return 0;
    touchAccessors(*url);

    const auto components = URLComponents::make(*url);
    check(components.has_value());
    const auto again = components->url();
    check(again.has_value() && again->absoluteString() == url->absoluteString());
    if (const auto items = components->queryItems()) {
        URLComponents copy = *components;
        copy.setQueryItems(*items);
        if (const auto rebuilt = copy.url()) {
            const auto reread = URLComponents::make(*rebuilt);
            check(reread.has_value() && reread->queryItems() == items);
        }
    }

    // Removing query items in place gives what taking the URL apart, keeping the other
    // items and assembling it gives, and a URL whose parts read as those of its text.
    {
        const auto drop = [size](std::string_view name) { return (name.size() + size) % 3 == 0; };
        const auto removed = URLComponents::removingQueryItems(*url, drop);
        std::optional<URL> expected;
        if (const auto items = components->queryItems()) {
            std::vector<URLQueryItem> kept;
            for (const auto& item : *items) {
                if (!drop(item.name)) kept.push_back(item);
            }
            if (kept.size() != items->size()) {
                URLComponents copy = *components;
                copy.setQueryItems(kept.empty() ? std::nullopt : std::optional(kept));
                expected = copy.url();
            }
        }
        check(removed == expected);
        if (removed) {
            const auto reparsed = URL::make(removed->absoluteString());
            check(reparsed.has_value() && *reparsed == *removed);
            check(removed->host() == reparsed->host() && removed->port() == reparsed->port() &&
                  removed->user() == reparsed->user() && removed->password() == reparsed->password());
            const auto split = URLComponents::make(*removed);
            check(split.has_value() && split->url() == removed && split->queryItems() ==
                  URLComponents::make(*reparsed)->queryItems() && split->fragment == URLComponents::make(*reparsed)->fragment);
        }
    }

    (void)PivraCommand::parse(*url);

    const auto command = PivraCommand::buildRoute(*url, text.substr(0, 8), std::nullopt, size % 2 == 0,
                                                  size % 3 == 0, text.substr(0, 4));
    check(command.has_value());
    const auto parsed = PivraCommand::parse(*command);
    const auto scheme = url->scheme();
    std::string lower = scheme.value_or("");
    for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    std::string expected;
    for (char ch : url->absoluteString()) expected += ch == '+' ? std::string("%2B") : std::string(1, ch);
    // An escape cannot stand inside an IP literal, so there the written "%2B" no longer
    // parses and the command is refused; everywhere else the link must come back.
    if ((lower == "http" || lower == "https" || lower == "mailto") && URL::make(expected)) {
        check(parsed.has_value());
        const auto* route = std::get_if<PivraCommand::Route>(&*parsed);
        check(route != nullptr);
        check(route->request.url().absoluteString() == expected);
    }
    return 0;
}
