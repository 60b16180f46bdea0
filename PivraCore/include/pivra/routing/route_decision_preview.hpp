#pragma once
// A flat, human-readable record of a routing decision, written as JSON: what kind of
// outcome, a one-line English summary, the target, the final URL, the reason, the window
// and link-kind flags, and for a picker its preselected label and its candidates. It lets
// a caller show what would happen to a link without routing it.

#include <pivra/platform/json.hpp>
#include <pivra/platform/raw_enum.hpp>
#include <pivra/routing/route_decision.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

class RouteDecisionPreview {
public:
    // The five outcomes, in the order of the decision's cases.
    enum class Kind { openDirect, showPicker, openSystemDefault, openSystemMailHandler, openSystemPhoneHandler };

    // One entry of a picker.
    class PickerCandidate {
    public:
        PickerCandidate(std::string bundleId, std::string displayName)
            : bundleId_(std::move(bundleId)), displayName_(std::move(displayName)) {}
        const std::string& bundleId() const noexcept { return bundleId_; }
        const std::string& displayName() const noexcept { return displayName_; }

    private:
        std::string bundleId_;
        std::string displayName_;
    };

    RouteDecisionPreview(Kind kind, std::string summary, std::optional<std::string> targetBundleId,
                         std::optional<std::string> targetDisplayName, std::string finalURL,
                         std::optional<std::string> reason, bool privateWindow, bool isEmail, bool isPhone,
                         std::optional<std::string> preselectedDisplayName,
                         std::optional<std::vector<PickerCandidate>> pickerCandidates);

    // Never fails. The preview leaves out the matched rule, the preselected index and the
    // bypass flag.
    static RouteDecisionPreview from(const RouteDecision& decision);

    Kind kind() const noexcept { return kind_; }
    const std::string& summary() const noexcept { return summary_; }
    const std::optional<std::string>& targetBundleId() const noexcept { return targetBundleId_; }
    const std::optional<std::string>& targetDisplayName() const noexcept { return targetDisplayName_; }
    const std::string& finalURL() const noexcept { return finalURL_; }
    const std::optional<std::string>& reason() const noexcept { return reason_; }
    bool privateWindow() const noexcept { return privateWindow_; }
    bool isEmail() const noexcept { return isEmail_; }
    bool isPhone() const noexcept { return isPhone_; }
    const std::optional<std::string>& preselectedDisplayName() const noexcept { return preselectedDisplayName_; }
    const std::optional<std::vector<PickerCandidate>>& pickerCandidates() const noexcept { return pickerCandidates_; }

private:
    Kind kind_;
    std::string summary_;
    std::optional<std::string> targetBundleId_;
    std::optional<std::string> targetDisplayName_;
    std::string finalURL_;
    std::optional<std::string> reason_;
    bool privateWindow_;
    bool isEmail_;
    bool isPhone_;
    std::optional<std::string> preselectedDisplayName_;
    std::optional<std::vector<PickerCandidate>> pickerCandidates_;
};

template <>
struct RawEnumTraits<RouteDecisionPreview::Kind> {
    static constexpr std::array<std::string_view, 5> rawValues{"openDirect", "showPicker", "openSystemDefault",
                                                               "openSystemMailHandler", "openSystemPhoneHandler"};
};

namespace json {

// {"bundleId": text, "displayName": text}, both required and always written.
template <>
struct Codec<RouteDecisionPreview::PickerCandidate> {
    static Result<RouteDecisionPreview::PickerCandidate> decode(const Value& v);
    static Value encode(const RouteDecisionPreview::PickerCandidate& candidate);
};

// Keys equal the field names, in field order. "kind", "summary", "finalURL",
// "privateWindow", "isEmail" and "isPhone" are required; the five optional fields are
// left out when absent (an empty candidate list is written as []).
template <>
struct Codec<RouteDecisionPreview> {
    static Result<RouteDecisionPreview> decode(const Value& v);
    static Value encode(const RouteDecisionPreview& preview);
};

}  // namespace json
}  // namespace pivra
