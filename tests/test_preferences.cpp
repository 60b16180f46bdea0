#include <pivra/platform/logger.hpp>
#include <pivra/platform/preferences.hpp>
#include <pivra/platform/process_info.hpp>
#include <pivra/platform/property_list.hpp>

#include "support/temp_directory.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pivra {
namespace {

namespace fs = std::filesystem;
using testing::ScopedPreferencesDirectory;
using testing::TempDirectory;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs `body` in a forked child and returns the child's pid; the child exits with the
// status `body` returns.
template <typename F>
pid_t runChild(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PreferencesTest, DomainFileLivesInTheConfiguredDirectory) {
    ScopedPreferencesDirectory dir;
    auto prefs = Preferences::open("group.example");
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->domainName(), "group.example");
    ASSERT_TRUE(prefs->set("greeting", "hello"));
    EXPECT_EQ(prefs->filePath(), dir.path() / "group.example.plist");

    // The file is an XML property list whose top level is the domain's dictionary.
    const std::string xml = readFile(dir.path() / "group.example.plist");
    EXPECT_NE(xml.find("<?xml"), std::string::npos);
    EXPECT_NE(xml.find("<key>greeting</key>"), std::string::npos);
    EXPECT_NE(xml.find("<string>hello</string>"), std::string::npos);
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "group.example.plist" || name == "group.example.plist.lock") << name;
    }
}

TEST(PreferencesTest, DefaultDirectoryFollowsTheXdgConfigHome) {
    const char* saved[] = {std::getenv("PIVRA_PREFERENCES_DIR"), std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")};
    const std::string savedText[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "", saved[2] ? saved[2] : ""};
    ::unsetenv("PIVRA_PREFERENCES_DIR");
    ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(Preferences::directory(), fs::path("/xdg/config/pivra/preferences"));
    ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    EXPECT_EQ(Preferences::directory(), fs::path("/home/someone/.config/pivra/preferences"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Preferences::directory(), fs::path("/home/someone/.config/pivra/preferences"));
    ::setenv("PIVRA_PREFERENCES_DIR", "/sandbox/prefs", 1);
    EXPECT_EQ(Preferences::directory(), fs::path("/sandbox/prefs"));

    const char* names[] = {"PIVRA_PREFERENCES_DIR", "XDG_CONFIG_HOME", "HOME"};
    for (int i = 0; i < 3; ++i) {
        if (saved[i]) {
            ::setenv(names[i], savedText[i].c_str(), 1);
        } else {
            ::unsetenv(names[i]);
        }
    }
}

TEST(PreferencesTest, NamesThatCannotBeOpened) {
    ScopedPreferencesDirectory dir;
    for (std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                  std::string_view("a/b"), std::string_view("/abs"), std::string_view("nul\0x", 5)}) {
        EXPECT_FALSE(Preferences::open(name)) << name;
    }
    EXPECT_FALSE(Preferences::open(std::string(300, 'a')));
    EXPECT_TRUE(Preferences::open("..hidden"));
    EXPECT_TRUE(Preferences::open("group.org.example"));
}

TEST(PreferencesTest, DirectoryThatCannotBeCreatedOrWritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    ScopedPreferencesDirectory dir;
    const fs::path readOnly = dir.path() / "ro";
    fs::create_directory(readOnly);
    ::chmod(readOnly.c_str(), 0500);
    ::setenv("PIVRA_PREFERENCES_DIR", readOnly.c_str(), 1);
    EXPECT_FALSE(Preferences::open("suite"));
    ::setenv("PIVRA_PREFERENCES_DIR", (readOnly / "child").c_str(), 1);
    EXPECT_FALSE(Preferences::open("suite"));
    ::chmod(readOnly.c_str(), 0700);
}

TEST(PreferencesTest, AFileInPlaceOfTheDirectoryCannotBeOpened) {
    ScopedPreferencesDirectory dir;
    writeFile(dir.path() / "blocked", "x");
    ::setenv("PIVRA_PREFERENCES_DIR", (dir.path() / "blocked").c_str(), 1);
    EXPECT_FALSE(Preferences::open("suite"));
    ::setenv("PIVRA_PREFERENCES_DIR", (dir.path() / "blocked" / "below").c_str(), 1);
    EXPECT_FALSE(Preferences::open("suite"));
}

TEST(PreferencesTest, ValuesKeepTheirTypesAcrossHandles) {
    ScopedPreferencesDirectory dir;
    auto writer = Preferences::open("types");
    ASSERT_TRUE(writer);
    const PropertyList::Data bytes{'[', ']', 0, 0xFF};
    PropertyList::Dictionary registry{{"Work", PropertyList("A")}, {"Home", PropertyList("B")}};
    ASSERT_TRUE(writer->set("data", bytes));
    ASSERT_TRUE(writer->set("text", "Zürich <&>"));
    ASSERT_TRUE(writer->set("on", true));
    ASSERT_TRUE(writer->set("names", std::vector<std::string>{"utm_source", "fbclid"}));
    ASSERT_TRUE(writer->set("registry", registry));
    ASSERT_TRUE(writer->set("count", std::int64_t{-42}));
    ASSERT_TRUE(writer->set("big", std::int64_t{1} << 62));
    ASSERT_TRUE(writer->set("ratio", 0.75));
    ASSERT_TRUE(writer->set("mixed", PropertyList::Array{PropertyList("a"), PropertyList(1)}));

    auto reader = Preferences::open("types");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->data("data"), bytes);
    EXPECT_EQ(reader->string("text"), "Zürich <&>");
    EXPECT_EQ(reader->boolean("on"), true);
    EXPECT_EQ(reader->stringArray("names"), (std::vector<std::string>{"utm_source", "fbclid"}));
    EXPECT_EQ(reader->dictionary("registry"), registry);
    EXPECT_EQ(reader->object("count"), PropertyList(std::int64_t{-42}));
    EXPECT_EQ(reader->object("big"), PropertyList(std::int64_t{1} << 62));
    EXPECT_EQ(reader->object("ratio"), PropertyList(0.75));

    // A typed read of another type, or of a missing key, gives nothing.
    EXPECT_FALSE(reader->string("data"));
    EXPECT_FALSE(reader->data("text"));
    EXPECT_FALSE(reader->boolean("text"));
    EXPECT_FALSE(reader->boolean("count"));
    EXPECT_FALSE(reader->stringArray("mixed"));
    EXPECT_FALSE(reader->stringArray("text"));
    EXPECT_FALSE(reader->dictionary("names"));
    EXPECT_FALSE(reader->object("missing"));
    EXPECT_TRUE(reader->object("mixed"));

    ASSERT_TRUE(writer->remove("text"));
    EXPECT_FALSE(reader->object("text"));
    EXPECT_TRUE(reader->object("on"));
}

TEST(PreferencesTest, ReadsBinaryPropertyLists) {
    ScopedPreferencesDirectory dir;
    // {blob: <00 01 ff>, count: -5, flag: true, list: [a, b], mixed: [a, 1], name: "Zürich",
    //  nested: {x: y}, ratio: 0.25, when: 2020-01-01T00:00:00Z}
    const unsigned char binary[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd9, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
        0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x10, 0x12, 0x13, 0x16, 0x17, 0x54, 0x62, 0x6c, 0x6f, 0x62, 0x55, 0x63,
        0x6f, 0x75, 0x6e, 0x74, 0x54, 0x66, 0x6c, 0x61, 0x67, 0x54, 0x6c, 0x69, 0x73, 0x74, 0x55, 0x6d, 0x69,
        0x78, 0x65, 0x64, 0x54, 0x6e, 0x61, 0x6d, 0x65, 0x56, 0x6e, 0x65, 0x73, 0x74, 0x65, 0x64, 0x55, 0x72,
        0x61, 0x74, 0x69, 0x6f, 0x54, 0x77, 0x68, 0x65, 0x6e, 0x43, 0x00, 0x01, 0xff, 0x13, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xfb, 0x09, 0xa2, 0x0e, 0x0f, 0x51, 0x61, 0x51, 0x62, 0xa2, 0x0e, 0x11, 0x10,
        0x01, 0x66, 0x00, 0x5a, 0x00, 0xfc, 0x00, 0x72, 0x00, 0x69, 0x00, 0x63, 0x00, 0x68, 0xd1, 0x14, 0x15,
        0x51, 0x78, 0x51, 0x79, 0x23, 0x3f, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x41, 0xc1, 0xde,
        0x0c, 0x40, 0x00, 0x00, 0x00, 0x08, 0x1b, 0x20, 0x26, 0x2b, 0x30, 0x36, 0x3b, 0x42, 0x48, 0x4d, 0x51,
        0x5a, 0x5b, 0x5e, 0x60, 0x62, 0x65, 0x67, 0x74, 0x77, 0x79, 0x7b, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8d};
    writeFile(dir.path() / "binary.plist", std::string_view(reinterpret_cast<const char*>(binary), sizeof binary));
    auto prefs = Preferences::open("binary");
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->data("blob"), (PropertyList::Data{0, 1, 0xff}));
    EXPECT_EQ(prefs->object("count"), PropertyList(std::int64_t{-5}));
    EXPECT_EQ(prefs->boolean("flag"), true);
    EXPECT_EQ(prefs->stringArray("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(prefs->stringArray("mixed"));
    EXPECT_EQ(prefs->string("name"), "Zürich");
    EXPECT_EQ(prefs->dictionary("nested"), (PropertyList::Dictionary{{"x", PropertyList("y")}}));
    EXPECT_EQ(prefs->object("ratio"), PropertyList(0.25));
    EXPECT_EQ(prefs->object("when"), PropertyList(Date{599529600}));

    // A write keeps every value and turns the file into XML.
    ASSERT_TRUE(prefs->set("added", true));
    EXPECT_EQ(readFile(dir.path() / "binary.plist").rfind("<?xml", 0), 0u);
    auto again = Preferences::open("binary");
    EXPECT_EQ(again->string("name"), "Zürich");
    EXPECT_EQ(again->object("when"), PropertyList(Date{599529600}));
    EXPECT_EQ(again->object("count"), PropertyList(std::int64_t{-5}));
    EXPECT_EQ(again->dictionaryRepresentation().size(), 10u);
}

TEST(PreferencesTest, UnreadableFileReadsEmptyAndIsKeptBesideOnTheNextWrite) {
    const std::string deep = std::string(500, '[');
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"garbage", "this is no property list"},
        {"empty file", ""},
        {"top level is no dictionary",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>"},
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b"},
        {"truncated binary", "bplist00\xd1\x01\x02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedPreferencesDirectory dir;
        const fs::path file = dir.path() / "broken.plist";
        writeFile(file, c.bytes);
        auto prefs = Preferences::open("broken");
        ASSERT_TRUE(prefs);
        EXPECT_TRUE(prefs->dictionaryRepresentation().empty());
        EXPECT_FALSE(fs::exists(dir.path() / "broken.plist.corrupt.1"));

        ASSERT_TRUE(prefs->set("fresh", true));
        EXPECT_EQ(readFile(dir.path() / "broken.plist.corrupt.1"), c.bytes);
        EXPECT_EQ(prefs->dictionaryRepresentation().size(), 1u);
        EXPECT_EQ(prefs->boolean("fresh"), true);
    }
}

// Each unreadable file met is kept under its own number, the oldest going first once more
// than the bound are kept. A copy kept under the older single name counts as the first.
TEST(PreferencesTest, EveryUnreadableFileIsKeptWithinABound) {
    ScopedPreferencesDirectory dir;
    const fs::path file = dir.path() / "broken.plist";
    writeFile(dir.path() / "broken.plist.corrupt", "kept by an older release");
    auto prefs = Preferences::open("broken");
    ASSERT_TRUE(prefs);
    const std::size_t written = Preferences::maximumCorruptCopies + 1;
    for (std::size_t n = 1; n <= written; ++n) {
        writeFile(file, "broken " + std::to_string(n));
        ASSERT_TRUE(prefs->set("fresh", true));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "broken.plist.corrupt"));
    EXPECT_FALSE(fs::exists(dir.path() / "broken.plist.corrupt.1"));
    for (std::size_t n = 2; n <= written; ++n) {
        EXPECT_EQ(readFile(dir.path() / ("broken.plist.corrupt." + std::to_string(n))), "broken " + std::to_string(n));
    }
}

// A change that readers would refuse, or that would not read back as given, is not
// written: the stored settings stay as they were.
TEST(PreferencesTest, ChangesThatWouldNotReadBackAreRefused) {
    ScopedPreferencesDirectory dir;
    auto prefs = Preferences::open("bounded");
    ASSERT_TRUE(prefs);
    ASSERT_TRUE(prefs->set("kept", "as it was"));
    const fs::path file = dir.path() / "bounded.plist";
    const std::string before = readFile(file);

    // The domain's dictionary is the outermost container, so a value may nest one less.
    auto nested = [](std::size_t levels) {
        PropertyList value("leaf");
        for (std::size_t i = 0; i < levels; ++i) value = PropertyList(PropertyList::Array{value});
        return value;
    };
    // The file holds "kept" and the key the value goes under besides the value's own keys.
    auto keys = [](std::size_t count) {
        PropertyList::Dictionary dictionary;
        for (std::size_t i = 0; i < count; ++i) dictionary.emplace("k" + std::to_string(i), PropertyList(true));
        return PropertyList(std::move(dictionary));
    };
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string key;
        PropertyList value;
    };
    const Case cases[] = {
        {"file over the size bound", "big", std::string(Preferences::maximumFileSize, 'a')},
        {"nesting beyond the depth bound", "deep", nested(PropertyList::maximumDepth)},
        {"keys beyond the key bound", "many", keys(PropertyList::maximumKeyCount - 1)},
        {"text whose escapes cost beyond the bound", "escaped", std::string(16'000, '&')},
        {"text holding NUL", "text", "ab\0cd"s},
        {"key holding NUL", "k\0x"s, true},
        {"inner key holding NUL", "registry", PropertyList::Dictionary{{"a\0b"s, PropertyList(true)}}},
    };
    std::vector<LogRecord> logged;
    const auto previousSink = Logger::setSink([&](const LogRecord& record) { logged.push_back(record); });
    for (const auto& c : cases) {
        EXPECT_FALSE(prefs->set(c.key, c.value)) << c.what;
        EXPECT_TRUE(readFile(file) == before) << c.what;
        EXPECT_EQ(Preferences::open("bounded")->dictionaryRepresentation(),
                  (Preferences::Dictionary{{"kept", PropertyList("as it was")}}))
            << c.what;
    }
    Logger::setSink(previousSink);
    EXPECT_EQ(logged.size(), std::size(cases));

    // At the depth and key bounds a value is written and reads back whole.
    ASSERT_TRUE(prefs->set("deep", nested(PropertyList::maximumDepth - 1)));
    EXPECT_EQ(Preferences::open("bounded")->object("deep"), nested(PropertyList::maximumDepth - 1));
    ASSERT_TRUE(prefs->set("many", keys(PropertyList::maximumKeyCount - 3)));
    EXPECT_EQ(Preferences::open("bounded")->object("many"), keys(PropertyList::maximumKeyCount - 3));
}

TEST(PreferencesTest, OversizedFileIsNotRead) {
    ScopedPreferencesDirectory dir;
    const fs::path file = dir.path() / "huge.plist";
    {
        std::ofstream out(file, std::ios::binary);
        out << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>";
        out << std::string(Preferences::maximumFileSize, 'a');
        out << "</string></dict></plist>";
    }
    auto prefs = Preferences::open("huge");
    ASSERT_TRUE(prefs);
    EXPECT_TRUE(prefs->dictionaryRepresentation().empty());
}

// A binary property list whose objects are one-byte-offset arrays: object i holds the
// references refs[i]; the last object is `true`.
std::string binaryArrays(const std::vector<std::vector<std::uint32_t>>& refs) {
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    for (const auto& r : refs) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        out += static_cast<char>(0xA0 | r.size());
        for (auto ref : r) {
            out += static_cast<char>(ref >> 16);
            out += static_cast<char>(ref >> 8);
            out += static_cast<char>(ref);
        }
    }
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += '\x09';
    const std::uint64_t table = out.size();
    for (auto o : offsets) {
        out += static_cast<char>(o >> 16);
        out += static_cast<char>(o >> 8);
        out += static_cast<char>(o);
    }
    std::string trailer(6, '\0');
    trailer += '\x03';
    trailer += '\x03';
    for (std::uint64_t v : {std::uint64_t{offsets.size()}, std::uint64_t{0}, table}) {
        for (int k = 7; k >= 0; --k) trailer += static_cast<char>((v >> (8 * k)) & 0xFF);
    }
    return out + trailer;
}

// A binary property list of the given encoded objects (one-byte references and offsets),
// the first object at the top.
std::string binaryObjects(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::string table;
    for (const auto& object : objects) {
        table += static_cast<char>(out.size());
        out += object;
    }
    const std::uint64_t tableOffset = out.size();
    out += table;
    std::string trailer(6, '\0');
    trailer += '\x01';
    trailer += '\x01';
    for (std::uint64_t v : {std::uint64_t{objects.size()}, std::uint64_t{0}, tableOffset}) {
        for (int k = 7; k >= 0; --k) trailer += static_cast<char>((v >> (8 * k)) & 0xFF);
    }
    return out + trailer;
}

TEST(PreferencesTest, BinaryDictionaryKeysMustBePlainStrings) {
    using namespace std::string_literals;
    const std::string dictionary = "\xD1\x01\x02"s;  // { object 1: object 2 }
    const std::string yes = "\x09"s;
    EXPECT_TRUE(PropertyList::parse(binaryObjects({dictionary, "\x51k"s, yes})));
    EXPECT_FALSE(PropertyList::parse(binaryObjects({dictionary, "\x53k\0k"s, yes}))) << "NUL in an ASCII key";
    EXPECT_FALSE(PropertyList::parse(binaryObjects({dictionary, "\x62\0k\0\0"s, yes}))) << "NUL in a UTF-16 key";
    EXPECT_FALSE(PropertyList::parse(binaryObjects({dictionary, "\x10\x05"s, yes}))) << "integer key";
    EXPECT_FALSE(PropertyList::parse(binaryObjects({dictionary, "\xA0"s, yes}))) << "array key";
}

TEST(PreferencesTest, HostileShapesAreRefusedUnread) {
    std::string deepXML = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>";
    for (int i = 0; i < 100000; ++i) deepXML += "<array>";
    for (int i = 0; i < 100000; ++i) deepXML += "</array>";
    deepXML += "</dict></plist>";

    // Closing tags hidden in a comment must not hide the nesting that follows.
    std::string commentedXML = "<?xml version=\"1.0\"?><plist version=\"1.0\"><!--";
    for (int i = 0; i < 1000; ++i) commentedXML += "</array>";
    commentedXML += "-->";
    for (int i = 0; i < 100000; ++i) commentedXML += "<array>";
    for (int i = 0; i < 100000; ++i) commentedXML += "</array>";
    commentedXML += "</plist>";

    // The reader's split of a tag passes over quoted values, so a quoted '>' must not end
    // the tag here and let the comment it seems to open hide the nesting.
    std::string quotedXML = "<plist version=\"1.0\"><array x=\"><!--\">";
    for (int i = 0; i < 100000; ++i) quotedXML += "<array>";
    for (int i = 0; i < 100000; ++i) quotedXML += "</array>";
    quotedXML += "<true y=\"-->\"/></array></plist>";

    // Keys, each looked up among those before it, and character references, each decoded
    // by moving the rest of its text, cost the reader the square of their number.
    auto dictionaryXML = [](std::size_t keys) {
        std::string xml = "<plist version=\"1.0\"><dict>";
        for (std::size_t i = 0; i < keys; ++i) xml += "<key>k" + std::to_string(i) + "</key><true/>";
        return xml + "</dict></plist>";
    };
    std::string referencesXML = "<plist version=\"1.0\"><string>";
    for (int i = 0; i < 16000; ++i) referencesXML += "&amp;";
    referencesXML += "</string></plist>";

    std::vector<std::vector<std::uint32_t>> chain, doubled, cycle;
    for (std::uint32_t i = 0; i < 100000; ++i) chain.push_back({i + 1});
    for (std::uint32_t i = 0; i < 60; ++i) doubled.push_back({i + 1, i + 1});  // 2^60 nodes expanded
    cycle.push_back({1});
    cycle.push_back({0});

    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"deep XML", deepXML},
        {"deep XML after a comment", commentedXML},
        {"deep XML behind a quoted '>'", quotedXML},
        {"XML with keys beyond the bound", dictionaryXML(PropertyList::maximumKeyCount + 1)},
        {"XML text with references beyond their cost", referencesXML},
        {"deep binary", binaryArrays(chain)},
        {"binary with shared references", binaryArrays(doubled)},
        {"binary with a cycle", binaryArrays(cycle)},
    };
    for (const auto& c : cases) EXPECT_FALSE(PropertyList::parse(c.bytes)) << c.what;

    // Nesting and keys within the limits still read.
    std::vector<std::vector<std::uint32_t>> shallow;
    for (std::uint32_t i = 0; i < 10; ++i) shallow.push_back({i + 1, i + 1});
    EXPECT_TRUE(PropertyList::parse(binaryArrays(shallow)));
    EXPECT_TRUE(PropertyList::parse(dictionaryXML(PropertyList::maximumKeyCount)));
}

TEST(PreferencesTest, ReadsSeeChangesMadeByOtherHandles) {
    ScopedPreferencesDirectory dir;
    auto a = Preferences::open("shared");
    auto b = Preferences::open("shared");
    EXPECT_FALSE(a->string("k"));
    ASSERT_TRUE(b->set("k", "one"));
    EXPECT_EQ(a->string("k"), "one");
    ASSERT_TRUE(b->set("k", "two"));
    EXPECT_EQ(a->string("k"), "two");
    b->removePersistentDomain("shared");
    EXPECT_FALSE(fs::exists(dir.path() / "shared.plist"));
    EXPECT_FALSE(a->string("k"));
}

TEST(PreferencesTest, RemovingADomainLeavesOthers) {
    ScopedPreferencesDirectory dir;
    auto a = Preferences::open("a");
    auto b = Preferences::open("b");
    ASSERT_TRUE(a->set("k", true));
    ASSERT_TRUE(b->set("k", true));
    a->removePersistentDomain("b");
    EXPECT_EQ(a->boolean("k"), true);
    EXPECT_FALSE(b->boolean("k"));
    a->removePersistentDomain("../a");  // not a domain name: nothing happens
    EXPECT_EQ(a->boolean("k"), true);
}

TEST(PreferencesTest, StandardPreferencesFollowTheBundleIdentifier) {
    ScopedPreferencesDirectory dir;
    ProcessInfo::setMainBundleIdentifier(std::nullopt);
    auto memory = Preferences::standard();
    EXPECT_FALSE(memory->domainName());
    EXPECT_FALSE(memory->filePath());
    ASSERT_TRUE(memory->set("k", "v"));
    EXPECT_EQ(Preferences::standard()->string("k"), "v");  // one shared instance
    EXPECT_TRUE(fs::is_empty(dir.path()));

    ProcessInfo::setMainBundleIdentifier("org.example.tool");
    auto named = Preferences::standard();
    EXPECT_EQ(named->domainName(), "org.example.tool");
    ASSERT_TRUE(named->set("k", "w"));
    EXPECT_TRUE(fs::exists(dir.path() / "org.example.tool.plist"));
    ProcessInfo::setMainBundleIdentifier(std::nullopt);
    EXPECT_EQ(Preferences::standard()->string("k"), "v");
}

// Several processes extend one stored dictionary at the same moment; every entry must
// survive.
TEST(PreferencesTest, ConcurrentWritersInOtherProcessesLoseNothing) {
    ScopedPreferencesDirectory dir;
    constexpr int processes = 6;
    constexpr int entriesEach = 25;
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(runChild([&, p] {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) > 0) {
            }  // all start together when the gate closes
            auto prefs = Preferences::open("group.race");
            if (!prefs) return 10;
            for (int i = 0; i < entriesEach; ++i) {
                const bool ok = prefs->update([&](Preferences::Dictionary& domain) {
                    PropertyList::Dictionary registry;
                    if (auto it = domain.find("registry"); it != domain.end() && it->second.dictionary()) {
                        registry = *it->second.dictionary();
                    }
                    registry.insert_or_assign("p" + std::to_string(p) + "-" + std::to_string(i), PropertyList("x"));
                    domain.insert_or_assign("registry", std::move(registry));
                });
                if (!ok) return 11;
            }
            return 0;
        }));
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) EXPECT_EQ(waitFor(pid), 0);

    auto prefs = Preferences::open("group.race");
    const auto registry = prefs->dictionary("registry");
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->size(), static_cast<std::size_t>(processes * entriesEach));
    for (int p = 0; p < processes; ++p) {
        for (int i = 0; i < entriesEach; ++i) {
            EXPECT_TRUE(registry->count("p" + std::to_string(p) + "-" + std::to_string(i)));
        }
    }
}

std::vector<std::string> temporaryFiles(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.') names.push_back(name);
    }
    return names;
}

// Writers killed while writing leave their temporary file; the next write removes it.
TEST(PreferencesTest, KilledWritersLeaveNothingBehindAfterTheNextWrite) {
    ScopedPreferencesDirectory dir;
    auto prefs = Preferences::open("group.killed");
    ASSERT_TRUE(prefs->set("kept", "as it was"));

    // Kill writers of a large value as soon as their temporary file appears, until one
    // dies before renaming it.
    bool leftover = false;
    for (int attempt = 0; attempt < 50 && !leftover; ++attempt) {
        const pid_t writer = runChild([] {
            auto own = Preferences::open("group.killed");
            for (int n = 0;; ++n) {
                if (!own->set("payload", PropertyList::Data(8 * 1024 * 1024, static_cast<std::uint8_t>(n)))) return 1;
            }
        });
        while (temporaryFiles(dir.path()).empty()) {
            ASSERT_EQ(::waitpid(writer, nullptr, WNOHANG), 0) << "the writer stopped";
            ::usleep(200);
        }
        ::kill(writer, SIGKILL);
        EXPECT_EQ(waitFor(writer), 128 + SIGKILL);
        leftover = !temporaryFiles(dir.path()).empty();
    }
    ASSERT_TRUE(leftover);

    ASSERT_TRUE(prefs->set("after", true));
    EXPECT_TRUE(temporaryFiles(dir.path()).empty());
    EXPECT_EQ(prefs->string("kept"), "as it was");
    EXPECT_EQ(prefs->boolean("after"), true);
}

// A reader running beside a writer in another process sees each file whole: never an
// unreadable (torn) file, never a mix of two writes.
TEST(PreferencesTest, ReaderBesideAWriterNeverSeesATornFile) {
    ScopedPreferencesDirectory dir;
    auto prefs = Preferences::open("group.torn");
    ASSERT_TRUE(prefs->set("marker", std::int64_t{0}));
    ASSERT_TRUE(prefs->set("payload", PropertyList::Data(64 * 1024, 0)));

    constexpr int writes = 150;
    const pid_t writer = runChild([] {
        auto own = Preferences::open("group.torn");
        for (int n = 1; n <= writes; ++n) {
            const bool ok = own->update([n](Preferences::Dictionary& domain) {
                // Sizes differ from write to write, so a torn file could not parse.
                domain.insert_or_assign("payload", PropertyList::Data(64 * 1024 + static_cast<std::size_t>(n % 7) * 1000,
                                                                      static_cast<std::uint8_t>(n)));
                domain.insert_or_assign("marker", std::int64_t{n});
            });
            if (!ok) return 1;
        }
        return 0;
    });

    int observed = 0;
    std::int64_t last = 0;
    int status = -1;
    for (;;) {
        const bool finished = ::waitpid(writer, &status, WNOHANG) == writer;
        const auto domain = prefs->dictionaryRepresentation();
        ASSERT_EQ(domain.size(), 2u);
        const std::int64_t marker = *domain.at("marker").integer();
        const auto& payload = *domain.at("payload").data();
        ASSERT_GE(marker, last);
        last = marker;
        for (auto byte : payload) ASSERT_EQ(byte, static_cast<std::uint8_t>(marker));
        ++observed;
        if (finished) break;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(last, writes);
    EXPECT_FALSE(fs::exists(dir.path() / "group.torn.plist.corrupt.1"));
    EXPECT_GT(observed, 1);
}

}  // namespace
}  // namespace pivra
