#include <pivra/model/link_request.hpp>
#include <pivra/platform/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace pivra;

TEST(IngressOrigin, RawValuesAreTheCaseNames) {
    EXPECT_EQ(fromRawValue<IngressOrigin>("urlScheme"), IngressOrigin::urlScheme);
    EXPECT_EQ(fromRawValue<IngressOrigin>("defaultHandler"), IngressOrigin::defaultHandler);
    for (const char* text : {"urlscheme", "UrlScheme", "", "urlScheme "})
        EXPECT_EQ(fromRawValue<IngressOrigin>(text), std::nullopt) << text;
    // Every case reads back from its own raw value.
    for (const auto origin : allCases<IngressOrigin>())
        EXPECT_EQ(fromRawValue<IngressOrigin>(rawValue(origin)), origin);
    EXPECT_EQ(rawValue(IngressOrigin::servicesMenu), "servicesMenu");
}

TEST(IngressOrigin, JSONIsOneString) {
    EXPECT_EQ(json::serialize(json::encode(IngressOrigin::safariExtension)), "\"safariExtension\"");
    const auto good = json::decode<IngressOrigin>(json::Value("airdrop"));
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, IngressOrigin::airdrop);
    const auto bad = json::decode<IngressOrigin>(json::Value("airDrop"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, json::DecodingError::Kind::dataCorrupted);
    EXPECT_FALSE(json::decode<IngressOrigin>(json::Value(5)));
}

TEST(SourceAppSentinel, AllIsTheOrderedListOfTen) {
    const auto& all = SourceAppSentinel::all;
    ASSERT_EQ(all.size(), 10U);
    EXPECT_EQ(all.front(), "com.pivra.source.handoff");
    EXPECT_EQ(all.back(), "com.pivra.source.cli");
    auto has = [](std::string_view s) {
        return std::find(SourceAppSentinel::all.begin(), SourceAppSentinel::all.end(), s) != SourceAppSentinel::all.end();
    };
    EXPECT_TRUE(has("com.pivra.source.service"));
    EXPECT_FALSE(has("com.pivra.source.services-menu"));
    EXPECT_FALSE(has("com.pivra.source.Share-Extension"));
    EXPECT_FALSE(has("com.pivra.source.requires-multiple-source-apps"));
}

TEST(PivraBundleIDs, OwnershipIsExactEquality) {
    EXPECT_EQ(PivraBundleIDs::all().size(), 4U);
    EXPECT_TRUE(PivraBundleIDs::isOwnedByPivra("com.pivra.app"));
    EXPECT_TRUE(PivraBundleIDs::isOwnedByPivra("com.pivra.app.NativeHost"));
    for (const char* id : {"COM.PIVRA.APP", "com.pivra.app ", "com.pivra.app.Other", "com.pivra.app.shareextension", ""})
        EXPECT_FALSE(PivraBundleIDs::isOwnedByPivra(id)) << id;
}

TEST(IncomingLinkRequest, StoresValuesUnchanged) {
    const auto url = URL::make("ftp://anything");
    ASSERT_TRUE(url);
    const IncomingLinkRequest request(*url, std::string(), IngressOrigin::clipboard, 0x20000 | 0x100000,
                                      Date{12.5}, {{"container", "Work"}}, std::string("com.example.browser"),
                                      true, false);
    EXPECT_EQ(request.url().absoluteString(), "ftp://anything");
    EXPECT_EQ(request.sourceAppBundleId(), std::optional<std::string>(""));  // empty, not absent
    EXPECT_EQ(request.origin(), IngressOrigin::clipboard);
    EXPECT_NE(request.modifierFlags() & IncomingLinkRequest::shiftModifierFlag, 0U);
    EXPECT_EQ(request.receivedAt(), Date{12.5});
    EXPECT_EQ(request.metadata().at("container"), "Work");
    EXPECT_EQ(request.forcedBrowserBundleId(), "com.example.browser");
    EXPECT_TRUE(request.forcePicker());
    EXPECT_FALSE(request.forcePrivateWindow());
}
