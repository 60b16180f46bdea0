#include <pivra/platform/native_messaging.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pivra::native_messaging {
namespace {

// Reads exactly n bytes unless input ends first; returns how many arrived.
std::size_t readFully(ByteSource& source, char* buffer, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t got = source.read(buffer + done, n - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace

std::size_t FileDescriptorSource::read(char* buffer, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return 0;
    }
}

std::size_t MemorySource::read(char* buffer, std::size_t n) {
    const std::size_t count = std::min(n, bytes_.size());
    std::memcpy(buffer, bytes_.data(), count);
    bytes_.remove_prefix(count);
    return count;
}

Frame readFrame(ByteSource& source) {
    std::uint32_t length = 0;
    if (readFully(source, reinterpret_cast<char*>(&length), sizeof length) != sizeof length) return {};
    if (length > maximumMessageSize) {
        // Drop the oversized body in small pieces so that it never sits in memory whole.
        char scratch[16384];
        std::size_t left = length;
        while (left > 0) {
            const std::size_t want = std::min(left, sizeof scratch);
            if (readFully(source, scratch, want) != want) return {};
            left -= want;
        }
        return {Frame::Status::oversized, {}};
    }
    std::string payload(length, '\0');
    if (readFully(source, payload.data(), length) != length) return {};
    return {Frame::Status::message, std::move(payload)};
}

std::string encodeFrame(std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame.append(payload);
    return frame;
}

bool writeFrame(int fd, std::string_view payload) {
    const std::string frame = encodeFrame(payload);
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t wrote = ::write(fd, frame.data() + done, frame.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace pivra::native_messaging
