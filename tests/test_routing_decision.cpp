// The routing decision, walked through one table: every step for every kind of link, and
// every path to a direct opening with its transformations and private-window rule.

#include "matching/regex_matcher_internal.hpp"
#include "support/routing_fixtures.hpp"

#include <pivra/matching/regex_matcher.hpp>
#include <pivra/routing/route_decision_preview.hpp>
#include <pivra/routing/routing_service.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pivra {
namespace {

using namespace fixtures;

// A readable form of a decision for failure messages.
std::string describe(const RouteDecision& decision) {
    std::string out = *json::serialize(json::encode(RouteDecisionPreview::from(decision)));
    if (const auto* direct = std::get_if<OpenDirect>(&decision)) {
        out += " rule=" + (direct->matchedRule ? direct->matchedRule->name : std::string("<none>"));
    } else if (const auto* picker = std::get_if<ShowPicker>(&decision)) {
        out += " index=" + std::to_string(picker->preselectedIndex) +
               " bypass=" + (picker->bypassTransformations ? "true" : "false");
    }
    return out;
}

RouteDecision direct(const BrowserEntry& entry, std::string_view link, bool privateWindow, std::string reason,
                     std::optional<Rule> rule = std::nullopt) {
    return OpenDirect{entry, url(link), privateWindow, std::move(reason), std::move(rule)};
}

RouteDecision picker(std::vector<BrowserEntry> entries, std::int64_t index, std::string_view link, bool isEmail,
                     std::optional<std::string> reason = std::nullopt, bool bypass = false) {
    return ShowPicker{std::move(entries), index, url(link), isEmail, std::move(reason), std::nullopt, bypass};
}

RouteDecision systemDefault(std::string_view link) { return OpenSystemDefault{url(link)}; }
RouteDecision systemMail(std::string_view link) { return OpenSystemMailHandler{url(link)}; }
RouteDecision systemPhone(std::string_view link) { return OpenSystemPhoneHandler{url(link)}; }

const std::string shiftHeld = "Shift held: skipped rules and rewrites";

// The links every row starts from. Each carries the text "token-a" for the rewrites to
// find and a utm_source item for the stripping to remove.
constexpr std::string_view web = "https://example.com/token-a?utm_source=news&q=1";
constexpr std::string_view mail = "mailto:someone@example.com?subject=token-a&utm_source=news";
constexpr std::string_view file = "file:///tmp/token-a.html?utm_source=news&q=1";
constexpr std::string_view phone = "tel:+15550100";

// The configured launch targets and the rules the rows use, with fixed identities so
// that a row's expectation can name them.
struct World {
    BrowserEntry alpha = entry("org.alpha.browser", "Alpha", "A0000000-0000-4000-8000-000000000001");
    // A browser with every per-entry option switched on: its own rewrites (one of them
    // disabled), its UTM switch and its private-window default.
    BrowserEntry beta = [] {
        auto e = entry("org.beta.browser", "Beta", "B0000000-0000-4000-8000-000000000002");
        e.rewriteRules = {rewrite("q=1", "q=beta"), rewrite("example", "DISABLED")};
        e.rewriteRules[1].enabled = false;
        e.stripUTMParams = true;
        e.openInPrivateWindow = true;
        return e;
    }();
    BrowserEntry mailOne = entry("org.mail.one", "Mail One", "C0000000-0000-4000-8000-000000000003");
    BrowserEntry mailTwo = [] {
        auto e = entry("org.mail.two", "Mail Two", "C0000000-0000-4000-8000-000000000004");
        e.openInPrivateWindow = true;
        return e;
    }();
    BrowserEntry phoneOne = entry("org.phone.one", "Phone One", "D0000000-0000-4000-8000-000000000005");
    BrowserEntry phoneTwo = entry("org.phone.two", "Phone Two", "D0000000-0000-4000-8000-000000000006");

    // Routes example.com to beta, normalising around its own rewrite.
    Rule toBeta = [] {
        auto r = rule(MatchType::domain, "example.com", "org.beta.browser", "Example to Beta");
        r.id = uuid("E0000000-0000-4000-8000-000000000001");
        r.urlNormalization = URLNormalizationMode::whatwg;
        r.rewriteRules = {rewrite("/token-a", "/x/../rule-a")};
        return r;
    }();
    // The same, but exact: beta's own options stay out of it.
    Rule exactToBeta = [this] {
        auto r = toBeta;
        r.id = uuid("E0000000-0000-4000-8000-000000000002");
        r.name = "Exact";
        r.metadata = TextMap{{"finickyExactBrowserAction", "true"}};
        return r;
    }();
    Rule everythingToAlpha = [] {
        auto r = rule(MatchType::all, "", "org.alpha.browser", "Everything");
        r.id = uuid("E0000000-0000-4000-8000-000000000003");
        r.priority = 1000;
        return r;
    }();
    Rule webOnlyToBeta = [] {
        auto r = rule(MatchType::all, "", "org.beta.browser", "Web only");
        r.id = uuid("E0000000-0000-4000-8000-000000000004");
        r.metadata = TextMap{{"finickyWebOnly", "true"}};
        return r;
    }();

    ConfigSpec base() const {
        ConfigSpec c;
        c.browsers = {alpha, beta};
        c.emailClients = {mailOne, mailTwo};
        c.phoneClients = {phoneOne, phoneTwo};
        return c;
    }
};

URLRewriteRule globalRewrite(std::optional<std::string> webOnly = std::nullopt) {
    auto r = rewrite("token-a", "token-g");
    if (webOnly) r.metadata = TextMap{{"finickyWebOnly", *webOnly}};
    return r;
}

struct Row {
    std::string name;
    RequestSpec request;
    std::function<void(ConfigSpec&, const World&)> setup;
    std::function<RouteDecision(const World&)> expected;
};

const auto noSetup = [](ConfigSpec&, const World&) {};
constexpr std::uint64_t shift = 0x20000;

std::vector<Row> rows() {
    return {
        // --- 1. URL check --------------------------------------------------------------
        {"unsupported scheme goes to the default handler as received", RequestSpec("ftp://example.com/token-a"),
         noSetup, [](const World&) { return systemDefault("ftp://example.com/token-a"); }},
        {"oversized mail link goes to the default handler, not the mail handler",
         RequestSpec("mailto:" + std::string(32762, 'a')), noSetup,
         [](const World&) { return systemDefault("mailto:" + std::string(32762, 'a')); }},

        // --- 2. Routing switched off ----------------------------------------------------
        {"off: phone link to phone handler despite Shift and forced picker",
         RequestSpec(phone).withFlags(shift).picking(), [](ConfigSpec& c, const World&) { c.isEnabled = false; },
         [](const World&) { return systemPhone(phone); }},
        {"off: mail link to mail handler", RequestSpec(mail), [](ConfigSpec& c, const World&) { c.isEnabled = false; },
         [](const World&) { return systemMail(mail); }},
        {"off: file link to default handler", RequestSpec(file),
         [](ConfigSpec& c, const World&) { c.isEnabled = false; }, [](const World&) { return systemDefault(file); }},

        // --- 4. Shift held ----------------------------------------------------------------
        {"shift: web link, forced browser and global rewrite ignored",
         RequestSpec(web).withFlags(shift | 0x100000).forcing("org.alpha.browser").picking().privately(),
         [](ConfigSpec& c, const World&) {
             c.globalRewriteRules = {globalRewrite()};
             c.globalUTMStrippingEnabled = true;
         },
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, web, false, shiftHeld, true);
         }},
        {"shift: mail link offers mail clients", RequestSpec(mail).withFlags(shift), noSetup,
         [](const World& w) {
             return picker({w.mailOne, w.mailTwo}, 0, mail, true, shiftHeld, true);
         }},
        {"shift: phone link offers phone clients", RequestSpec(phone).withFlags(shift), noSetup,
         [](const World& w) {
             return picker({w.phoneOne, w.phoneTwo}, 0, phone, false, shiftHeld, true);
         }},
        {"shift: file link offers browsers", RequestSpec(file).withFlags(shift), noSetup,
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, file, false, shiftHeld, true);
         }},
        {"shift: mail link without mail clients", RequestSpec(mail).withFlags(shift),
         [](ConfigSpec& c, const World&) { c.emailClients.clear(); }, [](const World&) { return systemMail(mail); }},
        {"shift: phone link without phone clients", RequestSpec(phone).withFlags(shift),
         [](ConfigSpec& c, const World&) { c.phoneClients.clear(); }, [](const World&) { return systemPhone(phone); }},
        {"shift: web link without browsers", RequestSpec(web).withFlags(shift),
         [](ConfigSpec& c, const World&) { c.browsers.clear(); }, [](const World&) { return systemDefault(web); }},
        {"shift: preselection by the last-used mail client", RequestSpec(mail).withFlags(shift),
         [](ConfigSpec& c, const World& w) {
             c.defaultSelectionBehavior = DefaultSelectionBehavior::lastUsed;
             c.lastUsedEmailClientId = w.mailTwo.id;
             c.lastUsedBrowserId = w.alpha.id;
         },
         [](const World& w) {
             return picker({w.mailOne, w.mailTwo}, 1, mail, true, shiftHeld, true);
         }},
        {"other modifier bits without Shift are ignored", RequestSpec(web).withFlags(0x100000 | 0x40000), noSetup,
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, web, false);
         }},

        // --- 5. Phone links -----------------------------------------------------------------
        {"phone: forced picker", RequestSpec(phone).picking(), noSetup,
         [](const World& w) {
             return picker({w.phoneOne, w.phoneTwo}, 0, phone, false);
         }},
        {"phone: forced picker without phone clients", RequestSpec(phone).picking(),
         [](ConfigSpec& c, const World&) { c.phoneClients.clear(); }, [](const World&) { return systemPhone(phone); }},
        {"phone: rules, rewrites and forced browser never apply", RequestSpec(phone).forcing("org.alpha.browser"),
         [](ConfigSpec& c, const World& w) {
             c.rules = {w.everythingToAlpha};
             c.globalRewriteRules = {rewrite("5550100", "5550199")};
             c.globalUTMStrippingEnabled = true;
         },
         [](const World& w) {
             return picker({w.phoneOne, w.phoneTwo}, 0, phone, false);
         }},
        {"phone: holdShift opens the first client", RequestSpec(phone).privately(),
         [](ConfigSpec& c, const World&) { c.activationMode = ActivationMode::holdShift; },
         [](const World& w) { return direct(w.phoneOne, phone, true, "Default phone client"); }},
        {"phone: smartFallback with one client opens it", RequestSpec(phone),
         [](ConfigSpec& c, const World& w) {
             c.activationMode = ActivationMode::smartFallback;
             c.phoneClients = {w.phoneTwo};
         },
         [](const World& w) { return direct(w.phoneTwo, phone, false, "Only phone client"); }},
        {"phone: smartFallback with two clients shows the picker", RequestSpec(phone),
         [](ConfigSpec& c, const World&) { c.activationMode = ActivationMode::smartFallback; },
         [](const World& w) {
             return picker({w.phoneOne, w.phoneTwo}, 0, phone, false);
         }},
        {"phone: always with one client still shows the picker", RequestSpec(phone),
         [](ConfigSpec& c, const World& w) { c.phoneClients = {w.phoneTwo}; },
         [](const World& w) { return picker({w.phoneTwo}, 0, phone, false); }},
        {"phone: holdShift without clients", RequestSpec(phone),
         [](ConfigSpec& c, const World&) {
             c.activationMode = ActivationMode::holdShift;
             c.phoneClients.clear();
         },
         [](const World&) { return systemPhone(phone); }},

        // --- 6. Global rewrites -----------------------------------------------------------
        {"web link meets web-only global rewrites", RequestSpec(web),
         [](ConfigSpec& c, const World&) { c.globalRewriteRules = {globalRewrite("true")}; },
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, "https://example.com/token-g?utm_source=news&q=1", false);
         }},
        {"mail link skips web-only global rewrites", RequestSpec(mail),
         [](ConfigSpec& c, const World&) { c.globalRewriteRules = {globalRewrite("true")}; },
         [](const World& w) {
             return picker({w.mailOne, w.mailTwo}, 0, mail, true);
         }},
        {"file link skips web-only global rewrites", RequestSpec(file),
         [](ConfigSpec& c, const World&) { c.globalRewriteRules = {globalRewrite("true")}; },
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, file, false);
         }},
        {"the marker is case-sensitive: True rewrites a mail link", RequestSpec(mail),
         [](ConfigSpec& c, const World&) { c.globalRewriteRules = {globalRewrite("True")}; },
         [](const World& w) {
             return picker({w.mailOne, w.mailTwo}, 0, "mailto:someone@example.com?subject=token-g&utm_source=news",
                           true);
         }},
        {"file link meets unmarked global rewrites", RequestSpec(file),
         [](ConfigSpec& c, const World&) { c.globalRewriteRules = {globalRewrite()}; },
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, "file:///tmp/token-g.html?utm_source=news&q=1", false);
         }},

        // --- 7. Global UTM stripping -------------------------------------------------------
        {"web link stripped when switched on", RequestSpec(web),
         [](ConfigSpec& c, const World&) { c.globalUTMStrippingEnabled = true; },
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, "https://example.com/token-a?q=1", false);
         }},
        {"mail link never stripped globally", RequestSpec(mail),
         [](ConfigSpec& c, const World&) { c.globalUTMStrippingEnabled = true; },
         [](const World& w) {
             return picker({w.mailOne, w.mailTwo}, 0, mail, true);
         }},
        {"file link stripped when switched on", RequestSpec(file),
         [](ConfigSpec& c, const World&) { c.globalUTMStrippingEnabled = true; },
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, "file:///tmp/token-a.html?q=1", false);
         }},

        // --- 8. Forced browser ------------------------------------------------------------
        {"forced browser: its enabled rewrites, its UTM switch, its private default",
         RequestSpec(web).forcing("org.beta.browser").picking(),
         [](ConfigSpec& c, const World&) { c.globalRewriteRules = {globalRewrite()}; },
         [](const World& w) { return direct(w.beta, "https://example.com/token-g?q=beta", true, "Forced browser"); }},
        {"forced browser: the global switch strips, forcePrivateWindow opens private",
         RequestSpec(web).forcing("org.alpha.browser").privately(),
         [](ConfigSpec& c, const World&) { c.globalUTMStrippingEnabled = true; },
         [](const World& w) { return direct(w.alpha, "https://example.com/token-a?q=1", true, "Forced browser"); }},
        {"forced browser takes a mail link and strips it", RequestSpec(mail).forcing("org.alpha.browser"),
         [](ConfigSpec& c, const World&) { c.globalUTMStrippingEnabled = true; },
         [](const World& w) {
             return direct(w.alpha, "mailto:someone@example.com?subject=token-a", false, "Forced browser");
         }},
        {"forced browser takes a file link", RequestSpec(file).forcing("org.alpha.browser"), noSetup,
         [](const World& w) { return direct(w.alpha, file, false, "Forced browser"); }},
        {"unknown forced browser falls through to the forced picker",
         RequestSpec(web).forcing("ORG.ALPHA.BROWSER").picking(), noSetup,
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, web, false);
         }},

        // --- 9. Forced picker -------------------------------------------------------------
        {"forced picker over browsers after rewrites; it carries no private flag",
         RequestSpec(web).picking().privately(),
         [](ConfigSpec& c, const World& w) {
             c.globalRewriteRules = {globalRewrite()};
             c.rules = {w.toBeta};
         },
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, "https://example.com/token-g?utm_source=news&q=1", false);
         }},
        {"forced picker over mail clients", RequestSpec(mail).picking(),
         [](ConfigSpec& c, const World& w) { c.rules = {w.everythingToAlpha}; },
         [](const World& w) {
             return picker({w.mailOne, w.mailTwo}, 0, mail, true);
         }},
        {"forced picker over browsers for a file link", RequestSpec(file).picking(), noSetup,
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, file, false);
         }},
        {"forced picker without mail clients", RequestSpec(mail).picking(),
         [](ConfigSpec& c, const World&) {
             c.emailClients.clear();
             c.globalRewriteRules = {globalRewrite()};
         },
         [](const World&) { return systemMail("mailto:someone@example.com?subject=token-g&utm_source=news"); }},
        {"forced picker without browsers", RequestSpec(web).picking(),
         [](ConfigSpec& c, const World&) {
             c.browsers.clear();
             c.globalUTMStrippingEnabled = true;
         },
         [](const World&) { return systemDefault("https://example.com/token-a?q=1"); }},

        // --- 10. Rule matching --------------------------------------------------------------
        {"the earlier of two matching rules wins whatever the priorities", RequestSpec(web),
         [](ConfigSpec& c, const World& w) {
             auto low = w.toBeta;
             low.priority = -5;
             c.rules = {w.everythingToAlpha, low};
         },
         [](const World& w) { return direct(w.alpha, web, false, "Matched rule: Everything", w.everythingToAlpha); }},
        {"web link meets web-only rules", RequestSpec(web),
         [](ConfigSpec& c, const World& w) {
             c.rules = {w.webOnlyToBeta, w.everythingToAlpha};
         },
         [](const World& w) {
             return direct(w.beta, "https://example.com/token-a?q=beta", true, "Matched rule: Web only",
                           w.webOnlyToBeta);
         }},
        {"mail link skips web-only rules and opens in a browser", RequestSpec(mail),
         [](ConfigSpec& c, const World& w) {
             c.rules = {w.webOnlyToBeta, w.everythingToAlpha};
         },
         [](const World& w) { return direct(w.alpha, mail, false, "Matched rule: Everything", w.everythingToAlpha); }},
        {"file link skips web-only rules", RequestSpec(file),
         [](ConfigSpec& c, const World& w) {
             c.rules = {w.webOnlyToBeta, w.everythingToAlpha};
         },
         [](const World& w) { return direct(w.alpha, file, false, "Matched rule: Everything", w.everythingToAlpha); }},
        {"rules see the request's source and the machine identifier", RequestSpec(web).from("com.source.app"),
         [](ConfigSpec& c, const World& w) {
             auto r = w.everythingToAlpha;
             r.sourceApps = {RuleSourceApp{"com.source.app", std::nullopt}};
             r.machineScopeIdentifiers = std::vector<std::string>{"machine-1"};
             c.rules = {r};
             c.currentMachineIdentifier = "machine-1";
         },
         [](const World& w) {
             auto r = w.everythingToAlpha;
             r.sourceApps = {RuleSourceApp{"com.source.app", std::nullopt}};
             r.machineScopeIdentifiers = std::vector<std::string>{"machine-1"};
             return direct(w.alpha, web, false, "Matched rule: Everything", r);
         }},

        // --- 11. No rule matched ------------------------------------------------------------
        {"always: picker with smart preselection", RequestSpec(web),
         [](ConfigSpec& c, const World& w) {
             c.defaultSelectionBehavior = DefaultSelectionBehavior::smart;
             c.learnedDomainPreferences = {{"example.com", w.beta.id.uuidString()}};
         },
         [](const World& w) {
             return picker({w.alpha, w.beta}, 1, web, false);
         }},
        {"always without browsers", RequestSpec(web), [](ConfigSpec& c, const World&) { c.browsers.clear(); },
         [](const World&) { return systemDefault(web); }},
        {"holdShift: default handler with the rewritten and stripped link", RequestSpec(web),
         [](ConfigSpec& c, const World&) {
             c.activationMode = ActivationMode::holdShift;
             c.globalRewriteRules = {globalRewrite()};
             c.globalUTMStrippingEnabled = true;
         },
         [](const World&) { return systemDefault("https://example.com/token-g?q=1"); }},
        {"smartFallback: learned browser with its rewrites, UTM switch and private default",
         RequestSpec("https://EXAMPLE.com/token-a?utm_source=news&q=1"),
         [](ConfigSpec& c, const World& w) {
             c.activationMode = ActivationMode::smartFallback;
             c.learnedDomainPreferences = {{"example.com", w.beta.id.uuidString()}};
         },
         [](const World& w) {
             return direct(w.beta, "https://EXAMPLE.com/token-a?q=beta", true, "Suggested based on history");
         }},
        {"smartFallback: learned value in lower case names nothing", RequestSpec(web),
         [](ConfigSpec& c, const World& w) {
             c.activationMode = ActivationMode::smartFallback;
             std::string lower = w.beta.id.uuidString();
             for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             c.learnedDomainPreferences = {{"example.com", lower}};
         },
         [](const World& w) {
             return picker({w.alpha, w.beta}, 0, web, false);
         }},
        {"smartFallback: a file link without host looks up the empty key", RequestSpec(file).privately(),
         [](ConfigSpec& c, const World& w) {
             c.activationMode = ActivationMode::smartFallback;
             c.learnedDomainPreferences = {{"", w.alpha.id.uuidString()}};
         },
         [](const World& w) { return direct(w.alpha, file, true, "Suggested based on history"); }},
        {"smartFallback without a learned host and without browsers", RequestSpec(web),
         [](ConfigSpec& c, const World&) {
             c.activationMode = ActivationMode::smartFallback;
             c.browsers.clear();
         },
         [](const World&) { return systemDefault(web); }},
        {"mail: holdShift opens the first mail client", RequestSpec(mail),
         [](ConfigSpec& c, const World&) { c.activationMode = ActivationMode::holdShift; },
         [](const World& w) { return direct(w.mailOne, mail, false, "Default email client"); }},
        {"mail: smartFallback with one client, its private default", RequestSpec(mail),
         [](ConfigSpec& c, const World& w) {
             c.activationMode = ActivationMode::smartFallback;
             c.emailClients = {w.mailTwo};
             c.learnedDomainPreferences = {{"", w.alpha.id.uuidString()}};
         },
         [](const World& w) { return direct(w.mailTwo, mail, true, "Only email client"); }},
        {"mail: forcePrivateWindow wins over the client's setting", RequestSpec(mail).privately(),
         [](ConfigSpec& c, const World&) { c.activationMode = ActivationMode::holdShift; },
         [](const World& w) { return direct(w.mailOne, mail, true, "Default email client"); }},
        {"mail: always shows mail clients, with the rewritten link", RequestSpec(mail),
         [](ConfigSpec& c, const World&) { c.globalRewriteRules = {globalRewrite()}; },
         [](const World& w) {
             return picker({w.mailOne, w.mailTwo}, 0, "mailto:someone@example.com?subject=token-g&utm_source=news",
                           true);
         }},
        {"mail: no clients", RequestSpec(mail), [](ConfigSpec& c, const World&) { c.emailClients.clear(); },
         [](const World&) { return systemMail(mail); }},

        // --- 12. A rule matched -------------------------------------------------------------
        {"rule: normalised around its rewrites, then the target's options",
         RequestSpec("https://EXAMPLE.com/x/../token-a?utm_source=news&q=1"),
         [](ConfigSpec& c, const World& w) { c.rules = {w.toBeta}; },
         [](const World& w) {
             return direct(w.beta, "https://example.com/rule-a?q=beta", true, "Matched rule: Example to Beta",
                           w.toBeta);
         }},
        {"exact rule: none of the target's own options", RequestSpec(web),
         [](ConfigSpec& c, const World& w) { c.rules = {w.exactToBeta}; },
         [](const World& w) {
             return direct(w.beta, "https://example.com/rule-a?utm_source=news&q=1", false, "Matched rule: Exact",
                           w.exactToBeta);
         }},
        {"exact rule: its own UTM switch and forcePrivateWindow still apply", RequestSpec(web).privately(),
         [](ConfigSpec& c, const World& w) {
             auto r = w.exactToBeta;
             r.stripUTMParams = true;
             c.rules = {r};
         },
         [](const World& w) {
             auto r = w.exactToBeta;
             r.stripUTMParams = true;
             return direct(w.beta, "https://example.com/rule-a?q=1", true, "Matched rule: Exact", r);
         }},
        {"rule: the rule's UTM switch strips although the target's is off", RequestSpec(web),
         [](ConfigSpec& c, const World& w) {
             auto r = w.everythingToAlpha;
             r.stripUTMParams = true;
             c.rules = {r};
         },
         [](const World& w) {
             auto r = w.everythingToAlpha;
             r.stripUTMParams = true;
             return direct(w.alpha, "https://example.com/token-a?q=1", false, "Matched rule: Everything", r);
         }},
        {"rule: the target entry named by identifier beats an earlier bundle match", RequestSpec(web),
         [](ConfigSpec& c, const World& w) {
             auto r = w.everythingToAlpha;
             r.targetBrowserEntryId = w.beta.id;
             c.rules = {r};
         },
         [](const World& w) {
             auto r = w.everythingToAlpha;
             r.targetBrowserEntryId = w.beta.id;
             return direct(w.beta, "https://example.com/token-a?q=beta", true, "Matched rule: Everything", r);
         }},
        {"rule: an unconfigured target gets a made-up entry; the rule's launch options change nothing",
         RequestSpec(web),
         [](ConfigSpec& c, const World& w) {
             auto r = w.everythingToAlpha;
             r.targetBundleId = "com.unknown.app";
             r.name = "";
             r.pattern = "";
             r.ruleOpenInPrivateWindow = true;
             c.rules = {r};
         },
         [](const World& w) {
             auto r = w.everythingToAlpha;
             r.targetBundleId = "com.unknown.app";
             r.name = "";
             r.pattern = "";
             r.ruleOpenInPrivateWindow = true;
             BrowserEntry made;
             // MD5 of "com.unknown.app" as a version-3 identifier.
             made.id = uuid("C129A7B2-5CC0-39C0-9624-ADEE8BDB0A7B");
             made.bundleIdentifier = "com.unknown.app";
             made.displayName = "Target App";
             return direct(made, web, false, "Matched rule: ", r);
         }},
        {"rule: an empty name gives the pattern as reason", RequestSpec(web),
         [](ConfigSpec& c, const World& w) {
             auto r = w.toBeta;
             r.name = "";
             c.rules = {r};
         },
         [](const World& w) {
             auto r = w.toBeta;
             r.name = "";
             return direct(w.beta, "https://example.com/rule-a?q=beta", true, "Matched rule: example.com", r);
         }},
    };
}

TEST(RoutingDecision, Table) {
    const World world;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        ConfigSpec spec = world.base();
        row.setup(spec, world);
        const RouteDecision actual = RoutingService::decide(row.request.build(), spec.build());
        const RouteDecision expected = row.expected(world);
        EXPECT_TRUE(actual == expected) << "  actual:   " << describe(actual) << "\n  expected: " << describe(expected);
    }
}

// A configuration prepares its rules once: a long list of expressions, more than the shared
// pattern cache keeps, is compiled by the first decision only, and a copy that outlives its
// original decides the same.
TEST(RoutingDecision, RulesArePreparedOncePerConfiguration) {
    const World world;
    ConfigSpec spec = world.base();
    spec.rules.clear();
    for (std::size_t i = 0; i < RegexMatcher::cacheCountLimit + 44; ++i) {
        // Only the scheme is plain text outside the group, so the link cannot be told apart
        // from a match without compiling the expression.
        spec.rules.push_back(
            rule(MatchType::regex, "^https://(host-" + std::to_string(i) + "\\.example/)", "org.beta"));
    }
    spec.rules.push_back(rule(MatchType::domainSuffix, "EXAMPLE.com", "org.beta", "last"));
    const auto request = RequestSpec("https://www.example.com/").build();

    std::optional<RoutingConfiguration> original(spec.build());
    const std::uint64_t before = regex_internal::compilationCount();
    const RouteDecision first = RoutingService::decide(request, *original);
    EXPECT_GE(regex_internal::compilationCount() - before, RegexMatcher::cacheCountLimit + 44);
    const RoutingConfiguration copy = *original;
    original.reset();
    const std::uint64_t compiled = regex_internal::compilationCount();
    const RouteDecision again = RoutingService::decide(request, copy);
    EXPECT_EQ(regex_internal::compilationCount(), compiled);
    EXPECT_TRUE(again == first) << describe(again);
    const auto* opened = std::get_if<OpenDirect>(&again);
    ASSERT_TRUE(opened && opened->matchedRule);
    EXPECT_EQ(opened->matchedRule->name, "last");
}

}  // namespace
}  // namespace pivra
