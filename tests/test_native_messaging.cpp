// Frames of the native-messaging channel: length prefix in machine byte order, body bytes.
#include <pivra/platform/native_messaging.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace pivra::native_messaging;

std::string lengthPrefix(std::uint32_t n) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &n, 4);
    return s;
}

TEST(NativeMessaging, ReadsFramesInOrderUntilInputEnds) {
    const std::string input = encodeFrame(R"({"a":1})") + encodeFrame("") + encodeFrame("[]");
    MemorySource source(input);
    EXPECT_EQ(readFrame(source).payload, R"({"a":1})");
    auto empty = readFrame(source);
    EXPECT_EQ(empty.status, Frame::Status::message);
    EXPECT_EQ(empty.payload, "");
    EXPECT_EQ(readFrame(source).payload, "[]");
    EXPECT_EQ(readFrame(source).status, Frame::Status::end);
}

TEST(NativeMessaging, OversizedFrameIsDroppedAndTheNextOneStillArrives) {
    const std::uint32_t big = maximumMessageSize + 1;
    const std::string input = lengthPrefix(big) + std::string(big, 'x') + encodeFrame("{}");
    MemorySource source(input);
    EXPECT_EQ(readFrame(source).status, Frame::Status::oversized);
    EXPECT_EQ(readFrame(source).payload, "{}");
}

TEST(NativeMessaging, ExactlyTheLimitIsAccepted) {
    const std::string body(maximumMessageSize, ' ');
    const std::string input = encodeFrame(body);
    MemorySource source(input);
    auto frame = readFrame(source);
    EXPECT_EQ(frame.status, Frame::Status::message);
    EXPECT_EQ(frame.payload.size(), maximumMessageSize);
}

TEST(NativeMessaging, TruncatedInputEnds) {
    for (const std::string& input : {std::string("\x05\x00", 2), lengthPrefix(10) + "abc",
                                     lengthPrefix(maximumMessageSize + 5) + "abc"}) {
        MemorySource source(input);
        EXPECT_EQ(readFrame(source).status, Frame::Status::end);
    }
}

}  // namespace
