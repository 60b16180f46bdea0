// Links handed over by the desktop: pass-through schemes, web page files and link files.
#include <pivra/links/incoming_link_extractor.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using pivra::IncomingLinkExtractor;
using pivra::URL;

constexpr std::size_t kLimit = IncomingLinkExtractor::linkFileLimit;

const fs::path kFixtures = fs::path(PIVRA_SOURCE_DIR) / "tests" / "fixtures" / "links";

URL fileURL(const fs::path& path) {
    auto u = URL::make("file://" + path.string());
    EXPECT_TRUE(u) << path;
    return *u;
}

std::optional<std::string> normalized(const URL& url) {
    auto out = IncomingLinkExtractor::normalize(url);
    if (!out) return std::nullopt;
    return out->absoluteString();
}

std::optional<std::string> normalizedFile(const fs::path& path) { return normalized(fileURL(path)); }

std::optional<std::string> shortcut(std::string_view bytes) {
    auto out = IncomingLinkExtractor::urlFromInternetShortcutData(bytes);
    if (!out) return std::nullopt;
    return out->absoluteString();
}

// The bytes of a literal, embedded NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "pivra-links-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path write(const std::string& name, std::string_view bytes) const {
        const fs::path p = path_ / name;
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(IncomingLinkExtractor, PassesAcceptedSchemesAndWebPageFilesThrough) {
    struct Case {
        const char* url;
        bool passes;
    };
    const Case cases[] = {
        {"HTTPS://Example.com/Path", true},
        {"http://example.com", true},
        {"mailto:someone@example.com", true},
        {"TEL:+15551234", true},
        {"ftp://example.com/file", false},
        {"discord://-/channels/1", false},
        {"data:text/html,hi", false},
        {"/no/scheme.html", false},
        // Web page files pass even when they do not exist; they are never opened.
        {"file:///nonexistent/dir/page.HTM", true},
        {"file:///nonexistent/dir/page.Html", true},
        {"file:///nonexistent/dir/page.xhtml", true},
        {"file:///nonexistent/dir/doc.pdf", false},
        {"file:///nonexistent/dir/noextension", false},
        {"file:///nonexistent/dir/missing.webloc", false},
        {"file:///nonexistent/dir/missing.url", false},
    };
    for (const auto& c : cases) {
        auto url = URL::make(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(normalized(*url), c.passes ? std::optional<std::string>(c.url) : std::nullopt) << c.url;
    }
}

TEST(IncomingLinkExtractor, ReadsTheLinkOutOfLinkFiles) {
    struct Case {
        const char* file;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"article.webloc", "https://example.com/article?id=7"},   // XML property list
        {"binary.webloc", "https://example.com/binary"},          // binary property list
        {"mail.inetloc", "mailto:someone@example.com"},
        {"number.webloc", std::nullopt},                          // "URL" is not a text
        {"lowercase-key.webloc", std::nullopt},                   // the key is exact
        {"array.webloc", std::nullopt},                           // top level is no dictionary
        {"file-scheme.webloc", std::nullopt},
        {"data-scheme.webloc", std::nullopt},
        {"lf.url", "https://example.com/lf"},
        {"crlf.url", "https://example.com/crlf"},
        {"cp1252.url", "https://example.com/cp1252"},             // accented comment line
        {"utf16.url", "https://example.com/utf16"},               // UTF-16 LE with byte-order mark
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizedFile(kFixtures / c.file), c.link) << c.file;
    }
}

TEST(IncomingLinkExtractor, ComparesFileExtensionsLowerCased) {
    TempDir dir;
    fs::copy_file(kFixtures / "binary.webloc", dir.path() / "Saved.WEBLOC");
    fs::copy_file(kFixtures / "lf.url", dir.path() / "Saved.Url");
    fs::copy_file(kFixtures / "lf.url", dir.path() / "Saved.txt");
    EXPECT_EQ(normalizedFile(dir.path() / "Saved.WEBLOC"), "https://example.com/binary");
    EXPECT_EQ(normalizedFile(dir.path() / "Saved.Url"), "https://example.com/lf");
    EXPECT_EQ(normalizedFile(dir.path() / "Saved.txt"), std::nullopt);
    // The kind of file is told by the extension alone: a property list named .url is not one.
    fs::copy_file(kFixtures / "article.webloc", dir.path() / "plist.url");
    EXPECT_EQ(normalizedFile(dir.path() / "plist.url"), std::nullopt);
}

std::string paddedPropertyList(std::size_t size) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>URL</key><string>https://example.com/big</string></dict></plist>\n";
    return head + std::string(size - head.size(), '\n');
}

std::string paddedShortcut(std::size_t size) {
    const std::string head = "[InternetShortcut]\nURL=https://example.com/big\n";
    return head + std::string(size - head.size(), ' ');
}

TEST(IncomingLinkExtractor, LinkFilesAreReadUpToTheLimitInBytes) {
    TempDir dir;
    EXPECT_EQ(normalizedFile(dir.write("exact.webloc", paddedPropertyList(kLimit))), "https://example.com/big");
    EXPECT_EQ(normalizedFile(dir.write("over.webloc", paddedPropertyList(kLimit + 1))), std::nullopt);
    EXPECT_EQ(normalizedFile(dir.write("exact.url", paddedShortcut(kLimit))), "https://example.com/big");
    // The link comes first, yet the whole file is over the limit.
    EXPECT_EQ(normalizedFile(dir.write("over.url", paddedShortcut(kLimit + 1))), std::nullopt);
    EXPECT_EQ(IncomingLinkExtractor::urlFromLocationPropertyListData(paddedPropertyList(kLimit + 1)),
              std::nullopt);
}

TEST(IncomingLinkExtractor, OnlyRegularFilesAreRead) {
    TempDir dir;
    // A named pipe without a writer would block a plain read for ever.
    const fs::path fifo = dir.path() / "pipe.url";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto fromPipe = std::async(std::launch::async, [&] { return normalizedFile(fifo); });
    ASSERT_EQ(fromPipe.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fromPipe.get(), std::nullopt);

    // An endless device behind a link-file name.
    fs::create_symlink("/dev/zero", dir.path() / "zero.webloc");
    EXPECT_EQ(normalizedFile(dir.path() / "zero.webloc"), std::nullopt);

    fs::create_directory(dir.path() / "folder.webloc");
    EXPECT_EQ(normalizedFile(dir.path() / "folder.webloc"), std::nullopt);

    // A symbolic link to a real link file is followed.
    fs::create_symlink(kFixtures / "crlf.url", dir.path() / "alias.url");
    EXPECT_EQ(normalizedFile(dir.path() / "alias.url"), "https://example.com/crlf");
}

TEST(InternetShortcut, TakesTheFirstQualifyingLinkLine) {
    struct Case {
        const char* text;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"URL=  https://example.com/a   \n", "https://example.com/a"},
        {"  URL=https://example.com/indented", "https://example.com/indented"},
        {"url=https://example.com/a\n", std::nullopt},                  // the mark is case-sensitive
        {";URL=https://example.com/a\n", std::nullopt},                 // a comment
        {"; URL=https://example.com/a\nURL=https://example.com/b", "https://example.com/b"},
        {"URL=file:///etc/hosts\nURL=https://example.com/b\n", "https://example.com/b"},
        {"URL=\nURL=https://example.com/b\n", "https://example.com/b"},
        {"URL=https://example.com/first\nURL=https://example.com/second\n", "https://example.com/first"},
        // Sections are not examined: a link outside [InternetShortcut] counts.
        {"[Other]\nURL=https://example.com/o\n[InternetShortcut]\nURL=https://example.com/i\n",
         "https://example.com/o"},
        {"\n\n\r\n[InternetShortcut]\r\n\r\nURL=tel:+15551234\r\n", "tel:+15551234"},
        {"BASEURL=https://example.com/x\n", std::nullopt},
        {"URL=ftp://example.com/x\nURL=example.com/noscheme\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortcut(c.text), c.link) << c.text;
    }
}

TEST(InternetShortcut, LoneCarriageReturnDoesNotEndALine) {
    // The second mark sits inside the first line, so only one candidate line exists.
    EXPECT_EQ(shortcut("[InternetShortcut]\rURL=https://example.com/hidden\n"), std::nullopt);
    auto joined = shortcut("URL=mailto:a@example.com\rURL=https://example.com/b\n");
    ASSERT_TRUE(joined);
    EXPECT_NE(*joined, "https://example.com/b");
}

TEST(InternetShortcut, DecodesUTF8ThenWindows1252ThenUTF16) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> link;
    };
    const std::string utf16be = bytes("\xFE\xFF\0U\0R\0L\0=\0h\0t\0t\0p\0:\0/\0/\0b\0e");
    const std::string utf16leNoBom = bytes("U\0R\0L\0=\0h\0t\0t\0p\0:\0/\0/\0l\0e\0");
    const Case cases[] = {
        {"UTF-8 with signature", "\xEF\xBB\xBFURL=https://example.com/bom\n", "https://example.com/bom"},
        {"UTF-8 text", "; r\xC3\xA9sum\xC3\xA9\nURL=https://example.com/utf8\n", "https://example.com/utf8"},
        {"Windows-1252 text", "; r\xE9sum\xE9 \x93quoted\x94\nURL=https://example.com/1252\n",
         "https://example.com/1252"},
        {"UTF-16 big-endian", utf16be, "http://be"},
        // Without a byte-order mark UTF-16 is read big-endian, which garbles a little-endian text.
        {"UTF-16 little-endian without mark", utf16leNoBom, std::nullopt},
        // An 8-bit text with a stray NUL is tried as UTF-16 first, then searched itself;
        // the lengths make UTF-16 decode (even) or fail (odd).
        {"UTF-8 with NUL, even length", bytes("; a\0b\nURL=https://example.com/nul\n"), "https://example.com/nul"},
        {"UTF-8 with NUL, odd length", bytes("; a\0\nURL=https://example.com/nul\n"), "https://example.com/nul"},
        // Windows-1252 decodes it, but no line starts with the mark.
        {"no link in any decoding", bytes("\xFF\0URL=https://x/a"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortcut(c.bytes), c.link) << c.name;
    }
}

TEST(InternetShortcut, DecodedTextIsLimitedInCharactersNotBytes) {
    const std::string head = "URL=https://example.com/first\n";
    // Two-byte characters: the text is over the limit in bytes but not in characters.
    std::string atLimit = head;
    for (std::size_t i = head.size(); i < kLimit; ++i) atLimit += "\xC3\xA9";
    EXPECT_EQ(shortcut(atLimit), "https://example.com/first");
    EXPECT_EQ(shortcut(atLimit + "\xC3\xA9"), std::nullopt);
    EXPECT_EQ(shortcut(head + std::string(kLimit, 'x')), std::nullopt);
}

}  // namespace
