#include <pivra/platform/url.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pivra;

namespace {
std::string textOf(std::string_view s) {
    const auto u = URL::make(s);
    return u ? u->absoluteString() : "<none>";
}
}  // namespace

TEST(URL, KeepsValidTextExactly) {
    for (const char* s : {"https://Example.COM:8443/a/../b%2f;p?q=1&r#frag",
                          "HTTP://user:pa%3Ass@host/", "mailto:someone+tag@example.com",
                          "tel:+1-555", "file:///tmp/x.html", "http://[::1]:80/", "http://h:/",
                          "/relative?x", "?only", "#only", "//host/p", "foo", "http:"}) {
        EXPECT_EQ(textOf(s), s);
    }
}

TEST(URL, EncodesForbiddenCharactersInsteadOfRefusing) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"http://h/a b", "http://h/a%20b"},
        {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
        {"http://h/<>\"{}|\\^`", "http://h/%3C%3E%22%7B%7D%7C%5C%5E%60"},
        {"http://h/100%", "http://h/100%25"},
        {"http://h/%zz%4", "http://h/%25zz%254"},
        {"http://h/%2b", "http://h/%2b"},  // a valid escape keeps its letter case
        {"http://h/[x]?[y]#a#b", "http://h/%5Bx%5D?%5By%5D#a%23b"},
        {"http://h\xC3\xA9.com/", "http://h%C3%A9.com/"},
        {"http://a@b@c/", "http://a%40b@c/"},
        {"http://h/\x01\x7F\xFF", "http://h/%01%7F%FF"},
        {" ", "%20"},
    };
    for (const auto& c : cases) EXPECT_EQ(textOf(c.in), c.out) << c.in;
}

TEST(URL, RefusesStructuralFaults) {
    for (const char* s : {"", "http://h:8a/", "http://h:1:2/", "http://h:65536/", "http://[::1/",
                          "http://[::g]/", "http://[::1]x/", "http://x[::1]/", "a b:c", "1http://h",
                          ":x"}) {
        EXPECT_FALSE(URL::make(s).has_value()) << s;
    }
    EXPECT_TRUE(URL::make("http://h:65535/").has_value());
}

TEST(URL, Accessors) {
    const auto u = URL::make("HTTPS://us%20er:p%40ss@Ex%41mple.com:8080/dir/file%20name.Tar.GZ/?a=%20#f%20");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "HTTPS");
    EXPECT_EQ(u->user(), "us er");
    EXPECT_EQ(u->password(), "p@ss");
    EXPECT_EQ(u->host(), "ExAmple.com");
    EXPECT_EQ(u->port(), 8080);
    EXPECT_EQ(u->path(), "/dir/file name.Tar.GZ");
    EXPECT_EQ(u->pathExtension(), "GZ");
    EXPECT_EQ(u->query(), "a=%20");
    EXPECT_EQ(u->fragment(), "f%20");
    EXPECT_FALSE(u->isFileURL());

    const auto v6 = URL::make("http://[fe80::1]/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "fe80::1");
    EXPECT_EQ(v6->port(), std::nullopt);

    const auto file = URL::make("FILE:///Users/me/link.webloc");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->isFileURL());
    EXPECT_EQ(file->host(), std::nullopt);
    EXPECT_EQ(file->path(), "/Users/me/link.webloc");
    EXPECT_EQ(file->pathExtension(), "webloc");

    const auto bare = URL::make("mailto:a@b.c");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host(), std::nullopt);
    EXPECT_EQ(bare->user(), std::nullopt);
    EXPECT_EQ(bare->path(), "a@b.c");
    EXPECT_EQ(bare->query(), std::nullopt);
}

TEST(URL, PathExtension) {
    struct Case {
        std::string in, ext;
    };
    const std::vector<Case> cases = {
        {"file:///a/b.html", "html"}, {"file:///a/.profile", ""}, {"file:///a/b.", ""},
        {"file:///a.d/b", ""},        {"file:///a/b.url/", "url"}, {"http://h", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(URL::make(c.in)->pathExtension(), c.ext) << c.in;
}

TEST(URL, ResolvesReferencesAgainstABase) {
    // The reference resolution examples of RFC 3986 section 5.4.
    const auto base = URL::make("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    struct Case {
        std::string ref, out;
    };
    const std::vector<Case> cases = {
        {"g:h", "g:h"},           {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},          {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"}, {".", "http://a/b/c/"}, {"..", "http://a/b/"},
        {"../g", "http://a/b/g"}, {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},
        {"g.", "http://a/b/c/g."}, {"g/../h", "http://a/b/c/h"},  {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"a b", "http://a/b/c/a%20b"},
    };
    for (const auto& c : cases) {
        const auto u = URL::make(c.ref, *base);
        ASSERT_TRUE(u) << c.ref;
        EXPECT_EQ(u->absoluteString(), c.out) << c.ref;
    }
    EXPECT_FALSE(URL::make("g", *URL::make("/no/scheme")));
    EXPECT_FALSE(URL::make("", *base));
}

TEST(URL, HostileInputStaysLinearAndSafe) {
    std::string big(1 << 20, 'a');
    big.insert(0, "http://h/");
    for (std::size_t i = 20; i < big.size(); i += 97) big[i] = static_cast<char>(i % 256);
    const auto u = URL::make(big);
    ASSERT_TRUE(u);
    EXPECT_GT(u->absoluteString().size(), big.size());
    EXPECT_TRUE(URLComponents::make(*u));

    const std::string dots = "http://h/" + std::string(1 << 20, '.') + "/" ;
    EXPECT_TRUE(URL::make("../../x", *URL::make(dots)));
}

// ---------------------------------------------------------------------------------------

TEST(URLComponents, RoundTripWithoutChangesKeepsTheText) {
    for (const char* s : {"HTTPS://us%20er:p%40ss@Ex%41mple.com:0080/a%2fb/?q=%2b+x&&y#f%7e",
                          "http://h:/", "http://[::1]:8/x", "file:///tmp", "mailto:a+b@c",
                          "http://@h", "//h", "x/y?", "http://h?#", "tel:%2B1"}) {
        const auto c = URLComponents::make(std::string_view(s));
        ASSERT_TRUE(c) << s;
        const auto u = c->url();
        ASSERT_TRUE(u) << s;
        EXPECT_EQ(u->absoluteString(), s);
    }
}

TEST(URLComponents, FieldsAreDecodedAndChangedFieldsEncoded) {
    auto c = URLComponents::make(std::string_view("http://u:p@h%41.com:81/a%2Fb?x#f%20"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->host, "hA.com");
    EXPECT_EQ(c->path, "/a/b");
    EXPECT_EQ(c->percentEncodedPath(), "/a%2Fb");
    EXPECT_EQ(c->fragment, "f ");
    c->user.reset();
    c->password.reset();
    EXPECT_EQ(c->url()->absoluteString(), "http://h%41.com:81/a%2Fb?x#f%20");
    c->scheme = "discord";
    c->host = "-";
    c->port.reset();
    c->setPercentEncodedPath("/invite/a%2Fb");
    EXPECT_EQ(c->path, "/invite/a/b");
    EXPECT_EQ(c->url()->absoluteString(), "discord://-/invite/a%2Fb?x#f%20");
    c->path = "/a b#?";
    c->fragment = "x#y";
    c->host = "::1";
    EXPECT_EQ(c->url()->absoluteString(), "discord://[::1]/a%20b%23%3F?x#x%23y");
}

TEST(URLComponents, RemovingCredentialsChangesNothingElse) {
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"https://u:p@h:/a?b#c", "https://h:/a?b#c"},
             {"https://u@H%41:0443/%7e?q=%2b", "https://H%41:0443/%7e?q=%2b"},
             {"http://:@h", "http://h"}}) {
        auto c = URLComponents::make(std::string_view(in));
        ASSERT_TRUE(c) << in;
        c->user.reset();
        c->password.reset();
        EXPECT_EQ(c->url()->absoluteString(), out);
    }
    // An empty port does not follow the authority to a new host.
    auto c = URLComponents::make(std::string_view("http://h:/x"));
    c->host = "other";
    EXPECT_EQ(c->url()->absoluteString(), "http://other/x");
}

TEST(URLComponents, AssemblyRefusals) {
    URLComponents c;
    c.scheme = "http";
    c.host = "h";
    c.path = "relative";
    EXPECT_FALSE(c.url());  // an authority needs an absolute path
    c.path = "/ok";
    EXPECT_EQ(c.url()->absoluteString(), "http://h/ok");
    c.port = 70000;
    EXPECT_FALSE(c.url());
    c.port.reset();
    c.scheme = "1bad";
    EXPECT_FALSE(c.url());

    URLComponents noAuthority;
    noAuthority.setPercentEncodedPath("//x");
    EXPECT_FALSE(noAuthority.url());
    noAuthority.path = "a:b";
    EXPECT_FALSE(noAuthority.url());
    noAuthority.setPercentEncodedPath("/a b");
    EXPECT_FALSE(noAuthority.url());
    noAuthority.setPercentEncodedPath("/a");
    noAuthority.setPercentEncodedQuery("x#y");
    EXPECT_FALSE(noAuthority.url());
    noAuthority.setPercentEncodedQuery("x=%41");
    EXPECT_EQ(noAuthority.url()->absoluteString(), "/a?x=%41");
}

TEST(URLComponents, QueryItemsAreEncodedAndReadBackOnce) {
    URLComponents c;
    c.scheme = "pivra";
    c.host = "route";
    const std::vector<URLQueryItem> items = {
        {"url", "tel:%2B123"},
        {"q", "a&b=c#d+e f/?:@-._~!$'()*,;"},
        {"caf\xC3\xA9", ""},
        {"flag", std::nullopt},
        {"", "x"},
    };
    c.setQueryItems(items);
    EXPECT_EQ(c.percentEncodedQuery(),
              "url=tel:%252B123&q=a%26b%3Dc%23d%2Be%20f/?:@-._~!$'()*,;&caf%C3%A9=&flag&=x");
    const auto u = c.url();
    ASSERT_TRUE(u);
    const auto back = URLComponents::make(*u);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->queryItems(), items);
}

TEST(URLComponents, QueryItemsReading) {
    struct Case {
        std::string query;
        std::vector<URLQueryItem> items;
    };
    const std::vector<Case> cases = {
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"a+b=c+d", {{"a+b", "c+d"}}},
        {"k=v=w", {{"k", "v=w"}}},
        {"k", {{"k", std::nullopt}}},
        {"k=", {{"k", ""}}},
        {"a&&b", {{"a", std::nullopt}, {"", std::nullopt}, {"b", std::nullopt}}},
        {"x=%252B%zz%4", {{"x", "%2B%zz%4"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const auto comps = URLComponents::make("http://h/?" + c.query);
        ASSERT_TRUE(comps) << c.query;
        EXPECT_EQ(comps->queryItems(), c.items) << c.query;
    }
    EXPECT_EQ(URLComponents::make(std::string_view("http://h/"))->queryItems(), std::nullopt);

    auto comps = URLComponents::make(std::string_view("http://h/p?utm=1#top"));
    comps->setQueryItems(std::nullopt);
    EXPECT_EQ(comps->url()->absoluteString(), "http://h/p#top");
    comps->setQueryItems(std::vector<URLQueryItem>{});
    EXPECT_EQ(comps->url()->absoluteString(), "http://h/p?#top");
}
