#pragma once
// A client for the systemd journal's native protocol: one datagram per entry on the
// journal's socket, each field "NAME=value\n", or, for a value holding a new line,
// "NAME\n", the value's length as a 64-bit little-endian number, the value and "\n".
// An entry too large for one datagram travels in a sealed memory file whose descriptor
// is passed with an empty datagram.
//
// Written here rather than taken from libsystemd, whose client would otherwise be mapped
// (with its compression and crypto libraries) into every process that loads the core,
// although most of them never log a line.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pivra::journal {

// Where journald listens for native entries.
inline constexpr const char* defaultSocketPath = "/run/systemd/journal/socket";

using Field = std::pair<std::string_view, std::string_view>;  // name (upper case), value

// The bytes of one entry.
std::string entry(const std::vector<Field>& fields);

// Sends one entry to the datagram socket at `socketPath`; false when it could not be sent.
bool send(const char* socketPath, std::string_view entry);

}  // namespace pivra::journal
