#include <pivra/links/deep_link_translator.hpp>

#include <pivra/platform/text.hpp>

namespace pivra {
namespace {

// Members are stored in NFC and looked up in NFC, which makes membership an exact,
// case-sensitive test under canonical equivalence.
std::set<std::string> nfcSet(std::initializer_list<std::string_view> members) {
    std::set<std::string> out;
    for (auto m : members) out.insert(text::nfc(m));
    return out;
}

bool contains(const std::set<std::string>& set, std::string_view value) {
    return set.count(text::nfc(value)) != 0;
}

}  // namespace

const std::set<std::string>& DeepLinkTranslator::discordAppBundleIds() {
    static const std::set<std::string> ids =
        nfcSet({"com.hnc.Discord", "com.hnc.DiscordPTB", "com.hnc.DiscordCanary"});
    return ids;
}

const std::set<std::string>& DeepLinkTranslator::discordWebHosts() {
    static const std::set<std::string> hosts =
        nfcSet({"discord.com", "www.discord.com", "ptb.discord.com", "canary.discord.com",
                "discordapp.com", "www.discordapp.com"});
    return hosts;
}

const std::set<std::string>& DeepLinkTranslator::discordInviteHosts() {
    static const std::set<std::string> hosts = nfcSet({"discord.gg", "www.discord.gg"});
    return hosts;
}

URL DeepLinkTranslator::translate(const URL& url, std::string_view targetBundleId) {
    const auto scheme = url.scheme();
    if (!scheme) return url;
    const std::string lowered = text::lowercased(*scheme);
    if (lowered != "http" && lowered != "https") return url;
    if (!contains(discordAppBundleIds(), targetBundleId)) return url;
    if (auto deep = discordDeepLink(url)) return *deep;
    return url;
}

bool DeepLinkTranslator::translates(const URL& url, std::string_view targetBundleId) {
    return !(translate(url, targetBundleId) == url);
}

std::optional<URL> DeepLinkTranslator::discordDeepLink(const URL& url) {
    const auto host = url.host();
    if (!host) return std::nullopt;
    const std::string lowerHost = text::lowercased(*host);
    auto components = URLComponents::make(url);
    if (!components) return std::nullopt;

    const std::string encodedPath = components->percentEncodedPath();
    std::string path;
    if (contains(discordWebHosts(), lowerHost)) {
        path = encodedPath;
    } else if (contains(discordInviteHosts(), lowerHost)) {
        // "/" alone or nothing carries no invite code.
        if (encodedPath.size() <= 1) return std::nullopt;
        path = "/invite" + encodedPath;
    } else {
        return std::nullopt;
    }

    // Query and fragment are left alone, so they are written back as they were.
    components->scheme = "discord";
    components->host = "-";
    components->port.reset();
    components->user.reset();
    components->password.reset();
    components->setPercentEncodedPath(path.empty() ? "/" : path);
    return components->url();
}

}  // namespace pivra
