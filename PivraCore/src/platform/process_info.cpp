#include <pivra/platform/process_info.hpp>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace pivra {
namespace {

std::mutex stateMutex;
std::optional<std::string>& hostNameOverride() {
    static std::optional<std::string> value;
    return value;
}
std::optional<std::string>& bundleIdentifier() {
    static std::optional<std::string> value;
    return value;
}

}  // namespace

std::string ProcessInfo::hostName() {
    {
        std::lock_guard lock(stateMutex);
        if (hostNameOverride()) return *hostNameOverride();
    }
    // gethostname need not terminate a truncated name: the buffer is one larger than any
    // host name and terminated here.
    char buffer[HOST_NAME_MAX + 2] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    buffer[sizeof buffer - 1] = '\0';
    return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

void ProcessInfo::setHostNameOverride(std::optional<std::string> name) {
    std::lock_guard lock(stateMutex);
    hostNameOverride() = std::move(name);
}

std::optional<std::string> ProcessInfo::mainBundleIdentifier() {
    std::lock_guard lock(stateMutex);
    return bundleIdentifier();
}

void ProcessInfo::setMainBundleIdentifier(std::optional<std::string> identifier) {
    std::lock_guard lock(stateMutex);
    bundleIdentifier() = std::move(identifier);
}

}  // namespace pivra
