// Arbitrary bytes as a stream of native-messaging request frames, each answered by the
// browser-extension handler: every request gets exactly one reply, a JSON object no
// larger than a frame may be, with "ok" a Boolean.
#include "NativeMessageHost.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace pivra;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Previews read, and registrations write, a preferences folder of their own.
    const auto dir = std::filesystem::temp_directory_path() / ("pivra-fuzz-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("PIVRA_PREFERENCES_DIR", dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const SafariWebExtensionHandler handler;
    native_messaging::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
    for (int frames = 0; frames < 8; ++frames) {
        const auto frame = native_messaging::readFrame(source);
        if (frame.status == native_messaging::Frame::Status::end) break;
        const std::string reply = native_host::answer(handler, frame, [](const std::string&) { return true; });
        if (reply.size() > native_messaging::maximumMessageSize) std::abort();
        auto parsed = json::parse(reply);
        const json::Value* ok = parsed && parsed->is_object() ? parsed->get_object().if_contains("ok") : nullptr;
        if (!ok || !ok->is_bool()) std::abort();
    }
    return 0;
}
