#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it
// when the object goes away.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace pivra::testing {

class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pivra-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Points the preferences layer at a temporary directory for the life of the object.
class ScopedPreferencesDirectory {
public:
    ScopedPreferencesDirectory() {
        const char* previous = std::getenv("PIVRA_PREFERENCES_DIR");
        if (previous) previous_ = previous;
        hadPrevious_ = previous != nullptr;
        ::setenv("PIVRA_PREFERENCES_DIR", directory_.path().c_str(), 1);
    }
    ~ScopedPreferencesDirectory() {
        if (hadPrevious_) {
            ::setenv("PIVRA_PREFERENCES_DIR", previous_.c_str(), 1);
        } else {
            ::unsetenv("PIVRA_PREFERENCES_DIR");
        }
    }
    const std::filesystem::path& path() const noexcept { return directory_.path(); }

private:
    TempDirectory directory_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace pivra::testing
