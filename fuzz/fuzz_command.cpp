// Arbitrary text read as a command URL, and written as the target of a route command: no
// crash, a route always carries an acceptable target and source, and a written web or mail
// target reads back with exactly its own text (each "+" written "%2B"), a phone target with
// its "%2B" turned back into "+", and the other items come back as they were written.
#include <pivra/model/link_request.hpp>
#include <pivra/platform/text.hpp>
#include <pivra/routing/command.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace {

// Every occurrence, byte for byte: the codec's own replacement is literal.
std::string replacedAll(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

bool isAcceptedTarget(const pivra::URL& url) {
    const auto scheme = url.scheme();
    if (!scheme) return false;
    const std::string lowered = pivra::text::lowercased(*scheme);
    return lowered == "http" || lowered == "https" || lowered == "mailto" || lowered == "tel";
}

void checkRoute(const pivra::PivraCommand& command) {
    const auto* route = std::get_if<pivra::PivraCommand::Route>(&command);
    if (route == nullptr) return;
    const auto& request = route->request;
    if (!isAcceptedTarget(request.url())) std::abort();
    const auto& all = pivra::SourceAppSentinel::all;
    if (!request.sourceAppBundleId() ||
        std::find(all.begin(), all.end(), *request.sourceAppBundleId()) == all.end())
        std::abort();
    if (request.origin() != pivra::IngressOrigin::urlScheme || request.modifierFlags() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = pivra::URL::make(text);
    if (!url) return 0;

    // As a command someone asks the application to open.
    if (const auto command = pivra::PivraCommand::parse(*url)) checkRoute(*command);

    // As the target of a command this library writes; the source is now and then one of
    // the known identifiers, else the text itself.
    const auto& all = pivra::SourceAppSentinel::all;
    const std::string_view source = size % 5 == 1 ? all[data[0] % all.size()] : text;
    const auto written = pivra::PivraCommand::buildRoute(*url, source, text, size % 2 == 0, size % 3 == 0, text);
    if (!written) std::abort();  // a "pivra://route" URL with query items always forms
    const auto read = pivra::PivraCommand::parse(*written);
    if (!isAcceptedTarget(*url) || pivra::text::lowercased(*url->scheme()) == "pivra") return 0;
    if (!read) std::abort();
    checkRoute(*read);
    const auto* route = std::get_if<pivra::PivraCommand::Route>(&*read);
    if (route == nullptr) std::abort();

    std::string expected = replacedAll(url->absoluteString(), "+", "%2B");
    if (pivra::text::lowercased(*url->scheme()) == "tel") expected = replacedAll(replacedAll(expected, "%2B", "+"), "%2b", "+");
    const auto& request = route->request;
    if (request.url().absoluteString() != expected) std::abort();

    // The other items come back as written, byte for byte.
    if (request.forcedBrowserBundleId() != std::optional<std::string>(text)) std::abort();
    if (request.forcePicker() != (size % 2 == 0) || request.forcePrivateWindow() != (size % 3 == 0)) std::abort();
    const auto container = request.metadata().find("container");
    if (text.empty() ? !request.metadata().empty()
                     : container == request.metadata().end() || container->second != text)
        std::abort();
    const bool isSentinel = std::find(all.begin(), all.end(), source) != all.end();
    if (*request.sourceAppBundleId() != (isSentinel ? source : pivra::SourceAppSentinel::urlScheme)) std::abort();
    return 0;
}
