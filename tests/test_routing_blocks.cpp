// The building blocks of the routing decision: the URL check, tracking-parameter
// stripping, normalisation, rule targets, the name-based identifier, picker preselection
// and the mail and phone routines.

#include "support/routing_fixtures.hpp"
#include "support/routing_service_access.hpp"

#include <pivra/routing/routing_service.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace pivra {
namespace {

using namespace fixtures;
using Access = RoutingServiceTestAccess;

std::string padded(std::string_view prefix, std::size_t length) {
    std::string text(prefix);
    text.resize(length, 'a');
    return text;
}

TEST(RoutingBlocks, ValidatedURLAdmitsOnlyRoutableLinks) {
    struct Case {
        std::string link;
        bool admitted;
    };
    const Case cases[] = {
        {padded("https://example.com/", 32768), true},
        {padded("https://example.com/", 32769), false},
        {padded("mailto:", 32769), false},
        {"HTTPS://example.com/", true},
        {"http://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+15550100", true},
        {"file:///tmp/a.html", true},
        {"file:///", true},
        {"file:", false},
        {"file://host", false},
        {"ftp://example.com/", false},
        {"javascript:alert(1)", false},
        {"/relative/path", false},
    };
    for (const auto& c : cases) {
        // Links here reach 32769 characters, so the trace shows only their start.
        SCOPED_TRACE(c.link.substr(0, 40));
        const URL link = url(c.link);
        const auto result = Access::validatedURL(link);
        EXPECT_EQ(result.has_value(), c.admitted);
        if (result) {
            // An admitted link comes back equal to the input, so validation never rewrites it.
            EXPECT_EQ(*result, link);
        }
    }
}

// Results are compared as full absoluteString text, so each case fixes the exact escapes, "?" and
// fragment of the output.
TEST(RoutingBlocks, StripUTMParameters) {
    struct Case {
        std::string link;
        std::set<std::string> parameters;
        std::string expected;
    };
    const Case cases[] = {
        // Item names are lower-cased; fragment and order of the rest stay.
        {"https://example.com/p?UTM_Source=x&q=1#top", {"utm_source"}, "https://example.com/p?q=1#top"},
        // No item left: no "?" either.
        {"https://example.com/p?utm_source=x", {"utm_source"}, "https://example.com/p"},
        // Duplicates and items without value are tested one by one.
        {"https://example.com/?utm_source=a&q&utm_source&utm_medium=b",
         {"utm_source", "utm_medium"},
         "https://example.com/?q"},
        // Members are compared as given, so capitals never match.
        {"https://example.com/p?utm_source=x&q=1", {"UTM_SOURCE"}, "https://example.com/p?utm_source=x&q=1"},
        // Nothing dropped: the text is kept as it was, escapes and all.
        {"https://example.com/p?q=a%20b&r=%7e", {"utm_source"}, "https://example.com/p?q=a%20b&r=%7e"},
        // Something dropped: the items kept are written afresh.
        {"https://example.com/p?utm_source=x&q=a%20b&r=%7e#f", {"utm_source"}, "https://example.com/p?q=a%20b&r=~#f"},
        // A reference that is its query alone would leave no URL: it stays as it was.
        {"?utm_source=x", {"utm_source"}, "?utm_source=x"},
        {"https://example.com/p", {"utm_source"}, "https://example.com/p"},
        {"https://example.com/p?", {"utm_source"}, "https://example.com/p?"},
        {"mailto:a@example.com?subject=hi&utm_source=x", {"utm_source"}, "mailto:a@example.com?subject=hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(Access::stripUTMParameters(url(c.link), c.parameters).absoluteString(), c.expected);
    }
}

// The link's item name is percent-decoded and compared under Unicode canonical equivalence;
// comparing raw bytes or escaped text would never match the set member.
TEST(RoutingBlocks, StripUTMParametersComparesNamesUnderCanonicalEquivalence) {
    // "caf\u00e9" in the set, the decomposed spelling "cafe\u0301" in the link.
    const std::set<std::string> parameters{"caf\xC3\xA9"};
    EXPECT_EQ(Access::stripUTMParameters(url("https://example.com/?cafe%CC%81=1&q=2"), parameters).absoluteString(),
              "https://example.com/?q=2");
}

// Whatwg mode lower-cases scheme and host, drops the default port 80 and resolves "..", but keeps
// the case of the query and fragment. Mode none returns the text untouched.
TEST(RoutingBlocks, ApplyNormalization) {
    EXPECT_EQ(Access::applyNormalization(url("HTTP://Example.COM:80/a/../b?Q#F"), URLNormalizationMode::whatwg)
                  .absoluteString(),
              "http://example.com/b?Q#F");
    EXPECT_EQ(
        Access::applyNormalization(url("HTTP://Example.COM:80/a/../b"), URLNormalizationMode::none).absoluteString(),
        "HTTP://Example.COM:80/a/../b");
}

// Vector equality checks order, so the disabled rule must be dropped without reordering the rest.
TEST(RoutingBlocks, EnabledRewriteRulesKeepsOrder) {
    auto first = rewrite("a", "b");
    auto off = rewrite("c", "d");
    off.enabled = false;
    auto last = rewrite("e", "f");
    EXPECT_EQ(Access::enabledRewriteRules({first, off, last}), (std::vector<URLRewriteRule>{first, last}));
}

// An entry id that matches wins over the bundle identifier. A stale id falls back to the first
// entry with the bundle identifier, "one" before "two". Bundle identifiers compare
// case-sensitively, and an empty list yields nullopt.
TEST(RoutingBlocks, ResolveTargetBrowser) {
    const auto one = entry("org.same", "One", "A0000000-0000-4000-8000-000000000001");
    const auto two = entry("org.same", "Two", "A0000000-0000-4000-8000-000000000002");
    const auto other = entry("org.other", "Other", "A0000000-0000-4000-8000-000000000003");
    const std::vector<BrowserEntry> entries{one, two, other};

    auto byId = rule(MatchType::all, "", "org.same");
    byId.targetBrowserEntryId = other.id;  // the identifier wins over the bundle identifier
    EXPECT_EQ(Access::resolveTargetBrowser(byId, entries), other);

    auto staleId = rule(MatchType::all, "", "org.same");
    staleId.targetBrowserEntryId = uuid("A0000000-0000-4000-8000-0000000000FF");
    EXPECT_EQ(Access::resolveTargetBrowser(staleId, entries), one);

    EXPECT_EQ(Access::resolveTargetBrowser(rule(MatchType::all, "", "ORG.SAME"), entries), std::nullopt);
    EXPECT_EQ(Access::resolveTargetBrowser(rule(MatchType::all, "", "org.same"), {}), std::nullopt);
}

// Each expectation is the MD5 digest of the text, written as upper-case UUID text with the version
// nibble set to 3 and the variant bits to 10. For "abc", digest group "4FB0" becomes "3FB0" and
// "D696" becomes "9696".
TEST(RoutingBlocks, MD5UUIDString) {
    EXPECT_EQ(Access::md5UUIDString("abc"), "90015098-3CD2-3FB0-9696-3F7D28E17F72");
    EXPECT_EQ(Access::md5UUIDString(""), "D41D8CD9-8F00-3204-A980-0998ECF8427E");
    EXPECT_EQ(Access::md5UUIDString("com.unknown.app"), "C129A7B2-5CC0-39C0-9624-ADEE8BDB0A7B");
}

// A rule whose bundle identifier names no known entry gets an entry made up by decide. Its id
// comes from md5UUIDString of the bundle identifier, so two rules for one bundle share that id
// even when their app names differ. The display name follows the rule's targetAppName.
TEST(RoutingBlocks, MadeUpTargetsShareTheirIdentifierByBundle) {
    ConfigSpec spec;
    auto first = rule(MatchType::all, "", "com.unknown.app", "first");
    auto second = rule(MatchType::all, "", "com.unknown.app", "second");
    second.targetAppName = "Another name";
    const auto decideWith = [&](const Rule& r) {
        spec.rules = {r};
        // std::get throws if the decision is not OpenDirect, which fails the test instead of
        // reading the wrong alternative.
        return std::get<OpenDirect>(RoutingService::decide(RequestSpec("https://example.com/").build(), spec.build()));
    };
    const auto a = decideWith(first);
    const auto b = decideWith(second);
    EXPECT_EQ(a.browser.id, b.browser.id);
    EXPECT_EQ(a.browser.id.uuidString(), "C129A7B2-5CC0-39C0-9624-ADEE8BDB0A7B");
    EXPECT_EQ(b.browser.displayName, "Another name");
    EXPECT_EQ(a.browser.source, BrowserSource::autoDetected);
    EXPECT_TRUE(a.browser.isInstalled);
    EXPECT_TRUE(a.browser.rewriteRules.empty());
}

TEST(RoutingBlocks, PreselectedIndex) {
    const auto a = entry("org.a", "A", "A0000000-0000-4000-8000-000000000001");
    const auto b = entry("org.b", "B", "A0000000-0000-4000-8000-000000000002");
    const auto c = entry("org.c", "C", "A0000000-0000-4000-8000-000000000003");
    const std::vector<BrowserEntry> entries{a, b, c};
    // A lower-case copy of b's id shows that learned values are matched against the upper-case
    // uuidString exactly, not case-insensitively.
    std::string lowerB = b.id.uuidString();
    for (auto& ch : lowerB) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    struct Case {
        const char* name;
        DefaultSelectionBehavior behavior;
        EntryListKind kind;
        std::string link;
        std::function<void(ConfigSpec&)> setup;
        std::vector<BrowserEntry> entries;
        std::int64_t expected;
    };
    const auto none = [](ConfigSpec&) {};
    // Expected results for the table: an empty list gives 0, and alwaysFirst ignores any last-used
    // id. lastUsed reads the id stored for the list kind, and an unknown or absent id gives 0.
    // Smart lower-cases the link's host but uses the stored keys as given. A mail link has no
    // host, so even an empty key does not match. The host is compared after percent-decoding,
    // under canonical equivalence.
    const Case cases[] = {
        {"empty list",
         DefaultSelectionBehavior::lastUsed,
         EntryListKind::browser,
         "https://x.org/",
         [&](ConfigSpec& s) { s.lastUsedBrowserId = b.id; },
         {},
         0},
        {"first", DefaultSelectionBehavior::alwaysFirst, EntryListKind::browser, "https://x.org/",
         [&](ConfigSpec& s) { s.lastUsedBrowserId = c.id; }, entries, 0},
        {"last used browser", DefaultSelectionBehavior::lastUsed, EntryListKind::browser, "https://x.org/",
         [&](ConfigSpec& s) { s.lastUsedBrowserId = c.id; }, entries, 2},
        {"last used by kind", DefaultSelectionBehavior::lastUsed, EntryListKind::phone, "tel:1",
         [&](ConfigSpec& s) {
             // Browser and email ids point at c, so an answer of 1 proves the phone kind reads
             // only the phone id.
             s.lastUsedBrowserId = c.id;
             s.lastUsedEmailClientId = c.id;
             s.lastUsedPhoneClientId = b.id;
         },
         entries, 1},
        {"last used unknown", DefaultSelectionBehavior::lastUsed, EntryListKind::email, "mailto:a@x.org",
         [&](ConfigSpec& s) { s.lastUsedEmailClientId = uuid("A0000000-0000-4000-8000-0000000000FF"); }, entries, 0},
        {"last used absent", DefaultSelectionBehavior::lastUsed, EntryListKind::browser, "https://x.org/", none,
         entries, 0},
        {"smart: host lower-cased, value upper-case", DefaultSelectionBehavior::smart, EntryListKind::email,
         "https://X.Org/",
         [&](ConfigSpec& s) {
             // The kind is email but the link is https, so smart matching uses the host whatever
             // the list kind.
             s.learnedDomainPreferences = {{"x.org", c.id.uuidString()}};
         },
         entries, 2},
        {"smart: lower-case value names nothing", DefaultSelectionBehavior::smart, EntryListKind::browser,
         "https://x.org/",
         [&](ConfigSpec& s) {
             s.learnedDomainPreferences = {{"x.org", lowerB}};
         },
         entries, 0},
        {"smart: upper-case learned host never matches", DefaultSelectionBehavior::smart, EntryListKind::browser,
         "https://x.org/",
         [&](ConfigSpec& s) {
             s.learnedDomainPreferences = {{"X.ORG", b.id.uuidString()}};
         },
         entries, 0},
        {"smart: mail link without host", DefaultSelectionBehavior::smart, EntryListKind::email, "mailto:a@x.org",
         [&](ConfigSpec& s) {
             s.learnedDomainPreferences = {{"", b.id.uuidString()}};
         },
         entries, 0},
        {"smart: learned host under canonical equivalence", DefaultSelectionBehavior::smart, EntryListKind::browser,
         "https://caf%C3%A9.org/",
         [&](ConfigSpec& s) {
             s.learnedDomainPreferences = {{"cafe\xCC\x81.org", b.id.uuidString()}};
         },
         entries, 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh spec per case keeps one case's setup from leaking into the next.
        ConfigSpec spec;
        spec.defaultSelectionBehavior = test.behavior;
        test.setup(spec);
        EXPECT_EQ(Access::preselectedIndex(test.entries, url(test.link), test.kind, spec.build()), test.expected);
    }
}

// The two routines share their steps and differ only in list, kind, reasons and handler.
TEST(RoutingBlocks, MailAndPhoneRoutines) {
    const auto one = entry("org.client.one", "One", "A0000000-0000-4000-8000-000000000001");
    auto two = entry("org.client.two", "Two", "A0000000-0000-4000-8000-000000000002");
    // With two flagged, a direct opening uses a private window when forcePrivate is set or the
    // first client's own flag is set.
    two.openInPrivateWindow = true;

    struct Case {
        ActivationMode mode;
        std::vector<BrowserEntry> clients;
        bool forcePrivate;
        // Expected: "picker", "handler", or the reason of a direct opening of the first client.
        std::string phoneOutcome;
        std::string mailOutcome;
        bool privateWindow;
    };
    // With holdShift, any non-empty list opens its first client directly. SmartFallback opens
    // directly only with one client and shows the picker with more. Always shows the picker
    // whenever clients exist. An empty list goes to the system handler in every mode. Picker
    // decisions expect index 0 and no private window, even with forcePrivate set.
    const Case cases[] = {
        {ActivationMode::holdShift, {two, one}, false, "Default phone client", "Default email client", true},
        {ActivationMode::holdShift, {one, two}, false, "Default phone client", "Default email client", false},
        {ActivationMode::holdShift, {one}, true, "Default phone client", "Default email client", true},
        {ActivationMode::holdShift, {}, false, "handler", "handler", false},
        {ActivationMode::smartFallback, {one}, false, "Only phone client", "Only email client", false},
        {ActivationMode::smartFallback, {two}, false, "Only phone client", "Only email client", true},
        {ActivationMode::smartFallback, {one, two}, true, "picker", "picker", false},
        {ActivationMode::smartFallback, {}, false, "handler", "handler", false},
        {ActivationMode::always, {one}, false, "picker", "picker", false},
        {ActivationMode::always, {}, false, "handler", "handler", false},
    };
    for (const auto& c : cases) {
        // Names the mode and client count, since several rows share a mode.
        SCOPED_TRACE(std::string(rawValue(c.mode)) + " with " + std::to_string(c.clients.size()) + " clients");
        ConfigSpec spec;
        spec.activationMode = c.mode;
        spec.emailClients = c.clients;
        spec.phoneClients = c.clients;
        // The browser list plays no part.
        spec.browsers = {entry("org.browser", "Browser", "A0000000-0000-4000-8000-0000000000AA")};
        const auto configuration = spec.build();

        struct Routine {
            RouteDecision decision;
            URL link;
            std::string expected;
            bool isEmail;
        };
        // Expected decisions carry these links unchanged, utm_source included, so under this
        // configuration neither routine strips parameters.
        const URL tel = url("tel:+15550100?utm_source=x");
        const URL mailto = url("mailto:a@example.com?utm_source=x");
        const Routine routines[] = {
            {Access::routePhoneLink(tel, c.forcePrivate, configuration), tel, c.phoneOutcome, false},
            {Access::routeEmailLink(mailto, c.forcePrivate, configuration), mailto, c.mailOutcome, true},
        };
        for (const auto& r : routines) {
            RouteDecision expected = OpenSystemDefault{r.link};
            if (r.expected == "picker") {
                expected = ShowPicker{c.clients, 0, r.link, r.isEmail, std::nullopt, std::nullopt, false};
            } else if (r.expected == "handler") {
                expected = r.isEmail ? RouteDecision(OpenSystemMailHandler{r.link})
                                     : RouteDecision(OpenSystemPhoneHandler{r.link});
            } else {
                // Direct openings always expect the first client of the list, with the row's
                // private-window result and the routine's reason.
                expected = OpenDirect{c.clients.front(), r.link, c.privateWindow, r.expected, std::nullopt};
            }
            // Compares the decisions with == and prints the link on failure, so a mismatch shows
            // which routine failed.
            EXPECT_TRUE(r.decision == expected) << r.link.absoluteString();
        }
    }
}

}  // namespace
}  // namespace pivra
