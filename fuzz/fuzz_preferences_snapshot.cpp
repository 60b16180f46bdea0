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

const std::filesystem::path& directory() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = (base / "pivra-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("PIVRA_PREFERENCES_DIR", pattern.c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Keys = pivra::SharedRoutingStore::Keys;
    const auto& dir = directory();
    const std::filesystem::path file = dir / "group.org.pivra.shared.plist";
    std::error_code ec;
    std::filesystem::remove(dir / "group.org.pivra.shared.plist.corrupt", ec);

    const std::uint8_t mode = size > 0 ? data[0] : 0;
    const std::uint8_t* body = size > 0 ? data + 1 : data;
    const std::size_t bodySize = size > 0 ? size - 1 : 0;
    static constexpr std::string_view dataKeys[] = {Keys::browsers, Keys::emailClients,
                                                    Keys::phoneClients, Keys::rules,
                                                    Keys::globalRewriteRules, Keys::learnedDomainPreferences};

    if (mode >= 1 && mode <= 6) {
        std::filesystem::remove(file, ec);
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
