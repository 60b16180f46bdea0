#pragma once
// Bounded reading of small files named by outside input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pivra {

// The whole content of the regular file at `path`, or none when the path names nothing,
// something other than a regular file (a named pipe, a device, a directory, a socket),
// cannot be opened or read, or holds more than `maxBytes` bytes. Never reads more than
// `maxBytes + 1` bytes and never blocks waiting for a writer, so a file that grows while
// it is read or a special file cannot hang the caller or exhaust its memory.
std::optional<std::string> readRegularFile(std::string_view path, std::size_t maxBytes);

}  // namespace pivra
