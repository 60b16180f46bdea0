#pragma once
// WebExtension native messaging over a pair of byte streams: every message is a 32-bit
// length in the machine's byte order followed by that many bytes of UTF-8 JSON.
// Browsers refuse messages above 1 MiB, so neither direction carries more.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pivra::native_messaging {

inline constexpr std::size_t maximumMessageSize = 1024 * 1024;

// Where frames are read from: a file descriptor, or memory (tests and fuzzing).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes; 0 only at the end of input.
    virtual std::size_t read(char* buffer, std::size_t n) = 0;
};

class FileDescriptorSource final : public ByteSource {
public:
    explicit FileDescriptorSource(int fd) noexcept : fd_(fd) {}
    std::size_t read(char* buffer, std::size_t n) override;

private:
    int fd_;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) noexcept : bytes_(bytes) {}
    std::size_t read(char* buffer, std::size_t n) override;

private:
    std::string_view bytes_;
};

struct Frame {
    enum class Status {
        message,    // payload holds the message
        oversized,  // the declared length was above the limit; its bytes were read and dropped
        end,        // input ended, at a frame boundary or inside a frame
    };
    Status status = Status::end;
    std::string payload;
};

Frame readFrame(ByteSource& source);

// The frame for one payload (length prefix + bytes).
std::string encodeFrame(std::string_view payload);
// Writes the whole frame; false when the descriptor fails.
bool writeFrame(int fd, std::string_view payload);

}  // namespace pivra::native_messaging
