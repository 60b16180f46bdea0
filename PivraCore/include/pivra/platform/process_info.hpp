#pragma once
// Facts about the running process: its host name and its main bundle identifier.
//
// Each executable names itself with a bundle identifier at start (setMainBundleIdentifier);
// a process that never does, such as a test, has none. The identifier names the process's
// standard preferences domain.

#include <optional>
#include <string>

namespace pivra {

struct ProcessInfo {
    // The host name as the system reports it (gethostname), or the override when one is set.
    static std::string hostName();
    // Replaces the reported host name; no value restores the system's. For tests and
    // sandboxes whose real host name cannot be chosen.
    static void setHostNameOverride(std::optional<std::string> name);

    static std::optional<std::string> mainBundleIdentifier();
    static void setMainBundleIdentifier(std::optional<std::string> identifier);
};

}  // namespace pivra
