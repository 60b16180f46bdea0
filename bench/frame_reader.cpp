// The smallest C++ program that does what the native-messaging host does with one frame:
// read its length and text from standard input and write a reply frame. The cold-start
// benchmark measures the host against it.

#include <cstdint>
#include <cstdio>
#include <string>

int main() {
    std::uint32_t length = 0;
    if (std::fread(&length, sizeof length, 1, stdin) != 1) return 1;
    std::string payload(length, '\0');
    if (std::fread(payload.data(), 1, payload.size(), stdin) != payload.size()) return 1;
    const std::string reply = R"({"ok":true})";
    const auto replyLength = static_cast<std::uint32_t>(reply.size());
    std::fwrite(&replyLength, sizeof replyLength, 1, stdout);
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    return 0;
}
