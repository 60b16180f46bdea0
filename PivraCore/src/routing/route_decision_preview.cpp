#include <pivra/routing/route_decision_preview.hpp>

#include <pivra/platform/text.hpp>

#include <utility>

namespace pivra {

namespace {

bool hasScheme(const URL& url, std::string_view lowerScheme) {
    const auto scheme = url.scheme();
    return scheme && text::lowercased(*scheme) == lowerScheme;
}

// Every label in the preview is the entry's display name with its profile label.
std::string label(const BrowserEntry& entry) { return entry.fullDisplayName(); }

}  // namespace

RouteDecisionPreview::RouteDecisionPreview(Kind kind, std::string summary, std::optional<std::string> targetBundleId,
                                           std::optional<std::string> targetDisplayName, std::string finalURL,
                                           std::optional<std::string> reason, bool privateWindow, bool isEmail,
                                           bool isPhone, std::optional<std::string> preselectedDisplayName,
                                           std::optional<std::vector<PickerCandidate>> pickerCandidates)
    : kind_(kind),
      summary_(std::move(summary)),
      targetBundleId_(std::move(targetBundleId)),
      targetDisplayName_(std::move(targetDisplayName)),
      finalURL_(std::move(finalURL)),
      reason_(std::move(reason)),
      privateWindow_(privateWindow),
      isEmail_(isEmail),
      isPhone_(isPhone),
      preselectedDisplayName_(std::move(preselectedDisplayName)),
      pickerCandidates_(std::move(pickerCandidates)) {}

RouteDecisionPreview RouteDecisionPreview::from(const RouteDecision& decision) {
    if (const auto* direct = std::get_if<OpenDirect>(&decision)) {
        std::string name = label(direct->browser);
        return {Kind::openDirect,
                "Would open in " + name,
                direct->browser.bundleIdentifier,
                std::move(name),
                direct->finalURL.absoluteString(),
                direct->reason,
                direct->privateWindow,
                hasScheme(direct->finalURL, "mailto"),
                hasScheme(direct->finalURL, "tel"),
                std::nullopt,
                std::nullopt};
    }
    if (const auto* picker = std::get_if<ShowPicker>(&decision)) {
        std::vector<PickerCandidate> candidates;
        candidates.reserve(picker->entries.size());
        for (const auto& entry : picker->entries) candidates.emplace_back(entry.bundleIdentifier, label(entry));

        // Any caller can build a picker, so the index is checked rather than trusted.
        std::optional<std::string> preselected;
        const auto index = picker->preselectedIndex;
        if (index >= 0 && static_cast<std::uint64_t>(index) < picker->entries.size()) {
            preselected = candidates[static_cast<std::size_t>(index)].displayName();
        }
        std::string summary = preselected
                                  ? "Would show picker (preselected: " + *preselected + ")"
                                  : "Would show picker (" + std::to_string(picker->entries.size()) + " options)";
        return {Kind::showPicker,
                std::move(summary),
                std::nullopt,
                std::nullopt,
                picker->finalURL.absoluteString(),
                picker->reason,
                false,
                picker->isEmail,
                hasScheme(picker->finalURL, "tel"),
                std::move(preselected),
                std::move(candidates)};
    }
    if (const auto* system = std::get_if<OpenSystemDefault>(&decision)) {
        return {Kind::openSystemDefault,
                "Would open via system default",
                std::nullopt,
                std::nullopt,
                system->url.absoluteString(),
                std::nullopt,
                false,
                false,
                false,
                std::nullopt,
                std::nullopt};
    }
    if (const auto* mail = std::get_if<OpenSystemMailHandler>(&decision)) {
        return {Kind::openSystemMailHandler,
                "Would open via system mail handler",
                std::nullopt,
                std::nullopt,
                mail->url.absoluteString(),
                std::nullopt,
                false,
                true,
                false,
                std::nullopt,
                std::nullopt};
    }
    const auto& phone = std::get<OpenSystemPhoneHandler>(decision);
    return {Kind::openSystemPhoneHandler,
            "Would open via system phone handler",
            std::nullopt,
            std::nullopt,
            phone.url.absoluteString(),
            std::nullopt,
            false,
            false,
            true,
            std::nullopt,
            std::nullopt};
}

namespace json {

Result<RouteDecisionPreview::PickerCandidate> Codec<RouteDecisionPreview::PickerCandidate>::decode(const Value& v) {
    ObjectReader reader(v);
    std::string bundleId;
    std::string displayName;
    reader.required("bundleId", bundleId);
    reader.required("displayName", displayName);
    return reader.finish(RouteDecisionPreview::PickerCandidate(std::move(bundleId), std::move(displayName)));
}

Value Codec<RouteDecisionPreview::PickerCandidate>::encode(const RouteDecisionPreview::PickerCandidate& candidate) {
    return ObjectWriter().field("bundleId", candidate.bundleId()).field("displayName", candidate.displayName()).take();
}

Result<RouteDecisionPreview> Codec<RouteDecisionPreview>::decode(const Value& v) {
    ObjectReader reader(v);
    auto kind = RouteDecisionPreview::Kind::openDirect;
    std::string summary;
    std::optional<std::string> targetBundleId;
    std::optional<std::string> targetDisplayName;
    std::string finalURL;
    std::optional<std::string> reason;
    bool privateWindow = false;
    bool isEmail = false;
    bool isPhone = false;
    std::optional<std::string> preselectedDisplayName;
    std::optional<std::vector<RouteDecisionPreview::PickerCandidate>> pickerCandidates;

    reader.required("kind", kind);
    reader.required("summary", summary);
    reader.optional("targetBundleId", targetBundleId);
    reader.optional("targetDisplayName", targetDisplayName);
    reader.required("finalURL", finalURL);
    reader.optional("reason", reason);
    reader.required("privateWindow", privateWindow);
    reader.required("isEmail", isEmail);
    reader.required("isPhone", isPhone);
    reader.optional("preselectedDisplayName", preselectedDisplayName);
    reader.optional("pickerCandidates", pickerCandidates);
    return reader.finish(RouteDecisionPreview(kind, std::move(summary), std::move(targetBundleId),
                                              std::move(targetDisplayName), std::move(finalURL), std::move(reason),
                                              privateWindow, isEmail, isPhone, std::move(preselectedDisplayName),
                                              std::move(pickerCandidates)));
}

Value Codec<RouteDecisionPreview>::encode(const RouteDecisionPreview& preview) {
    return ObjectWriter()
        .field("kind", preview.kind())
        .field("summary", preview.summary())
        .optional("targetBundleId", preview.targetBundleId())
        .optional("targetDisplayName", preview.targetDisplayName())
        .field("finalURL", preview.finalURL())
        .optional("reason", preview.reason())
        .field("privateWindow", preview.privateWindow())
        .field("isEmail", preview.isEmail())
        .field("isPhone", preview.isPhone())
        .optional("preselectedDisplayName", preview.preselectedDisplayName())
        .optional("pickerCandidates", preview.pickerCandidates())
        .take();
}

}  // namespace json
}  // namespace pivra
