#include <pivra/store/shared_routing_store.hpp>

#include <pivra/platform/logger.hpp>
#include <pivra/platform/process_info.hpp>
#include <pivra/platform/text.hpp>
#include <pivra/platform/uuid.hpp>

#include "platform/journal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace pivra {
namespace {

[[noreturn]] void stopForMissingAppGroup() {
    // The message names the shared suite whatever was asked for: the missing piece is
    // always the App Group entitlement.
    const std::string message = "SharedRoutingStore: App Group '" + std::string(SharedRoutingStore::suiteName) +
                                "' unavailable \xE2\x80\x94 check entitlements";
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    if (::access(journal::defaultSocketPath, W_OK) == 0) {
        journal::send(journal::defaultSocketPath, journal::entry({{"MESSAGE", message}, {"PRIORITY", "2"}}));
    }
    std::abort();
}

}  // namespace

SharedRoutingStore::SharedRoutingStore(std::string_view suiteName, bool requireAppGroup) {
    if (auto suite = Preferences::open(suiteName)) {
        defaults_ = std::move(suite);
        defaultsDomainName_ = std::string(suiteName);
        isUsingAppGroup_ = suiteName == SharedRoutingStore::suiteName;
        return;
    }
    if (requireAppGroup) stopForMissingAppGroup();
    Logger::defaultLogger().error("SharedRoutingStore: App Group unavailable, falling back to .standard (test-only)");
    defaults_ = Preferences::standard();
    defaultsDomainName_ = ProcessInfo::mainBundleIdentifier();
    isUsingAppGroup_ = false;
}

std::string SharedRoutingStore::localMachineIdentifier() const {
    if (auto stored = defaults_->string(Keys::localMachineIdentifier); stored && !stored->empty()) return *stored;
    std::string identifier = UUID::random().uuidString();
    defaults_->set(Keys::localMachineIdentifier, identifier);
    return identifier;
}

std::string SharedRoutingStore::localMachineName() const {
    std::string name = text::trimmed(ProcessInfo::hostName());
    if (name.empty()) name = "This Mac";
    defaults_->set(Keys::localMachineName, name);
    return name;
}

void SharedRoutingStore::removeAll() const {
    if (defaultsDomainName_) defaults_->removePersistentDomain(*defaultsDomainName_);
}

}  // namespace pivra
