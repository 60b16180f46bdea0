#include <pivra/platform/file_reading.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pivra {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

bool isSmallRegularFile(const struct stat& st, std::size_t maxBytes) {
    return S_ISREG(st.st_mode) && st.st_size >= 0 &&
           static_cast<unsigned long long>(st.st_size) <= maxBytes;
}

}  // namespace

std::optional<std::string> readRegularFile(std::string_view path, std::size_t maxBytes) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string p(path);

    // Look before opening: opening some devices already has effects.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !isSmallRegularFile(st, maxBytes)) return std::nullopt;

    // O_NONBLOCK keeps the open from waiting for a writer should the path have been swapped
    // for a named pipe since the look above; fstat on the open file is what counts.
    FileDescriptor fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    if (::fstat(fd.get(), &st) != 0 || !isSmallRegularFile(st, maxBytes)) return std::nullopt;

    // Read at most one byte past the limit: enough to tell that a growing file went over it.
    std::string content(maxBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes) return std::nullopt;
    content.resize(filled);
    return content;
}

}  // namespace pivra
