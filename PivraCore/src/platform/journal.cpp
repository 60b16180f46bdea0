#include "platform/journal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pivra::journal {
namespace {

// One unbound datagram socket for the process, made on the first entry sent.
int processSocket() {
    static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

bool address(const char* path, sockaddr_un& out, socklen_t& length) {
    const std::size_t size = std::strlen(path);
    if (size >= sizeof out.sun_path) return false;
    std::memset(&out, 0, sizeof out);
    out.sun_family = AF_UNIX;
    std::memcpy(out.sun_path, path, size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
    return true;
}

// The entry written to a sealed memory file, whose descriptor goes with an empty datagram:
// the receiver reads a file that no one can change under it any more.
bool sendThroughMemoryFile(int socketFd, msghdr message, std::string_view entry) {
    const int file = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0) return false;
    bool written = true;
    for (std::size_t done = 0; done < entry.size() && written;) {
        const ssize_t n = ::write(file, entry.data() + done, entry.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    bool sent = false;
    if (written && ::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        message.msg_iov = nullptr;
        message.msg_iovlen = 0;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &file, sizeof(int));
        sent = ::sendmsg(socketFd, &message, MSG_NOSIGNAL) >= 0;
    }
    ::close(file);
    return sent;
}

}  // namespace

std::string entry(const std::vector<Field>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        out.append(name);
        if (value.find('\n') == std::string_view::npos) {
            out += '=';
        } else {
            out += '\n';
            std::uint64_t length = value.size();
            for (int i = 0; i < 8; ++i) {
                out += static_cast<char>(length & 0xFF);
                length >>= 8;
            }
        }
        out.append(value);
        out += '\n';
    }
    return out;
}

bool send(const char* socketPath, std::string_view entry) {
    const int fd = processSocket();
    sockaddr_un to{};
    socklen_t toLength = 0;
    if (fd < 0 || !address(socketPath, to, toLength)) return false;
    iovec part{const_cast<char*>(entry.data()), entry.size()};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = toLength;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    for (;;) {
        if (::sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        // Too large for one datagram.
        if (errno == EMSGSIZE || errno == ENOBUFS) return sendThroughMemoryFile(fd, message, entry);
        return false;
    }
}

}  // namespace pivra::journal
