#pragma once
// Named preferences domains shared between processes.
//
// Each domain is one property-list file, <directory>/<domain>.plist, whose top level is a
// dictionary of the domain's keys. The directory is $PIVRA_PREFERENCES_DIR when that is
// set, else pivra/preferences under $XDG_CONFIG_HOME (or ~/.config).
//
// Readers always see one whole file: writers never change a file in place. A writer takes
// an exclusive flock on <domain>.plist.lock, reads the current file, applies its change,
// writes a temporary file in the same directory, fsyncs it and renames it over the old
// one, so no change is lost to a writer in another process. The writer holding the lock
// also removes temporary files that writers killed mid-write left behind. A change whose
// file readers would refuse (see PropertyList::xmlText) is not written. A file that does
// not parse reads as an empty domain and is kept beside as <domain>.plist.corrupt.<n>
// (n counting up) when the next write replaces it; the newest maximumCorruptCopies stay.
//
// A handle caches the parsed file and re-reads it only when the file on disk changed, so
// a burst of reads costs one parse. All operations are safe from any thread.

#include <pivra/platform/property_list.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

class Preferences {
public:
    using Dictionary = PropertyList::Dictionary;

    // Files larger than this read as unreadable (an empty domain); writes that would make
    // the file larger are refused.
    static constexpr std::size_t maximumFileSize = PropertyList::maximumByteCount;
    // How many unreadable files of one domain are kept beside it.
    static constexpr std::size_t maximumCorruptCopies = 5;

    // Opens the domain of that name. No handle when the name is empty, ".", "..", holds
    // "/" or a NUL byte, is too long for a file name, or when the preferences directory
    // cannot be created or written.
    static std::shared_ptr<Preferences> open(std::string_view domainName);

    // The process's standard preferences: the domain named by its main bundle identifier,
    // or, in a process without one (or whose domain cannot be opened), preferences that
    // live in memory only and have no domain name. One shared instance per identifier.
    static std::shared_ptr<Preferences> standard();

    // The preferences directory as the environment names it now.
    static std::filesystem::path directory();
    static bool isValidDomainName(std::string_view name) noexcept;

    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;
    ~Preferences();

    // The domain behind this handle; none for in-memory preferences.
    const std::optional<std::string>& domainName() const noexcept { return domainName_; }
    // The domain's file; none for in-memory preferences.
    std::optional<std::filesystem::path> filePath() const;

    // Typed reads: each gives nothing when the key is missing or holds another type.
    std::optional<PropertyList> object(std::string_view key) const;
    std::optional<PropertyList::Data> data(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    // Only an array whose every element is a string.
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    // Only a stored Boolean.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<Dictionary> dictionary(std::string_view key) const;
    // Every key of the domain, as one consistent read.
    Dictionary dictionaryRepresentation() const;

    // Writes go through update(); each returns false, and changes nothing, when the file
    // could not be written or the change would not read back (it is logged).
    bool set(std::string_view key, PropertyList value);
    bool remove(std::string_view key);
    // Locked read-modify-write of the whole domain: `change` sees the domain as stored at
    // this moment and no other writer runs until the result is in place. Use it to extend
    // a stored value without losing a concurrent writer's additions. `change` must not
    // write to the same domain itself: it runs while the domain is locked.
    bool update(const std::function<void(Dictionary&)>& change);

    // Removes the named domain (its file) from this handle's directory.
    void removePersistentDomain(std::string_view name);

private:
    struct FileState;
    Preferences(std::optional<std::string> domainName, std::filesystem::path directory);

    std::shared_ptr<const Dictionary> snapshot() const;

    std::optional<std::string> domainName_;
    std::filesystem::path directory_;  // empty for in-memory preferences

    mutable std::mutex mutex_;
    mutable std::unique_ptr<FileState> cache_;              // file-backed
    std::shared_ptr<const Dictionary> memory_;              // in-memory
};

}  // namespace pivra
