// The preview of a routing decision and its JSON.

#include "support/routing_fixtures.hpp"

#include <pivra/routing/route_decision_preview.hpp>

#include <gtest/gtest.h>

namespace pivra {
namespace {

using namespace fixtures;

// Builds the preview from the decision, encodes it and serializes it. The serialize result is
// dereferenced without a check, so every case must encode to valid JSON, and the text is compared
// byte for byte.
std::string previewJSON(const RouteDecision& decision) {
    return *json::serialize(json::encode(RouteDecisionPreview::from(decision)));
}

// All entries made here share one id, so these tests tell them apart only by bundle identifier
// ("org." plus the name), display name and profile name.
BrowserEntry profiled(std::string name, std::optional<std::string> profileName) {
    auto e = entry("org." + name, name, "A0000000-0000-4000-8000-000000000001");
    e.profileName = std::move(profileName);
    return e;
}

// The expected strings fix how the display name is built. "  DEFAULT " shows as "Default Profile"
// and "Work " is kept with its trailing space. An empty profile name still adds the separator,
// giving "Empty — ", and a missing one leaves the name alone.
TEST(RouteDecisionPreview, FromEachOutcome) {
    const auto firefox = profiled("Firefox", "  DEFAULT ");
    const auto chrome = profiled("Chrome", "Work ");
    const auto plain = profiled("Plain", std::nullopt);
    const auto empty = profiled("Empty", "");

    // The JSON is compared as a whole string, so each expectation also fixes the key order and
    // which optional keys are left out.
    struct Case {
        const char* name;
        RouteDecision decision;
        std::string json;
    };
    // For openDirect, isEmail and isPhone come from the scheme, ignoring case, and file links are
    // neither. For showPicker, isEmail comes from the decision and isPhone from the scheme, so
    // "mailto:" there gives isEmail false. The system kinds set the flags by kind alone, as
    // "tel:1" under system default shows. The preselected name and summary appear only when the
    // index falls inside the candidates; otherwise the summary counts options.
    const Case cases[] = {
        {"direct, web link, profile label",
         OpenDirect{firefox, url("https://example.com/"), true, "Forced browser", std::nullopt},
         R"j({"kind":"openDirect","summary":"Would open in Firefox — Default Profile","targetBundleId":"org.Firefox",)j"
         R"j("targetDisplayName":"Firefox — Default Profile","finalURL":"https://example.com/","reason":"Forced browser",)j"
         R"j("privateWindow":true,"isEmail":false,"isPhone":false})j"},
        {"direct, mail scheme in capitals",
         OpenDirect{plain, url("MAILTO:a@example.com"), false, "Only email client", std::nullopt},
         R"j({"kind":"openDirect","summary":"Would open in Plain","targetBundleId":"org.Plain",)j"
         R"j("targetDisplayName":"Plain","finalURL":"MAILTO:a@example.com","reason":"Only email client",)j"
         R"j("privateWindow":false,"isEmail":true,"isPhone":false})j"},
        {"direct, phone scheme in capitals, empty profile name",
         OpenDirect{empty, url("TEL:123"), false, "Only phone client", std::nullopt},
         R"j({"kind":"openDirect","summary":"Would open in Empty — ","targetBundleId":"org.Empty",)j"
         R"j("targetDisplayName":"Empty — ","finalURL":"TEL:123","reason":"Only phone client",)j"
         R"j("privateWindow":false,"isEmail":false,"isPhone":true})j"},
        {"direct, file link", OpenDirect{plain, url("file:///tmp/a"), false, "x", std::nullopt},
         R"j({"kind":"openDirect","summary":"Would open in Plain","targetBundleId":"org.Plain",)j"
         R"j("targetDisplayName":"Plain","finalURL":"file:///tmp/a","reason":"x",)j"
         R"j("privateWindow":false,"isEmail":false,"isPhone":false})j"},
        {"picker with preselection; names kept as stored",
         ShowPicker{{firefox, chrome},
                    1,
                    url("https://example.com/"),
                    false,
                    "Shift held: skipped rules and rewrites",
                    std::nullopt,
                    true},
         R"j({"kind":"showPicker","summary":"Would show picker (preselected: Chrome — Work )",)j"
         R"j("finalURL":"https://example.com/","reason":"Shift held: skipped rules and rewrites",)j"
         R"j("privateWindow":false,"isEmail":false,"isPhone":false,"preselectedDisplayName":"Chrome — Work ",)j"
         R"j("pickerCandidates":[{"bundleId":"org.Firefox","displayName":"Firefox — Default Profile"},)j"
         R"j({"bundleId":"org.Chrome","displayName":"Chrome — Work "}]})j"},
        {"picker over phone clients; index out of range",
         ShowPicker{{plain}, 1, url("tel:123"), false, std::nullopt, std::nullopt, false},
         R"j({"kind":"showPicker","summary":"Would show picker (1 options)","finalURL":"tel:123",)j"
         R"j("privateWindow":false,"isEmail":false,"isPhone":true,)j"
         R"j("pickerCandidates":[{"bundleId":"org.Plain","displayName":"Plain"}]})j"},
        {"picker: isEmail from the decision, not the scheme; negative index",
         ShowPicker{{plain, plain}, -1, url("https://example.com/"), true, std::nullopt, std::nullopt, false},
         R"j({"kind":"showPicker","summary":"Would show picker (2 options)","finalURL":"https://example.com/",)j"
         R"j("privateWindow":false,"isEmail":true,"isPhone":false,)j"
         R"j("pickerCandidates":[{"bundleId":"org.Plain","displayName":"Plain"},)j"
         R"j({"bundleId":"org.Plain","displayName":"Plain"}]})j"},
        {"picker over nothing", ShowPicker{{}, 0, url("mailto:a@b.c"), false, std::nullopt, std::nullopt, false},
         R"j({"kind":"showPicker","summary":"Would show picker (0 options)","finalURL":"mailto:a@b.c",)j"
         R"j("privateWindow":false,"isEmail":false,"isPhone":false,"pickerCandidates":[]})j"},
        {"system default", OpenSystemDefault{url("tel:1")},
         R"j({"kind":"openSystemDefault","summary":"Would open via system default","finalURL":"tel:1",)j"
         R"j("privateWindow":false,"isEmail":false,"isPhone":false})j"},
        {"system mail handler", OpenSystemMailHandler{url("https://example.com/")},
         R"j({"kind":"openSystemMailHandler","summary":"Would open via system mail handler",)j"
         R"j("finalURL":"https://example.com/","privateWindow":false,"isEmail":true,"isPhone":false})j"},
        {"system phone handler", OpenSystemPhoneHandler{url("tel:1")},
         R"j({"kind":"openSystemPhoneHandler","summary":"Would open via system phone handler","finalURL":"tel:1",)j"
         R"j("privateWindow":false,"isEmail":false,"isPhone":true})j"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the case name so the table row can be found.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(previewJSON(c.decision), c.json);
    }
}

// Round trip: decoding and re-encoding must give back the exact text. The encoder must therefore
// write keys in this order and keep every optional key present here.
TEST(RouteDecisionPreview, JSONReadsWhatItWrites) {
    const std::string written =
        R"j({"kind":"showPicker","summary":"s","finalURL":"u","reason":"r","privateWindow":false,"isEmail":true,)j"
        R"j("isPhone":false,"preselectedDisplayName":"p","pickerCandidates":[{"bundleId":"b","displayName":"d"}]})j";
    // The literal is known to parse, so the parse result is dereferenced directly.
    auto decoded = json::decode<RouteDecisionPreview>(*json::parse(written));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->kind(), RouteDecisionPreview::Kind::showPicker);
    // pickerCandidates is optional; at(0) would throw on an empty list, so this also proves the
    // decoded list holds the one candidate.
    EXPECT_EQ(decoded->pickerCandidates()->at(0).displayName(), "d");
    EXPECT_EQ(json::serialize(json::encode(*decoded)), written);
}

// Decoding accepts null for the optional reason and pickerCandidates and ignores unknown keys such
// as "extra". It rejects a kind with the wrong case, a missing isPhone, a number where a bool
// belongs, a null summary, a candidate without displayName, and a top level that is not an object.
TEST(RouteDecisionPreview, JSONReading) {
    struct Case {
        const char* json;
        bool ok;
    };
    const Case cases[] = {
        {R"j({"kind":"openSystemDefault","summary":"s","finalURL":"u","privateWindow":false,"isEmail":false,)j"
         R"j("isPhone":false,"reason":null,"pickerCandidates":null,"extra":1})j",
         true},
        {R"j({"kind":"OpenDirect","summary":"s","finalURL":"u","privateWindow":false,"isEmail":false,"isPhone":false})j",
         false},
        {R"j({"kind":"openDirect","summary":"s","finalURL":"u","privateWindow":false,"isEmail":false})j", false},
        {R"j({"kind":"openDirect","summary":"s","finalURL":"u","privateWindow":0,"isEmail":false,"isPhone":false})j",
         false},
        {R"j({"kind":"openDirect","summary":null,"finalURL":"u","privateWindow":false,"isEmail":false,"isPhone":false})j",
         false},
        {R"j({"kind":"showPicker","summary":"s","finalURL":"u","privateWindow":false,"isEmail":false,"isPhone":false,)j"
         R"j("pickerCandidates":[{"bundleId":"b"}]})j",
         false},
        {R"j([])j", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto parsed = json::parse(c.json);
        // Every input is valid JSON, so only decoding is meant to fail.
        ASSERT_TRUE(parsed);
        const auto decoded = json::decode<RouteDecisionPreview>(*parsed);
        EXPECT_EQ(decoded.ok(), c.ok);
        if (c.ok) {
            // An explicit null must decode as absent, not as an empty string or list.
            EXPECT_FALSE(decoded->reason().has_value());
            EXPECT_FALSE(decoded->pickerCandidates().has_value());
        }
    }
}

}  // namespace
}  // namespace pivra
