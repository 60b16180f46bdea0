// The browser extension's native-messaging host (see NativeMessageHost.hpp).
#include "NativeMessageHost.hpp"

#include <pivra/model/link_request.hpp>
#include <pivra/platform/process_info.hpp>

#include <unistd.h>

int main() {
    pivra::ProcessInfo::setMainBundleIdentifier(std::string(pivra::PivraBundleIDs::safariExtension));
    return pivra::native_host::serve(STDIN_FILENO, STDOUT_FILENO) ? 0 : 1;
}
