#include <pivra/routing/routing_service.hpp>

#include <pivra/matching/rule_matcher.hpp>
#include <pivra/matching/url_rewrite_engine.hpp>
#include <pivra/platform/text.hpp>

#include "platform/shared_library.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <utility>

namespace pivra {

namespace {

const std::string webOnlyKey = "finickyWebOnly";
const std::string exactBrowserActionKey = "finickyExactBrowserAction";

// The kind of link, from its lower-cased scheme. "file" links belong to none of the
// first three and otherwise travel the web path.
enum class LinkClass { web, mail, phone, file };

LinkClass classify(std::string_view lowerScheme) {
    if (lowerScheme == "mailto") return LinkClass::mail;
    if (lowerScheme == "tel") return LinkClass::phone;
    if (lowerScheme == "http" || lowerScheme == "https") return LinkClass::web;
    return LinkClass::file;
}

// A marker in free metadata is set only by the exact value "true".
bool hasMarker(const std::optional<TextMap>& metadata, const std::string& key) {
    if (!metadata) return false;
    const auto it = metadata->find(key);
    return it != metadata->end() && it->second == "true";
}

RouteDecision systemHandler(LinkClass linkClass, const URL& url) {
    switch (linkClass) {
        case LinkClass::mail: return OpenSystemMailHandler{url};
        case LinkClass::phone: return OpenSystemPhoneHandler{url};
        case LinkClass::web:
        case LinkClass::file: break;
    }
    return OpenSystemDefault{url};
}

const std::optional<UUID>& lastUsedIdOf(const RoutingConfiguration& configuration, EntryListKind kind) {
    switch (kind) {
        case EntryListKind::email: return configuration.lastUsedEmailClientId();
        case EntryListKind::phone: return configuration.lastUsedPhoneClientId();
        case EntryListKind::browser: break;
    }
    return configuration.lastUsedBrowserId();
}

// Set membership under canonical equivalence. The names are nearly always ASCII, where a
// plain lookup is the same thing; only otherwise are NFC forms compared. `setIsASCII`
// says that no member needs its NFC form compared.
bool containsText(const std::set<std::string>& set, bool setIsASCII, const std::string& name) {
    if (set.count(name) != 0) return true;
    if (!text::isASCII(name) && set.count(text::nfc(name)) != 0) return true;
    if (setIsASCII) return false;
    for (const auto& member : set) {
        if (!text::isASCII(member) && text::equal(member, name)) return true;
    }
    return false;
}

// The identifier text learned for a lower-cased host, looked up under canonical equivalence.
const std::string* learnedIdentifier(const std::map<std::string, std::string>& learned, bool hostsAreASCII,
                                     const std::string& host) {
    auto it = learned.find(host);
    if (it != learned.end()) return &it->second;
    if (!text::isASCII(host)) {
        it = learned.find(text::nfc(host));
        if (it != learned.end()) return &it->second;
    }
    if (!hostsAreASCII) {
        for (const auto& [key, identifier] : learned) {
            if (!text::isASCII(key) && text::equal(key, host)) return &identifier;
        }
    }
    return nullptr;
}

const BrowserEntry* firstWithBundleIdentifier(const std::vector<BrowserEntry>& entries, std::string_view bundleId) {
    for (const auto& entry : entries) {
        if (text::equal(entry.bundleIdentifier, bundleId)) return &entry;
    }
    return nullptr;
}

// The digest functions of the crypto library, which is opened the first time a made-up
// entry needs an identifier: most processes never do, and mapping the library (with its
// tens of thousands of relocations) would cost every one of them at start.
struct Digests {
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_md5) md5 = nullptr;
};

const Digests& digests() {
    static const Digests loaded = [] {
        Digests d;
        void* library = shared_library::open(PIVRA_CRYPTO_LIBRARY);
        if (library == nullptr) return d;
        if (!shared_library::bind(library, "EVP_Digest", d.digest) || !shared_library::bind(library, "EVP_md5", d.md5)) {
            return Digests();
        }
        return d;
    }();
    return loaded;
}

std::optional<std::string_view> optionalView(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}


}  // namespace

// --- Building blocks ---------------------------------------------------------------------

std::optional<URL> RoutingService::validatedURL(const URL& url) {
    const auto scheme = url.scheme();
    if (!scheme) return std::nullopt;
    // Every user-perceived character takes at least one byte, so only a text longer in
    // bytes than the bound needs its characters counted.
    const std::string& whole = url.absoluteString();
    if (whole.size() > maximumURLLength && text::characterCount(whole, maximumURLLength) > maximumURLLength) {
        return std::nullopt;
    }
    const std::string lower = text::lowercased(*scheme);
    if (lower == "http" || lower == "https" || lower == "mailto" || lower == "tel") return url;
    if (lower == "file" && url.isFileURL() && !url.path().empty()) return url;
    return std::nullopt;
}

URL RoutingService::stripUTMParameters(const URL& url, const std::set<std::string>& parameters) {
    const bool ascii = std::all_of(parameters.begin(), parameters.end(), [](const auto& n) { return text::isASCII(n); });
    return stripParameters(url, parameters, ascii);
}

URL RoutingService::stripConfiguredParameters(const URL& url, const RoutingConfiguration& configuration) {
    return stripParameters(url, configuration.utmStripParameters(), configuration.utmParametersAreASCII());
}

URL RoutingService::stripParameters(const URL& url, const std::set<std::string>& parameters,
                                    bool parametersAreASCII) {
    // Only the query is read and rewritten; a link from which nothing is dropped keeps its
    // own text rather than a re-encoded one.
    auto stripped = URLComponents::removingQueryItems(url, [&](std::string_view name) {
        return containsText(parameters, parametersAreASCII, text::lowercased(name));
    });
    return stripped ? std::move(*stripped) : url;
}

URL RoutingService::applyNormalization(const URL& url, URLNormalizationMode mode) {
    return URLRewriteEngine::readBack(url, normalize(mode, url.absoluteString()));
}

std::vector<URLRewriteRule> RoutingService::enabledRewriteRules(const std::vector<URLRewriteRule>& rules) {
    std::vector<URLRewriteRule> enabled;
    for (const auto& rule : rules) {
        if (rule.enabled) enabled.push_back(rule);
    }
    return enabled;
}

std::optional<BrowserEntry> RoutingService::resolveTargetBrowser(const Rule& rule,
                                                                 const std::vector<BrowserEntry>& entries) {
    if (rule.targetBrowserEntryId) {
        for (const auto& entry : entries) {
            if (entry.id == *rule.targetBrowserEntryId) return entry;
        }
    }
    if (const BrowserEntry* entry = firstWithBundleIdentifier(entries, rule.targetBundleId)) return *entry;
    return std::nullopt;
}

std::string RoutingService::md5UUIDString(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A library that refuses MD5 (a FIPS-only configuration) or cannot be opened leaves the
    // digest zero: the made-up entries then share one identifier, which is still a valid one.
    const Digests& library = digests();
    if (library.digest == nullptr || library.md5 == nullptr ||
        library.digest(text.data(), text.size(), digest.data(), &length, library.md5(), nullptr) != 1 || length != 16) {
        digest.fill(0);
    }
    // A name-based identifier: version 3 in byte 6, the RFC 4122 variant in byte 8.
    digest[6] = static_cast<unsigned char>(0x30 | (digest[6] & 0x0F));
    digest[8] = static_cast<unsigned char>(0x80 | (digest[8] & 0x3F));

    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", digest[0],
                  digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                  digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return std::string(out, 36);
}

std::int64_t RoutingService::preselectedIndex(const std::vector<BrowserEntry>& entries, const URL& url,
                                              EntryListKind kind, const RoutingConfiguration& configuration) {
    if (entries.empty()) return 0;
    switch (configuration.defaultSelectionBehavior()) {
        case DefaultSelectionBehavior::alwaysFirst: return 0;
        case DefaultSelectionBehavior::lastUsed: {
            const auto& lastUsed = lastUsedIdOf(configuration, kind);
            if (!lastUsed) return 0;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].id == *lastUsed) return static_cast<std::int64_t>(i);
            }
            return 0;
        }
        case DefaultSelectionBehavior::smart: {
            const auto host = url.host();
            if (!host) return 0;
            const std::string* identifier =
                learnedIdentifier(configuration.learnedDomainPreferences(), configuration.learnedHostsAreASCII(),
                                  text::lowercased(*host));
            if (!identifier) return 0;
            // Compared with the upper-case text: a learned value in lower case names nothing.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].id.uuidString() == *identifier) return static_cast<std::int64_t>(i);
            }
            return 0;
        }
    }
    return 0;
}

RouteDecision RoutingService::routePhoneLink(const URL& url, bool forcePrivateWindow,
                                             const RoutingConfiguration& configuration) {
    return routeClientLink(url, forcePrivateWindow, configuration, EntryListKind::phone);
}

RouteDecision RoutingService::routeEmailLink(const URL& url, bool forcePrivateWindow,
                                             const RoutingConfiguration& configuration) {
    return routeClientLink(url, forcePrivateWindow, configuration, EntryListKind::email);
}

// The mail and the phone routine differ only in their list, the picker's kind and the
// reason texts.
RouteDecision RoutingService::routeClientLink(const URL& url, bool forcePrivateWindow,
                                              const RoutingConfiguration& configuration, EntryListKind kind) {
    const bool isEmail = kind == EntryListKind::email;
    const LinkClass linkClass = isEmail ? LinkClass::mail : LinkClass::phone;
    const auto& clients = entryList(configuration, kind).entries();
    const auto openIn = [&](const BrowserEntry& client, std::string_view reason) -> RouteDecision {
        return OpenDirect{client, url, forcePrivateWindow || client.openInPrivateWindow, std::string(reason),
                          std::nullopt};
    };
    switch (configuration.activationMode()) {
        case ActivationMode::holdShift:
            if (clients.empty()) return systemHandler(linkClass, url);
            return openIn(clients.front(), isEmail ? reasons::defaultEmailClient : reasons::defaultPhoneClient);
        case ActivationMode::smartFallback:
            if (clients.size() == 1) {
                return openIn(clients.front(), isEmail ? reasons::onlyEmailClient : reasons::onlyPhoneClient);
            }
            break;
        case ActivationMode::always: break;
    }
    if (clients.empty()) return systemHandler(linkClass, url);
    return picker(kind, url, configuration, std::nullopt, false);
}

// --- The decision ------------------------------------------------------------------------

const EntryList& RoutingService::entryList(const RoutingConfiguration& configuration, EntryListKind kind) {
    switch (kind) {
        case EntryListKind::email: return configuration.emailClients_;
        case EntryListKind::phone: return configuration.phoneClients_;
        case EntryListKind::browser: break;
    }
    return configuration.browsers_;
}

RouteDecision RoutingService::picker(EntryListKind kind, const URL& url, const RoutingConfiguration& configuration,
                                     std::optional<std::string> reason, bool bypassTransformations) {
    const EntryList& entries = entryList(configuration, kind);
    return ShowPicker{entries,
                      preselectedIndex(entries.entries(), url, kind, configuration),
                      url,
                      kind == EntryListKind::email,
                      std::move(reason),
                      std::nullopt,
                      bypassTransformations};
}

URL RoutingService::applyEntryRewrites(const std::vector<URLRewriteRule>& rules, const URL& url) {
    // The engine skips disabled rules itself, so the common list of enabled rules needs
    // no filtered copy.
    const bool allEnabled = std::all_of(rules.begin(), rules.end(), [](const auto& r) { return r.enabled; });
    if (allEnabled) return URLRewriteEngine::apply(rules, url);
    return URLRewriteEngine::apply(enabledRewriteRules(rules), url);
}

RouteDecision RoutingService::openInEntry(const BrowserEntry& entry, const URL& current, bool forcePrivateWindow,
                                          std::string_view reason, const RoutingConfiguration& configuration) {
    URL url = applyEntryRewrites(entry.rewriteRules, current);
    if (configuration.globalUTMStrippingEnabled() || entry.stripUTMParams) {
        url = stripConfiguredParameters(url, configuration);
    }
    return OpenDirect{entry, std::move(url), forcePrivateWindow || entry.openInPrivateWindow, std::string(reason),
                      std::nullopt};
}

RouteDecision RoutingService::decide(const IncomingLinkRequest& request, const RoutingConfiguration& configuration) {
    // 1. Only links of the accepted schemes and length are routed at all.
    const auto admitted = validatedURL(request.url());
    if (!admitted) return OpenSystemDefault{request.url()};

    const LinkClass linkClass = classify(text::lowercased(admitted->scheme().value_or(std::string())));

    // 2. Routing switched off: the system's own handlers take everything.
    if (!configuration.isEnabled()) return systemHandler(linkClass, *admitted);

    // 3-4. Shift held: the user chooses from the link's own list; nothing touches the link.
    if ((request.modifierFlags() & IncomingLinkRequest::shiftModifierFlag) != 0) {
        const EntryListKind kind = linkClass == LinkClass::mail    ? EntryListKind::email
                                   : linkClass == LinkClass::phone ? EntryListKind::phone
                                                                   : EntryListKind::browser;
        const auto& entries = entryList(configuration, kind).entries();
        if (entries.empty()) return systemHandler(linkClass, *admitted);
        return picker(kind, *admitted, configuration, std::string(reasons::shiftHeld), true);
    }

    // 5. Phone links never meet rewriting, stripping, the forced browser or the rules.
    if (linkClass == LinkClass::phone) {
        if (request.forcePicker()) {
            const auto& clients = configuration.phoneClients();
            if (clients.empty()) return OpenSystemPhoneHandler{*admitted};
            return picker(EntryListKind::phone, *admitted, configuration, std::nullopt, false);
        }
        return routePhoneLink(*admitted, request.forcePrivateWindow(), configuration);
    }

    const bool isWeb = linkClass == LinkClass::web;
    const bool isMail = linkClass == LinkClass::mail;

    // 6. Global rewrites; rules marked web-only stay off mail and file links. The loop is
    // the engine's own, run here so that leaving rules out needs no filtered copy.
    URL current = *admitted;
    {
        std::string rewritten = current.absoluteString();
        for (const URLRewriteRule& rule : configuration.globalRewriteRules()) {
            if (!isWeb && hasMarker(rule.metadata, webOnlyKey)) continue;
            URLRewriteEngine::applyRuleInPlace(rule, rewritten);
        }
        current = URLRewriteEngine::readBack(current, rewritten);
    }

    // 7. Global tracking-parameter stripping, never for mail links.
    if (configuration.globalUTMStrippingEnabled() && !isMail) {
        current = stripConfiguredParameters(current, configuration);
    }

    // 8. A forced browser that is configured wins over everything below.
    if (request.forcedBrowserBundleId()) {
        if (const BrowserEntry* forced =
                firstWithBundleIdentifier(configuration.browsers(), *request.forcedBrowserBundleId())) {
            return openInEntry(*forced, current, request.forcePrivateWindow(), reasons::forcedBrowser, configuration);
        }
    }

    // 9. Forced picker.
    if (request.forcePicker()) {
        const EntryListKind kind = isMail ? EntryListKind::email : EntryListKind::browser;
        const auto& entries = entryList(configuration, kind).entries();
        if (entries.empty()) return systemHandler(linkClass, current);
        return picker(kind, current, configuration, std::nullopt, false);
    }

    // 10. The first matching rule, in stored order; web-only rules only for web links.
    // What depends only on the link (its forms per normalisation mode, host, comparison
    // form) is worked out once here and shared by every rule.
    const Rule* matched = nullptr;
    {
        RuleMatcher::PreparedLink link(current);
        const auto source = optionalView(request.sourceAppBundleId());
        const auto machine = optionalView(configuration.currentMachineIdentifier());
        const auto& rules = configuration.rules();
        if (const auto* prepared = configuration.preparedRules()) {
            std::function<bool(const Rule&)> webOnly;
            if (!isWeb) webOnly = [](const Rule& rule) { return hasMarker(rule.metadata, webOnlyKey); };
            if (const auto at = RuleMatcher::firstMatchPosition(link, rules, *prepared, source, machine, webOnly)) {
                matched = &rules[*at];
            }
        } else {
            for (const Rule& rule : rules) {
                if (!isWeb && hasMarker(rule.metadata, webOnlyKey)) continue;
                if (RuleMatcher::matches(link, rule, source, machine)) {
                    matched = &rule;
                    break;
                }
            }
        }
    }

    if (!matched) {
        // 11. No rule: mail links go to the mail routine, others by activation mode.
        if (isMail) return routeEmailLink(current, request.forcePrivateWindow(), configuration);
        switch (configuration.activationMode()) {
            case ActivationMode::always: break;
            case ActivationMode::holdShift: return OpenSystemDefault{current};
            case ActivationMode::smartFallback: {
                const auto host = current.host();
                const std::string key = host ? text::lowercased(*host) : std::string();
                if (const std::string* identifier = learnedIdentifier(configuration.learnedDomainPreferences(),
                                                                      configuration.learnedHostsAreASCII(), key)) {
                    for (const auto& entry : configuration.browsers()) {
                        if (entry.id.uuidString() == *identifier) {
                            return openInEntry(entry, current, request.forcePrivateWindow(),
                                               reasons::suggestedBasedOnHistory, configuration);
                        }
                    }
                }
                break;
            }
        }
        if (configuration.browsers().empty()) return OpenSystemDefault{current};
        return picker(EntryListKind::browser, current, configuration, std::nullopt, false);
    }

    // 12. A rule matched. An exact rule opens its target as the rule says, without the
    // target entry's own rewrites, UTM switch or private-window default.
    const Rule& rule = *matched;
    const bool exact = hasMarker(rule.metadata, exactBrowserActionKey);

    current = applyNormalization(current, rule.urlNormalization);
    current = URLRewriteEngine::apply(rule.rewriteRules, current);
    current = applyNormalization(current, rule.urlNormalization);

    auto resolved = resolveTargetBrowser(rule, configuration.browsers());
    if (rule.stripUTMParams || (!exact && resolved && resolved->stripUTMParams)) {
        current = stripConfiguredParameters(current, configuration);
    }

    std::string reason(reasons::matchedRulePrefix);
    reason += rule.name.empty() ? rule.pattern : rule.name;

    BrowserEntry target = resolved ? std::move(*resolved) : madeUpEntry(rule);
    // An exact rule leaves the URL as it stands: its own text reads back as itself.
    if (!exact) current = applyEntryRewrites(target.rewriteRules, current);
    const bool privateWindow = request.forcePrivateWindow() || (!exact && target.openInPrivateWindow);

    return OpenDirect{std::move(target), std::move(current), privateWindow, std::move(reason), rule};
}

BrowserEntry RoutingService::madeUpEntry(const Rule& rule) {
    // The identifier depends on the bundle identifier alone, so every rule naming the same
    // unconfigured application gets the same entry, run after run.
    BrowserEntry entry;
    entry.id = UUID::fromString(md5UUIDString(rule.targetBundleId)).value_or(UUID());
    entry.bundleIdentifier = rule.targetBundleId;
    entry.displayName = rule.targetAppName;
    entry.enabled = true;
    entry.position = 0;
    entry.stripUTMParams = false;
    entry.openInPrivateWindow = false;
    entry.source = BrowserSource::autoDetected;
    entry.isInstalled = true;
    entry.openAsNewInstance = false;
    return entry;
}

}  // namespace pivra
