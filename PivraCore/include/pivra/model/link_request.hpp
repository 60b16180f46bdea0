#pragma once
// The incoming link request and the vocabulary its builders write into it: the ways a
// link can arrive, the source identifiers of the product's own entry points, and the
// bundle identifiers of the product's own executables.

#include <pivra/platform/date.hpp>
#include <pivra/platform/raw_enum.hpp>
#include <pivra/platform/url.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pivra {

// How a link arrived. Raw values are the case names; JSON is one string holding the raw
// value (an unknown text fails to decode as corrupted data). Hashable through std::hash.
enum class IngressOrigin {
    defaultHandler,
    authenticationSession,
    fileOpen,
    handoff,
    airdrop,
    shareExtension,
    safariExtension,
    chromeExtension,
    firefoxExtension,
    servicesMenu,
    clipboard,
    intent,
    urlScheme,
};

template <>
struct RawEnumTraits<IngressOrigin> {
    static constexpr std::array<std::string_view, 13> rawValues{
        "defaultHandler",  "authenticationSession", "fileOpen",        "handoff",
        "airdrop",         "shareExtension",        "safariExtension", "chromeExtension",
        "firefoxExtension", "servicesMenu",         "clipboard",       "intent",
        "urlScheme",
    };
};

// Source identifiers that stand in a request's source field when a link came through one
// of the product's own entry points. Compared like any bundle identifier: exactly.
struct SourceAppSentinel {
    SourceAppSentinel() = delete;

    static constexpr std::string_view handoff = "com.pivra.source.handoff";
    static constexpr std::string_view authenticationSession = "com.pivra.source.authentication-session";
    static constexpr std::string_view airdrop = "com.pivra.source.airdrop";
    static constexpr std::string_view shareExtension = "com.pivra.source.share-extension";
    static constexpr std::string_view servicesMenu = "com.pivra.source.service";
    static constexpr std::string_view safariExtension = "com.pivra.source.safari-extension";
    static constexpr std::string_view chromeExtension = "com.pivra.source.chrome-extension";
    static constexpr std::string_view firefoxExtension = "com.pivra.source.firefox-extension";
    static constexpr std::string_view urlScheme = "com.pivra.source.url-scheme";
    static constexpr std::string_view cli = "com.pivra.source.cli";

    // All ten, in this order (a constant table: nothing to build, safe from any thread).
    static constexpr std::array<std::string_view, 10> all{
        handoff,         authenticationSession, airdrop,          shareExtension, servicesMenu,
        safariExtension, chromeExtension,       firefoxExtension, urlScheme,      cli,
    };
};

// Bundle identifiers of the product's own executables.
struct PivraBundleIDs {
    PivraBundleIDs() = delete;

    static constexpr std::string_view mainApp = "com.pivra.app";
    static constexpr std::string_view shareExtension = "com.pivra.app.ShareExtension";
    static constexpr std::string_view safariExtension = "com.pivra.app.SafariExtension";
    static constexpr std::string_view nativeHost = "com.pivra.app.NativeHost";

    // The set of the four identifiers, built once on first use.
    static const std::set<std::string, std::less<>>& all();

    // True exactly when the identifier equals one of the four (no trimming, no case
    // folding, no prefix test).
    static bool isOwnedByPivra(std::string_view bundleId);
};

// One link to route, with where it came from and how. The fields are fixed when the
// request is built; building stores the values unchanged (no check, no normalisation).
class IncomingLinkRequest {
public:
    // The Shift key among the modifier flags (the only bit the routing decision reads).
    static constexpr std::uint64_t shiftModifierFlag = 0x20000;

    IncomingLinkRequest(URL url, std::optional<std::string> sourceAppBundleId, IngressOrigin origin,
                        std::uint64_t modifierFlags, Date receivedAt,
                        std::map<std::string, std::string> metadata,
                        std::optional<std::string> forcedBrowserBundleId, bool forcePicker,
                        bool forcePrivateWindow)
        : url_(std::move(url)),
          sourceAppBundleId_(std::move(sourceAppBundleId)),
          origin_(origin),
          modifierFlags_(modifierFlags),
          receivedAt_(receivedAt),
          metadata_(std::move(metadata)),
          forcedBrowserBundleId_(std::move(forcedBrowserBundleId)),
          forcePicker_(forcePicker),
          forcePrivateWindow_(forcePrivateWindow) {}

    const URL& url() const noexcept { return url_; }
    const std::optional<std::string>& sourceAppBundleId() const noexcept { return sourceAppBundleId_; }
    IngressOrigin origin() const noexcept { return origin_; }
    std::uint64_t modifierFlags() const noexcept { return modifierFlags_; }
    Date receivedAt() const noexcept { return receivedAt_; }
    const std::map<std::string, std::string>& metadata() const noexcept { return metadata_; }
    const std::optional<std::string>& forcedBrowserBundleId() const noexcept { return forcedBrowserBundleId_; }
    bool forcePicker() const noexcept { return forcePicker_; }
    bool forcePrivateWindow() const noexcept { return forcePrivateWindow_; }

private:
    URL url_;
    std::optional<std::string> sourceAppBundleId_;
    IngressOrigin origin_;
    std::uint64_t modifierFlags_;
    Date receivedAt_;
    std::map<std::string, std::string> metadata_;
    std::optional<std::string> forcedBrowserBundleId_;
    bool forcePicker_;
    bool forcePrivateWindow_;
};

}  // namespace pivra
