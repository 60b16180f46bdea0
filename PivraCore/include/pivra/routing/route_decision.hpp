#pragma once
// What is to happen to one incoming link. The decision only describes it; the caller
// carries it out.

#include <pivra/model/browser_entry.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/platform/url.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pivra {

// Open the link directly in one launch target.
struct OpenDirect {
    BrowserEntry browser;
    URL finalURL;
    bool privateWindow = false;
    std::string reason;
    // The rule that produced the decision, whole, with its own launch options for the
    // executor; absent when no rule did.
    std::optional<Rule> matchedRule;

    friend bool operator==(const OpenDirect&, const OpenDirect&) = default;
};

// A list of launch targets that never changes once made, shared by its copies: a picker
// over a configuration's list holds that list instead of a copy of every entry. Read as a
// vector; copying one, or moving it, leaves both sides holding the list.
class EntryList {
public:
    EntryList() : entries_(none()) {}
    EntryList(std::vector<BrowserEntry> entries)  // implicit: a vector stands for its list
        : entries_(std::make_shared<const std::vector<BrowserEntry>>(std::move(entries))) {}
    EntryList(std::initializer_list<BrowserEntry> entries) : EntryList(std::vector<BrowserEntry>(entries)) {}
    EntryList(const EntryList&) = default;
    EntryList& operator=(const EntryList&) = default;

    const std::vector<BrowserEntry>& entries() const noexcept { return *entries_; }
    std::vector<BrowserEntry>::const_iterator begin() const noexcept { return entries_->begin(); }
    std::vector<BrowserEntry>::const_iterator end() const noexcept { return entries_->end(); }
    std::size_t size() const noexcept { return entries_->size(); }
    bool empty() const noexcept { return entries_->empty(); }
    const BrowserEntry& operator[](std::size_t i) const noexcept { return (*entries_)[i]; }

    friend bool operator==(const EntryList& a, const EntryList& b) {
        return a.entries_ == b.entries_ || *a.entries_ == *b.entries_;
    }

private:
    static const std::shared_ptr<const std::vector<BrowserEntry>>& none() {
        static const auto* empty = new std::shared_ptr<const std::vector<BrowserEntry>>(
            std::make_shared<const std::vector<BrowserEntry>>());
        return *empty;
    }
    std::shared_ptr<const std::vector<BrowserEntry>> entries_;  // never null
};

// Let the user choose among launch targets.
struct ShowPicker {
    EntryList entries;                  // never empty in decisions the router makes
    std::int64_t preselectedIndex = 0;  // within entries when the router makes it
    URL finalURL;
    bool isEmail = false;
    std::optional<std::string> reason;
    std::optional<Rule> matchedRule;
    // The Shift picker: finalURL is the link as received, untouched by rules and rewrites.
    bool bypassTransformations = false;

    friend bool operator==(const ShowPicker&, const ShowPicker&) = default;
};

// Hand the link to the system's default handler.
struct OpenSystemDefault {
    URL url;
    friend bool operator==(const OpenSystemDefault&, const OpenSystemDefault&) = default;
};

// Hand the link to the system's mail handler.
struct OpenSystemMailHandler {
    URL url;
    friend bool operator==(const OpenSystemMailHandler&, const OpenSystemMailHandler&) = default;
};

// Hand the link to the system's phone handler.
struct OpenSystemPhoneHandler {
    URL url;
    friend bool operator==(const OpenSystemPhoneHandler&, const OpenSystemPhoneHandler&) = default;
};

// Two decisions are equal when they hold the same case with equal payloads.
using RouteDecision =
    std::variant<OpenDirect, ShowPicker, OpenSystemDefault, OpenSystemMailHandler, OpenSystemPhoneHandler>;

namespace reasons {
inline constexpr std::string_view forcedBrowser = "Forced browser";
inline constexpr std::string_view suggestedBasedOnHistory = "Suggested based on history";
inline constexpr std::string_view matchedRulePrefix = "Matched rule: ";
inline constexpr std::string_view defaultPhoneClient = "Default phone client";
inline constexpr std::string_view onlyPhoneClient = "Only phone client";
inline constexpr std::string_view defaultEmailClient = "Default email client";
inline constexpr std::string_view onlyEmailClient = "Only email client";
inline constexpr std::string_view shiftHeld = "Shift held: skipped rules and rewrites";
}  // namespace reasons

}  // namespace pivra
