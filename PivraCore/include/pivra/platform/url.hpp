#pragma once
// The URL value and URL components with query items (RFC 3986, backed by Boost.URL).
//
// URL::make(text) keeps the exact text it was given, except that characters RFC 3986
// does not allow where they stand are percent-encoded (their UTF-8 bytes, upper-case hex)
// instead of refused: spaces and other control or non-ASCII bytes (ill-formed UTF-8
// included), any of  < > " { } | \ ^ `  and "[" "]" outside an IP literal, "#" inside a
// fragment, "@" inside user information, and a "%" not followed by two hex digits. Text
// that is already valid stays byte for byte as it was (escapes keep their letter case).
//
// These texts do not parse (make gives no URL):
//   - the empty text;
//   - a text longer than 2,147,483,646 bytes, once encoded;
//   - a port that is not made of digits only, or whose value is above 65535
//     ("http://h:8a/", "http://h:1:2/", "http://h:65536/"); an empty port is allowed;
//   - an IP literal that is not a valid IPv6 address or IPvFuture text, or that has no
//     closing bracket, or is followed by anything but a port ("http://[::1/",
//     "http://[::g]/", "http://[::1]x/", "http://x[::1]/");
//   - a relative reference (no scheme) whose first path segment holds a ":" ("a b:c",
//     "1http://h", ":x"): a scheme must start with a letter and hold only letters,
//     digits, "+", "-" and ".", and such a text cannot be written unambiguously.
// Everything else parses, including relative references ("/a", "?q", "#f", "//h/p").
//
// The accessors decode percent-escapes where noted. Equality compares the text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

class URL {
public:
    // A URL from a text; none for the texts listed above.
    static std::optional<URL> make(std::string_view text);
    // The text resolved as a reference against `base` (RFC 3986 section 5.2, dot segments
    // removed); a text with a scheme stands as it is. None when the text does not parse,
    // or when it is relative and the base has no scheme.
    static std::optional<URL> make(std::string_view text, const URL& base);

    // The whole text of the URL.
    const std::string& absoluteString() const noexcept { return text_; }

    std::optional<std::string> scheme() const;    // as written, not lower-cased
    // Percent-decoded; an IP literal without its brackets; none without an authority or
    // when the authority's host is empty ("file:///tmp").
    std::optional<std::string> host() const;
    std::optional<int> port() const;              // none when absent or empty ("http://h:/")
    std::optional<std::string> user() const;      // percent-decoded
    std::optional<std::string> password() const;  // percent-decoded
    // Percent-decoded; one trailing "/" is removed unless the path is "/" itself; empty
    // when there is none.
    std::string path() const;
    // The part of the last path component after its last ".", decoded; empty when the
    // component has no ".", ends with one, or only begins with one (".profile").
    std::string pathExtension() const;
    std::optional<std::string> query() const;     // percent-encoded, without "?"
    std::optional<std::string> fragment() const;  // percent-encoded, without "#"
    bool isFileURL() const;                       // scheme "file" (any case)

    friend bool operator==(const URL& a, const URL& b) noexcept { return a.text_ == b.text_; }

private:
    friend class URLComponents;

    // Where the parts of the text lie, noted when the text was checked, so that reading a
    // part never parses the text again.
    struct Span {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    struct Parts {
        Span scheme, user, password, host, port, path, query, fragment;
        std::uint16_t portNumber = 0;
        bool hasScheme = false;
        bool hasAuthority = false;
        bool hasUserinfo = false;
        bool hasPassword = false;
        bool hasPort = false;
        bool hasQuery = false;
        bool hasFragment = false;
    };

    URL(std::string text, const Parts& parts) : text_(std::move(text)), parts_(parts) {}
    std::string_view part(Span span) const noexcept { return std::string_view(text_).substr(span.offset, span.length); }
    static std::optional<URL> checked(std::string text);

    std::string text_;
    Parts parts_;
};

struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;  // none when the item has no "="
    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// URL components: build a URL piece by piece, or take one apart.
//
// The fields hold decoded text. The components also remember the encoded text each field
// was split from, so a field left unchanged is written back exactly as it was: a URL taken
// apart and put back without changes gives the same text. A changed field is encoded
// afresh (every character its part of a URL cannot hold, and "%", is percent-encoded).
//
// Query items are written with every character outside RFC 3986's query characters,
// and "%", "&", "#", "+" and "=", percent-encoded (upper-case hex); letters, digits and
// - . _ ~ : / ? @ ! $ ' ( ) * , ; stand as they are. They are read back by splitting the
// query at "&" and each item at its first "=", decoding name and value once; "+" never
// turns into a space, and an escape that is not "%" with two hex digits stays as written.
class URLComponents {
public:
    URLComponents() = default;
    // Splits a URL (its own text, no base resolution).
    static std::optional<URLComponents> make(const URL& url);
    // Splits a text; none when URL::make gives no URL for it.
    static std::optional<URLComponents> make(std::string_view text);

    std::optional<std::string> scheme;    // as written
    std::optional<std::string> user;      // decoded
    std::optional<std::string> password;  // decoded
    // Decoded; an IP literal without brackets; the empty text when the URL has an
    // authority with an empty host ("file:///tmp"), none when it has no authority.
    std::optional<std::string> host;
    std::optional<int> port;
    std::string path;                     // decoded, as written (no trailing "/" removed)
    std::optional<std::string> fragment;  // decoded

    // The path as percent-encoded text; setting it also sets `path` to its decoded form.
    std::string percentEncodedPath() const;
    void setPercentEncodedPath(std::string encodedPath);

    // The query as percent-encoded text (without "?"); none when the URL has no "?".
    const std::optional<std::string>& percentEncodedQuery() const noexcept { return query_; }
    void setPercentEncodedQuery(std::optional<std::string> q) { query_ = std::move(q); }

    // Items of the query, each name and value decoded once; none when there is no query,
    // no items for an empty query ("?").
    std::optional<std::vector<URLQueryItem>> queryItems() const;
    // Replaces the query by the items, encoded; none removes the query altogether, an
    // empty list leaves an empty query ("?").
    void setQueryItems(const std::optional<std::vector<URLQueryItem>>& items);

    // The URL without the query items whose decoded name `drop` selects: the items kept
    // are written as setQueryItems writes them, and with none kept the "?" goes too; every
    // other part stays as written. The same URL as taking the URL apart, setting the kept
    // items and assembling it, without splitting or parsing it again. None when no item is
    // dropped, or when what remains is no URL (empty, or too long).
    static std::optional<URL> removingQueryItems(const URL& url, const std::function<bool(std::string_view)>& drop);

    // Assembles the components. No URL when they cannot form one: a scheme that is empty
    // or not a valid scheme; a port outside 0...65535; a path that does not begin with
    // "/" although there is an authority (a host, user, password or port); a path that
    // begins with "//" without an authority; no scheme and no authority and a ":" in the
    // first path segment; or a percent-encoded path or query set to text that a URL
    // cannot hold there.
    std::optional<URL> url() const;

private:
    // The encoded text a field was split from, with its decoded form for comparison.
    struct Written {
        std::string encoded;
        std::string decoded;
    };
    std::optional<Written> user_, password_, host_, path_, fragment_;
    std::optional<std::string> portText_;
    std::optional<std::string> query_;
};

}  // namespace pivra
