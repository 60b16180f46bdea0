// Arbitrary bytes as the shared suite's file, then a full snapshot load: no crash, no
// hang, and defaults wherever the file cannot be read.
//
// The first byte picks what the rest is: 0 (or any value not listed) the whole domain
// file as it lies on disk; 1 to 6 the byte data stored under one of the JSON keys, which
// reaches the record decoders without the fuzzer having to build a property list.

#include <pivra/platform/preferences.hpp>
#include <pivra/store/routing_snapshot_loader.hpp>
#include <pivra/store/shared_routing_store.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// A fresh preferences directory for one input, removed when the input is done: libFuzzer
// may leave the process without running exit handlers, so nothing is left for them. The
// environment entry is one buffer handed to putenv once and renamed in place, because a
// setenv per input would leak the old entry and set off the leak check on every run.
class ScratchDirectory {
public:
    ScratchDirectory() {
        static std::string& entry = *new std::string([] {
            const char* base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
            return std::string("PIVRA_PREFERENCES_DIR=") + base + "/pivra-fuzz-XXXXXX";
        }());
        static const bool installed = ::putenv(entry.data()) == 0;
        if (!installed) std::abort();
        const std::size_t value = entry.find('=') + 1;
        entry.replace(entry.size() - 6, 6, "XXXXXX");
        if (!::mkdtemp(entry.data() + value)) std::abort();
        path_ = entry.substr(value);
    }
    ~ScratchDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Keys = pivra::SharedRoutingStore::Keys;
    const ScratchDirectory dir;
    const std::filesystem::path file = dir.path() / "group.org.pivra.shared.plist";

    const std::uint8_t mode = size > 0 ? data[0] : 0;
    const std::uint8_t* body = size > 0 ? data + 1 : data;
    const std::size_t bodySize = size > 0 ? size - 1 : 0;
    static constexpr std::string_view dataKeys[] = {Keys::browsers, Keys::emailClients,
                                                    Keys::phoneClients, Keys::rules,
                                                    Keys::globalRewriteRules, Keys::learnedDomainPreferences};

    if (mode >= 1 && mode <= 6) {
        auto prefs = pivra::Preferences::open(pivra::SharedRoutingStore::suiteName);
        if (!prefs) std::abort();
        prefs->set(Keys::localMachineIdentifier, "fuzz");
        prefs->set(dataKeys[mode - 1], pivra::PropertyList::Data(body, body + bodySize));
    } else {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f) std::abort();
        if (bodySize) std::fwrite(body, 1, bodySize, f);
        std::fclose(f);
    }

    pivra::SharedRoutingStore store(pivra::SharedRoutingStore::suiteName, true);
    auto configuration = pivra::RoutingSnapshotLoader::loadConfiguration(store, std::nullopt);
    if (!configuration || !configuration->currentMachineIdentifier() ||
        configuration->currentMachineIdentifier()->empty()) {
        std::abort();
    }
    return 0;
}
