// The small platform pieces: raw-value enums, JSON codecs, UUIDs, dates and the logger.
#include <pivra/platform/json.hpp>
#include <pivra/platform/logger.hpp>
#include <pivra/platform/raw_enum.hpp>
#include <pivra/platform/uuid.hpp>

#include "platform/journal.hpp"
#include "support/temp_directory.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <map>

namespace {

enum class Fruit { apple, pear };

}  // namespace

template <>
struct pivra::RawEnumTraits<Fruit> {
    static constexpr std::array<std::string_view, 2> rawValues{"apple", "pear"};
    static constexpr std::array<std::string_view, 2> displayNames{"Apple", "Pear"};
};

namespace {

using namespace pivra;
using json::Value;

TEST(RawEnum, LooksUpExactRawValuesOnly) {
    EXPECT_EQ(fromRawValue<Fruit>("pear"), Fruit::pear);
    EXPECT_EQ(fromRawValue<Fruit>("Pear"), std::nullopt);
    EXPECT_EQ(fromRawValue<Fruit>("pear "), std::nullopt);
    EXPECT_EQ(fromRawValue<Fruit>(""), std::nullopt);
    EXPECT_EQ(rawValue(Fruit::apple), "apple");
    EXPECT_EQ(displayName(Fruit::pear), "Pear");
    constexpr auto cases = allCases<Fruit>();
    static_assert(cases.size() == 2 && cases[0] == Fruit::apple && cases[1] == Fruit::pear);
}

TEST(Json, EnumDecodingDistinguishesWrongTypeFromUnknownValue) {
    auto wrongType = json::decode<Fruit>(Value(3));
    ASSERT_FALSE(wrongType);
    EXPECT_EQ(wrongType.error().kind, json::DecodingError::Kind::typeMismatch);
    auto unknown = json::decode<Fruit>(Value("Apple"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, json::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(json::encode(Fruit::pear), Value("pear"));
}

TEST(Json, IntegersAreStrict) {
    EXPECT_EQ(*json::decode<std::int64_t>(*json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(*json::decode<std::int64_t>(*json::parse("9223372036854775807")), INT64_MAX);
    // Just past either end of the range is refused alike, although the one below rounds to
    // a double that equals the lowest integer.
    for (const char* outside : {"9223372036854775808", "-9223372036854775809", "-1e19", "1e19"}) {
        EXPECT_FALSE(json::decode<std::int64_t>(*json::parse(outside))) << outside;
    }
    EXPECT_FALSE(json::decode<std::int64_t>(*json::parse("1e300")));
    EXPECT_FALSE(json::decode<std::int64_t>(*json::parse("1.5")));
    EXPECT_FALSE(json::decode<std::int64_t>(*json::parse("true")));
    EXPECT_FALSE(json::decode<std::int64_t>(*json::parse("\"1\"")));
    EXPECT_EQ(*json::decode<std::int64_t>(*json::parse("2.0")), 2);
}

TEST(Json, DatesAreSecondsSinceReferenceDateAndWholeNumbersHaveNoFraction) {
    EXPECT_EQ(json::serialize(json::encode(Date{5})), "5");
    EXPECT_EQ(json::serialize(json::encode(Date{5.25})), "5.25");
    EXPECT_EQ(json::decode<Date>(*json::parse("-1.5"))->timeIntervalSinceReferenceDate, -1.5);
    EXPECT_FALSE(json::decode<Date>(*json::parse("\"2024-01-01\"")));
    EXPECT_EQ(Date::fromUnixTime(978307200).timeIntervalSinceReferenceDate, 0);
}

TEST(Json, NumbersAreWrittenInShortestFormWithoutNullForNonFiniteOnes) {
    const std::pair<double, const char*> written[] = {
        {0.5, "0.5"},          {-2.75, "-2.75"},           {0.1, "0.1"},
        {1e-5, "1e-05"},       {0.0001, "0.0001"},         {123456.789, "123456.789"},
        {1.5e20, "1.5e+20"},   {9007199254740993.0, "9.007199254740992e+15"},
        {1e16, "1e+16"},       {-3.0e-300, "-3e-300"},     {725846400.125, "725846400.125"},
        {5, "5"},              {-0.0, "0"},                {1e300, "1e+300"},
    };
    for (const auto& [number, text] : written) {
        EXPECT_EQ(json::serialize(json::encode(number)), text) << number;
    }
    // JSON has no form for these; writing fails rather than store null in their place.
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(json::serialize(json::encode(Date{bad}))) << bad;
        EXPECT_FALSE(json::serialize(json::encode(std::map<std::string, Date>{{"a", Date{1}}, {"b", Date{bad}}})));
    }
}

TEST(Json, StringsAreEscapedMinimallyAndInvalidUTF8IsReplaced) {
    const std::pair<std::string, std::string> written[] = {
        {"plain / text", R"("plain / text")"},
        {"q\"b\\t\tn\nr\rf\fb\b", R"("q\"b\\t\tn\nr\rf\fb\b")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0", 4), R"("nul\u0000")"},
        {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
        {"\xff", "\"\uFFFD\""},
        {"a\xE2\x82" "b", "\"a\uFFFDb\""},                    // truncated sequence
        {"\xED\xA0\x80", "\"\uFFFD\uFFFD\uFFFD\""},         // encoded surrogate
        {"\xC0\xAF", "\"\uFFFD\uFFFD\""},                     // overlong
        {"end\xF0\x9F\x98", "\"end\uFFFD\""},                 // cut off at the end
    };
    for (const auto& [text, expected] : written) {
        EXPECT_EQ(json::serialize(json::Value(text)), expected) << text;
    }
    EXPECT_EQ(json::serialize(json::Value{{"k\n", json::Array{1, nullptr, false}}, {"", json::Object()}}),
              R"({"k\n":[1,null,false],"":{}})");
}

TEST(Json, Base64RoundTripsAndRejectsMalformedText) {
    for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        const Data bytes(s.begin(), s.end());
        const auto text = json::base64Encode(bytes);
        EXPECT_EQ(json::base64Decode(text), bytes) << text;
    }
    EXPECT_EQ(json::base64Encode(Data{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    for (const char* bad : {"Zm9vYg=", "Zm9v Yg==", "Zm=vYg==", "Zm9vYg==Zm9v", "Zm9v!g==", "===="}) {
        EXPECT_FALSE(json::base64Decode(bad)) << bad;
    }
}

TEST(Json, UUIDsAreCanonicalText) {
    const auto u = UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    EXPECT_EQ(json::encode(*u), Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    }
    EXPECT_NE(UUID::random(), UUID::random());
}

TEST(Json, ParseRefusesDeepNestingAndInvalidText) {
    const std::size_t bound = json::maximumNestingDepth;
    EXPECT_GE(bound, 256u);  // room for anything a browser or the main application sends
    EXPECT_TRUE(json::parse(std::string(bound, '[') + std::string(bound, ']')));
    EXPECT_FALSE(json::parse(std::string(bound + 1, '[') + std::string(bound + 1, ']')));
    EXPECT_FALSE(json::parse(std::string(100000, '[')));
    EXPECT_FALSE(json::parse(std::string(1000000, '[') + std::string(1000000, ']')));
    EXPECT_TRUE(json::parse("[\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"]"));
    EXPECT_FALSE(json::parse("{\"a\":"));
    EXPECT_FALSE(json::parse("\"\xff\""));
    EXPECT_FALSE(json::parse(""));
    for (const char* refused : {"1e400", "-1e400", "[1,]", "{\"a\":1,}", "// c\n1", "\"\\ud800\"", "\"\\udc00x\"",
                                "\"\x01\"", "01", "1.", "NaN", "[]x", "'a'"}) {
        EXPECT_FALSE(json::parse(refused)) << refused;
    }
    // A byte-order mark before the text is skipped; the later of two equal keys wins.
    EXPECT_EQ(json::parse("\xEF\xBB\xBF[1e-400]"), json::Value(json::Array{0.0}));
    EXPECT_EQ(json::serialize(*json::parse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

TEST(Json, ParseSelectedKeepsOnlyTheNamedMembers) {
    const json::Selection selection{{{"m", json::Selection{{{"a", {}}, {"u", {}}}}}, {"p", {}}}};
    const std::pair<const char*, const char*> cases[] = {
        {R"({"m":{"a":"x","u":1,"z":[1,{"q":2}]},"p":null,"other":{"m":1}})", R"({"m":{"a":"x","u":1},"p":null})"},
        // Containers where a single value is read are kept empty; so are arrays anywhere.
        {R"({"m":{"a":{"deep":[[[1]]]},"u":[1,2]},"p":[{}]})", R"({"m":{"a":{},"u":[]},"p":[]})"},
        {R"({"m":[{"a":1}],"p":"x"})", R"({"m":[],"p":"x"})"},
        {R"({"m":{"a":1,"a":2},"x":1,"m":{"u":"last"}})", R"({"m":{"u":"last"}})"},
        {R"({"zz":{"a":1}})", "{}"},
        {R"([{"m":1}])", "[]"},
        {R"("text")", R"("text")"},
        {R"({"m\u0000":1,"\u006d":{"\u0061":"\u00e9"}})", "{\"m\":{\"a\":\"\u00e9\"}}"},
    };
    for (const auto& [text, kept] : cases) {
        const auto parsed = json::parseSelected(text, selection);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(json::serialize(*parsed), kept) << text;
    }
    // What is dropped is still checked: bad text anywhere, or nesting past the bound, fails.
    const std::string deep = std::string(json::maximumNestingDepth, '[') + std::string(json::maximumNestingDepth, ']');
    for (const std::string& refused : {std::string(R"({"x":[1,]})"), std::string(R"({"x":1e999})"),
                                       std::string(R"({"x":"\ud800"})"), R"({"x":)" + deep + "}"}) {
        EXPECT_FALSE(json::parseSelected(refused, selection)) << refused;
    }
}

struct Sample {
    std::string name;
    bool enabled = true;
    std::optional<std::string> note;
};

TEST(Json, ObjectReaderFollowsTheRecordRules) {
    auto read = [](const char* text) -> json::Result<Sample> {
        auto v = json::parse(text);
        json::ObjectReader r(*v);
        Sample s;
        r.required("name", s.name);
        r.ifPresent("enabled", s.enabled);
        r.optional("note", s.note);
        return r.finish(std::move(s));
    };
    auto full = read(R"({"name":"a","enabled":false,"note":"n","other":[1]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->name, "a");
    EXPECT_FALSE(full->enabled);
    EXPECT_EQ(full->note, "n");

    auto nulls = read(R"({"name":"a","enabled":null,"note":null})");
    ASSERT_TRUE(nulls);
    EXPECT_TRUE(nulls->enabled);
    EXPECT_FALSE(nulls->note);

    EXPECT_EQ(read(R"({"enabled":true})").error().kind, json::DecodingError::Kind::keyNotFound);
    EXPECT_EQ(read(R"({"name":null})").error().kind, json::DecodingError::Kind::valueNotFound);
    EXPECT_EQ(read(R"({"name":"a","enabled":"yes"})").error().kind, json::DecodingError::Kind::typeMismatch);
    EXPECT_EQ(read(R"({"name":"a","note":1})").error().kind, json::DecodingError::Kind::typeMismatch);
    EXPECT_EQ(read(R"(["name"])").error().kind, json::DecodingError::Kind::typeMismatch);
}

TEST(Json, ObjectWriterKeepsOrderAndOmitsAbsentOptionals) {
    json::ObjectWriter w;
    w.field("z", std::string("1")).optional("absent", std::optional<std::string>{}).field("a", true);
    EXPECT_EQ(json::serialize(w.take()), R"({"z":"1","a":true})");
}

TEST(Json, ListsDecodeAsAWhole) {
    EXPECT_EQ(json::decodeList<std::string>(R"(["a","b"])")->size(), 2u);
    EXPECT_FALSE(json::decodeList<std::string>(R"(["a",1])"));
    EXPECT_FALSE(json::decodeList<std::string>(R"({"a":"b"})"));
}

TEST(Logger, RecordsGoToTheInstalledSinkWithPrivateArgumentsHidden) {
    std::vector<LogRecord> records;
    auto previous = Logger::setSink([&](const LogRecord& r) { records.push_back(r); });
    const Logger logger("com.pivra.core", "regex");
    logger.error("Invalid backreference $%ld in template (max %ld groups)", {3, 2});
    logger.error("Invalid regex: %s and %{public}s", {"(", "shown"});
    Logger::setSink(previous);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].subsystem, "com.pivra.core");
    EXPECT_EQ(records[0].category, "regex");
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].message(true), "Invalid backreference $3 in template (max 2 groups)");
    EXPECT_EQ(records[0].message(false), "Invalid backreference $3 in template (max 2 groups)");
    EXPECT_EQ(records[1].message(false), "Invalid regex: <private> and shown");
}

// What a journal listener reads from one datagram: its bytes, or the content of the
// memory file passed with it.
std::string receiveEntry(int fd) {
    std::string buffer(1 << 16, '\0');
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, 0);
    if (n < 0) return "<nothing>";
    if (const cmsghdr* header = CMSG_FIRSTHDR(&message); header && header->cmsg_type == SCM_RIGHTS) {
        EXPECT_EQ(n, 0) << "a passed file comes with an empty datagram";
        int file = -1;
        std::memcpy(&file, CMSG_DATA(header), sizeof file);
        struct stat info {};
        ::fstat(file, &info);
        std::string content(static_cast<std::size_t>(info.st_size), '\0');
        EXPECT_EQ(::pread(file, content.data(), content.size(), 0), info.st_size);
        ::close(file);
        return content;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

TEST(Journal, EntriesUseTheNativeFieldFormsAndReachTheSocket) {
    const std::string multiLine = "line one\nline two";
    const std::string length("\x11\0\0\0\0\0\0\0", 8);
    const std::string entry = journal::entry({{"MESSAGE", multiLine}, {"PRIORITY", "3"}, {"CATEGORY", ""}});
    EXPECT_EQ(entry, "MESSAGE\n" + length + multiLine + "\nPRIORITY=3\nCATEGORY=\n");

    pivra::testing::TempDirectory directory;
    const std::string path = (directory.path() / "socket").string();
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    ASSERT_TRUE(journal::send(path.c_str(), entry));
    EXPECT_EQ(receiveEntry(listener), entry);
    // Larger than any datagram the socket takes: it travels in a memory file instead.
    const std::string large = journal::entry({{"MESSAGE", std::string(4 << 20, 'x')}});
    ASSERT_TRUE(journal::send(path.c_str(), large));
    EXPECT_EQ(receiveEntry(listener), large);
    ::close(listener);

    EXPECT_FALSE(journal::send(path.c_str(), entry)) << "nobody listens any more";
}

}  // namespace
