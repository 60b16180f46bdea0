#include <pivra/platform/preferences.hpp>

#include <pivra/platform/logger.hpp>
#include <pivra/platform/process_info.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace pivra {
namespace fs = std::filesystem;

namespace {

// Room for the longest derived name ("<domain>.plist.corrupt.<number>" and the temporary
// ".<domain>.plist.XXXXXX") inside the 255 bytes a file name may have.
constexpr std::size_t maximumDomainNameLength = 200;

// The random part mkostemp puts in a temporary file's name.
constexpr std::string_view temporarySuffix = "XXXXXX";
// Numbers of kept unreadable copies stay below this, so the next one never overflows.
constexpr std::uint64_t corruptNumberLimit = 1'000'000'000'000'000'000;

const Logger& logger() {
    static const auto* instance = new Logger("com.pivra.core", "preferences");
    return *instance;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileIdentity of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const FileIdentity& o) const noexcept {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

enum class ReadStatus { missing, readable, unreadable };

struct ReadResult {
    ReadStatus status = ReadStatus::missing;
    Preferences::Dictionary domain;
    FileDescriptor file;        // kept open while cached, so its inode cannot be reused
    FileIdentity identity;
};

// Reads the domain file whole, bounded by the size limit. A FIFO or device at the path is
// not waited on (O_NONBLOCK) and counts as unreadable.
ReadResult readDomainFile(const fs::path& path) {
    ReadResult result;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        result.status = errno == ENOENT ? ReadStatus::missing : ReadStatus::unreadable;
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.status = ReadStatus::unreadable;
        return result;
    }
    result.identity = FileIdentity::of(st);
    result.status = ReadStatus::unreadable;
    if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > Preferences::maximumFileSize) {
        result.file = std::move(fd);
        return result;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.file = std::move(fd);
            return result;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // A file that grew while being read was not written by this layer's writers (they
    // never change a file in place); it counts as unreadable rather than being cut.
    if (filled > static_cast<std::size_t>(st.st_size)) {
        result.file = std::move(fd);
        return result;
    }
    bytes.resize(filled);
    result.file = std::move(fd);
    auto parsed = PropertyList::parse(bytes);
    if (parsed) {
        if (auto* dict = parsed->dictionary()) {
            result.domain = std::move(*dict);
            result.status = ReadStatus::readable;
        }
    }
    return result;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ensureDirectory(const fs::path& directory) {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return false;
    if (!fs::is_directory(directory, ec) || ec) return false;
    return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

void syncDirectory(const fs::path& directory) {
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

fs::path domainFile(const fs::path& directory, std::string_view name) {
    return directory / (std::string(name) + ".plist");
}

// Holds the exclusive lock of one domain for as long as it lives.
class DomainLock {
public:
    DomainLock(const fs::path& directory, std::string_view name) {
        const fs::path path = directory / (std::string(name) + ".plist.lock");
        fd_ = FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd_) return;
        int rc;
        do {
            rc = ::flock(fd_.get(), LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) fd_.reset();
    }
    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

private:
    FileDescriptor fd_;  // closing it releases the lock
};

std::vector<std::string> directoryEntries(const fs::path& directory) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir.get())) names.emplace_back(entry->d_name);
    return names;
}

// A writer makes its temporary file only while it holds the domain's lock, and renames or
// removes it before letting go. So while this process holds the lock, and before it makes
// its own, any temporary file of the domain belongs to a writer that died mid-write (a
// killed process drops its lock): nobody will ever rename it.
void removeAbandonedTemporaryFiles(const fs::path& directory, std::string_view name) {
    const std::string prefix = "." + std::string(name) + ".plist.";
    for (const std::string& entry : directoryEntries(directory)) {
        if (entry.size() != prefix.size() + temporarySuffix.size() || entry.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string_view random = std::string_view(entry).substr(prefix.size());
        if (!std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
            continue;
        }
        const fs::path path = directory / entry;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlink(path.c_str());
    }
}

// Unreadable files are kept beside the domain as <domain>.plist.corrupt.<n>, numbered in
// the order they were met; an older release kept one as <domain>.plist.corrupt, which
// counts as the first. Gives each kept copy's number, oldest first.
std::vector<std::uint64_t> corruptCopies(const fs::path& directory, std::string_view name) {
    const std::string base = std::string(name) + ".plist.corrupt";
    std::vector<std::uint64_t> numbers;
    for (const std::string& entry : directoryEntries(directory)) {
        if (entry == base) {
            numbers.push_back(0);
            continue;
        }
        if (entry.size() <= base.size() + 1 || entry.compare(0, base.size(), base) != 0 || entry[base.size()] != '.') {
            continue;
        }
        const std::string_view digits = std::string_view(entry).substr(base.size() + 1);
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // Only the names this layer writes: no sign, no leading zero, nothing after.
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '0' ||
            n >= corruptNumberLimit) {
            continue;
        }
        numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

fs::path corruptCopyPath(const fs::path& directory, std::string_view name, std::uint64_t number) {
    std::string file = std::string(name) + ".plist.corrupt";
    if (number != 0) file += "." + std::to_string(number);
    return directory / file;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

template <typename T>
std::optional<T> lookup(const Preferences::Dictionary& domain, std::string_view key,
                        const T* (PropertyList::*accessor)() const noexcept) {
    auto it = domain.find(key);
    if (it == domain.end()) return std::nullopt;
    if (const T* v = (it->second.*accessor)()) return *v;
    return std::nullopt;
}

}  // namespace

struct Preferences::FileState {
    bool valid = false;
    bool missing = true;
    FileIdentity identity;
    FileDescriptor file;
    std::shared_ptr<const Dictionary> domain = std::make_shared<const Dictionary>();
};

Preferences::Preferences(std::optional<std::string> domainName, fs::path directory)
    : domainName_(std::move(domainName)), directory_(std::move(directory)) {
    if (domainName_) {
        cache_ = std::make_unique<FileState>();
    } else {
        memory_ = std::make_shared<const Dictionary>();
    }
}

Preferences::~Preferences() = default;

fs::path Preferences::directory() {
    std::string configured = environment("PIVRA_PREFERENCES_DIR");
    if (!configured.empty()) {
        std::error_code ec;
        fs::path p = fs::absolute(fs::path(configured), ec);
        return ec ? fs::path(configured) : p;
    }
    fs::path base;
    const std::string xdg = environment("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid and must be ignored.
    if (!xdg.empty() && xdg.front() == '/') {
        base = xdg;
    } else {
        std::string home = environment("HOME");
        if (home.empty()) {
            struct passwd pw {};
            struct passwd* found = nullptr;
            std::vector<char> buffer(16384);
            if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
                found->pw_dir) {
                home = found->pw_dir;
            }
        }
        base = fs::path(home.empty() ? "/" : home) / ".config";
    }
    return base / "pivra" / "preferences";
}

bool Preferences::isValidDomainName(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == ".." || name.size() > maximumDomainNameLength) return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::shared_ptr<Preferences> Preferences::open(std::string_view domainName) {
    if (!isValidDomainName(domainName)) return nullptr;
    fs::path dir = directory();
    if (!ensureDirectory(dir)) return nullptr;
    return std::shared_ptr<Preferences>(new Preferences(std::string(domainName), std::move(dir)));
}

std::shared_ptr<Preferences> Preferences::standard() {
    static std::mutex standardMutex;
    static std::shared_ptr<Preferences> inMemory;
    static std::shared_ptr<Preferences> named;
    std::lock_guard lock(standardMutex);
    const auto identifier = ProcessInfo::mainBundleIdentifier();
    if (identifier) {
        if (named && named->domainName_ == identifier && named->directory_ == directory()) return named;
        if (auto opened = open(*identifier)) {
            named = std::move(opened);
            return named;
        }
    }
    if (!inMemory) inMemory = std::shared_ptr<Preferences>(new Preferences(std::nullopt, {}));
    return inMemory;
}

std::optional<fs::path> Preferences::filePath() const {
    if (!domainName_) return std::nullopt;
    return domainFile(directory_, *domainName_);
}

std::shared_ptr<const Preferences::Dictionary> Preferences::snapshot() const {
    std::lock_guard lock(mutex_);
    if (!domainName_) return memory_;
    const fs::path path = domainFile(directory_, *domainName_);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            if (!cache_->valid || !cache_->missing) {
                cache_->file.reset();
                cache_->domain = std::make_shared<const Dictionary>();
                cache_->missing = true;
                cache_->valid = true;
            }
            return cache_->domain;
        }
        cache_->valid = false;
        return std::make_shared<const Dictionary>();
    }
    if (cache_->valid && !cache_->missing && cache_->identity == FileIdentity::of(st)) return cache_->domain;

    ReadResult read = readDomainFile(path);
    cache_->valid = true;
    cache_->missing = read.status == ReadStatus::missing;
    cache_->identity = read.identity;
    cache_->file = std::move(read.file);
    cache_->domain = std::make_shared<const Dictionary>(std::move(read.domain));
    return cache_->domain;
}

std::optional<PropertyList> Preferences::object(std::string_view key) const {
    const auto domain = snapshot();
    auto it = domain->find(key);
    if (it == domain->end()) return std::nullopt;
    return it->second;
}

std::optional<PropertyList::Data> Preferences::data(std::string_view key) const {
    return lookup<PropertyList::Data>(*snapshot(), key, &PropertyList::data);
}

std::optional<std::string> Preferences::string(std::string_view key) const {
    return lookup<std::string>(*snapshot(), key, &PropertyList::string);
}

std::optional<bool> Preferences::boolean(std::string_view key) const {
    return lookup<bool>(*snapshot(), key, &PropertyList::boolean);
}

std::optional<Preferences::Dictionary> Preferences::dictionary(std::string_view key) const {
    return lookup<Dictionary>(*snapshot(), key, &PropertyList::dictionary);
}

std::optional<std::vector<std::string>> Preferences::stringArray(std::string_view key) const {
    const auto domain = snapshot();
    auto it = domain->find(key);
    if (it == domain->end()) return std::nullopt;
    const PropertyList::Array* array = it->second.array();
    if (!array) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        const std::string* s = element.string();
        if (!s) return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

Preferences::Dictionary Preferences::dictionaryRepresentation() const { return *snapshot(); }

bool Preferences::set(std::string_view key, PropertyList value) {
    return update([&](Dictionary& domain) { domain.insert_or_assign(std::string(key), std::move(value)); });
}

bool Preferences::remove(std::string_view key) {
    return update([&](Dictionary& domain) {
        auto it = domain.find(key);
        if (it != domain.end()) domain.erase(it);
    });
}

bool Preferences::update(const std::function<void(Dictionary&)>& change) {
    if (!domainName_) {
        std::lock_guard lock(mutex_);
        Dictionary domain = *memory_;
        change(domain);
        memory_ = std::make_shared<const Dictionary>(std::move(domain));
        return true;
    }

    if (!ensureDirectory(directory_)) return false;
    DomainLock lock(directory_, *domainName_);
    if (!lock) return false;

    // Under the lock the file on disk is the truth: read it afresh, not from the cache.
    const fs::path path = domainFile(directory_, *domainName_);
    ReadResult current = readDomainFile(path);
    current.file.reset();
    change(current.domain);
    // A file that readers would refuse reads as an empty domain, and the next write would
    // then replace every setting: such a change is refused and the file left as it is.
    std::string_view refusal;
    const auto xml = PropertyList(std::move(current.domain)).xmlText(&refusal);
    if (!xml) {
        logger().error("Preferences: refused a change to %s: %s",
                       {LogArgument(*domainName_, true), LogArgument(std::string(refusal), true)});
        return false;
    }

    removeAbandonedTemporaryFiles(directory_, *domainName_);
    std::string tempName = (directory_ / ("." + *domainName_ + ".plist." + std::string(temporarySuffix))).string();
    FileDescriptor temp(::mkostemp(tempName.data(), O_CLOEXEC));
    if (!temp) return false;
    const bool written = writeAll(temp.get(), *xml) && ::fsync(temp.get()) == 0;
    temp.reset();
    if (!written) {
        ::unlink(tempName.c_str());
        return false;
    }
    std::vector<std::uint64_t> corrupt;
    if (current.status == ReadStatus::unreadable) {
        // Keep what could not be read, so that nothing is silently thrown away: each
        // unreadable file under a new number, beside the ones kept before.
        corrupt = corruptCopies(directory_, *domainName_);
        const std::uint64_t number = corrupt.empty() ? 1 : corrupt.back() + 1;
        const fs::path kept = corruptCopyPath(directory_, *domainName_, number);
        if (::rename(path.c_str(), kept.c_str()) != 0) {
            ::unlink(tempName.c_str());
            return false;
        }
        corrupt.push_back(number);
    }
    if (::rename(tempName.c_str(), path.c_str()) != 0) {
        ::unlink(tempName.c_str());
        return false;
    }
    // Only a few copies are kept, so a file that keeps breaking cannot fill the disk.
    for (std::size_t i = 0; i + maximumCorruptCopies < corrupt.size(); ++i) {
        ::unlink(corruptCopyPath(directory_, *domainName_, corrupt[i]).c_str());
    }
    syncDirectory(directory_);
    return true;
}

void Preferences::removePersistentDomain(std::string_view name) {
    if (!isValidDomainName(name)) return;
    if (!domainName_) {
        return;  // in-memory preferences have no persistent domains
    }
    DomainLock lock(directory_, name);
    if (!lock) return;
    removeAbandonedTemporaryFiles(directory_, name);
    ::unlink(domainFile(directory_, name).c_str());
    syncDirectory(directory_);
}

}  // namespace pivra
