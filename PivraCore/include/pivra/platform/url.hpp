#pragma once
// The URL value and URL components with query items (RFC 3986, backed by Boost.URL).
//
// A URL keeps the exact text it was made from (after percent-encoding any characters that
// RFC 3986 forbids, which are encoded rather than refused). Structural faults refuse:
// an empty text, a bad port, a bad IP literal. Accessors decode percent-escapes where
// the desktop platform's URL type does. Equality compares the text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

class URL {
public:
    // URL(string:): no URL for texts that cannot form one.
    static std::optional<URL> make(std::string_view text);
    // URL(string:relativeTo:): the text resolved against a base URL.
    static std::optional<URL> make(std::string_view text, const URL& base);

    // The whole text of the URL.
    const std::string& absoluteString() const noexcept { return text_; }

    std::optional<std::string> scheme() const;    // as written, not lower-cased
    std::optional<std::string> host() const;      // percent-decoded; an IPv6 literal without brackets
    std::optional<int> port() const;
    std::optional<std::string> user() const;      // percent-decoded
    std::optional<std::string> password() const;  // percent-decoded
    std::string path() const;                     // percent-decoded; empty when there is none
    std::string pathExtension() const;            // of the last path component, without the dot
    std::optional<std::string> query() const;     // percent-encoded, without "?"
    std::optional<std::string> fragment() const;  // percent-encoded, without "#"
    bool isFileURL() const;                       // scheme "file" (any case)

    friend bool operator==(const URL& a, const URL& b) noexcept { return a.text_ == b.text_; }

private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
    friend class URLComponents;
};

struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;  // none when the item has no "="
    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// URL components: build a URL piece by piece, or take one apart.
// Query items are written with every character outside RFC 3986's query characters,
// and "%", "&", "#", "+" and "=", percent-encoded (upper-case hex), and read back by
// decoding each name and value once; "+" never turns into a space.
class URLComponents {
public:
    URLComponents() = default;
    // Splits a URL (its own text, no base resolution); no components when it cannot.
    static std::optional<URLComponents> make(const URL& url);
    static std::optional<URLComponents> make(std::string_view text);

    std::optional<std::string> scheme;
    std::optional<std::string> user;      // decoded
    std::optional<std::string> password;  // decoded
    std::optional<std::string> host;      // decoded
    std::optional<int> port;
    std::string path;                     // decoded
    std::optional<std::string> fragment;  // decoded

    // The query as percent-encoded text (without "?"); none when the URL has no "?".
    const std::optional<std::string>& percentEncodedQuery() const noexcept { return query_; }
    void setPercentEncodedQuery(std::optional<std::string> q) { query_ = std::move(q); }

    // Items of the query, each name and value decoded once; none when there is no query.
    std::optional<std::vector<URLQueryItem>> queryItems() const;
    // Replaces the query by the items, encoded; none removes the query altogether.
    void setQueryItems(const std::optional<std::vector<URLQueryItem>>& items);

    // Assembles the components; no URL when they cannot form one.
    std::optional<URL> url() const;

private:
    std::optional<std::string> query_;
};

}  // namespace pivra
