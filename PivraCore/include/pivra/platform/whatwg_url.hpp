#pragma once

// An absolute URL parsed and serialised the way web browsers do (the WHATWG
// URL Standard's basic URL parser, always without a base URL), with UTS #46
// processing of international host names.
//
// The parsed URL keeps one string, its full serialisation (href, fragment
// included); the component accessors are views into it and stay valid as long
// as the WhatwgURL object lives and is not assigned to.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pivra {

class WhatwgURL {
public:
    // Parses `input` as an absolute URL (it must carry its own scheme). Any
    // byte string is accepted as input: invalid UTF-8 sequences count as
    // U+FFFD. Yields no value for a text the parser refuses. Never throws
    // except std::bad_alloc.
    static std::optional<WhatwgURL> parse(std::string_view input);

    // Converts a domain (UTF-8) to its ASCII form: UTS #46 mapping and
    // validation with Punycode for non-ASCII labels, as browsers do for host
    // names (hyphen placement and DNS length limits are not enforced); an
    // all-ASCII domain is only lower-cased. Yields no value when the domain is
    // refused, also when the result is empty or holds a code point that a
    // host name must not contain, and when a label that needs Punycode is
    // longer than 1000 code points (Punycode's cost grows with the square of
    // the length, and no DNS label is that long). No percent-decoding and no
    // IPv4 handling: that is the parser's work.
    static std::optional<std::string> domainToASCII(std::string_view domain);

    // The full serialisation, fragment included.
    const std::string& href() const noexcept { return href_; }

    // The scheme, lower-case, without the ':' ("https").
    std::string_view scheme() const noexcept { return view(0, schemeEnd_); }
    // The scheme with its ':' ("https:").
    std::string_view protocol() const noexcept { return view(0, schemeEnd_ + 1); }
    // Percent-encoded user name and password; empty when absent.
    std::string_view username() const noexcept { return view(usernameBegin_, usernameEnd_); }
    std::string_view password() const noexcept { return view(passwordBegin_, passwordEnd_); }
    // The serialised host ("example.com", "192.168.0.1", "[::1]"); empty when the
    // URL has no host or an empty one (see hasHost).
    std::string_view hostname() const noexcept { return view(hostBegin_, hostEnd_); }
    // The serialised host followed by ":" and the port when the URL has a port.
    std::string_view host() const noexcept { return view(hostBegin_, portEnd_); }
    // The port in decimal, empty when the URL has none (a scheme's default port
    // is never kept).
    std::string_view port() const noexcept {
        return portEnd_ > hostEnd_ ? view(hostEnd_ + 1, portEnd_) : std::string_view();
    }
    std::optional<std::uint16_t> portNumber() const noexcept { return port_; }
    // The serialised path ("/a/b"), or the opaque path of a URL such as
    // "mailto:someone@example.com" ("someone@example.com").
    std::string_view pathname() const noexcept { return view(pathBegin_, pathEnd_); }
    // "?" and the query, or empty when the query is absent or empty.
    std::string_view search() const noexcept {
        return queryEnd_ - pathEnd_ > 1 ? view(pathEnd_, queryEnd_) : std::string_view();
    }
    // "#" and the fragment, or empty when the fragment is absent or empty.
    std::string_view hash() const noexcept {
        return href_.size() - queryEnd_ > 1 ? view(queryEnd_, href_.size()) : std::string_view();
    }

    // Whether the URL has a host (possibly empty, as in "file:///tmp").
    bool hasHost() const noexcept { return hasHost_; }
    // Whether the path is opaque (a scheme without "//" and a path that does not
    // start with "/", such as "mailto:" or "data:" URLs).
    bool hasOpaquePath() const noexcept { return opaquePath_; }
    // Whether the scheme is one of ftp, file, http, https, ws, wss.
    bool isSpecial() const noexcept { return special_; }

    friend bool operator==(const WhatwgURL& a, const WhatwgURL& b) noexcept { return a.href_ == b.href_; }

private:
    friend class WhatwgURLParser;
    WhatwgURL() = default;
    // Clamped, so that even a moved-from object yields empty views.
    std::string_view view(std::size_t begin, std::size_t end) const noexcept {
        const std::string_view all(href_);
        if (begin >= all.size() || end <= begin) return {};
        return all.substr(begin, end - begin);
    }

    std::string href_;
    // Offsets into href_. Absent components are empty ranges at the place they
    // would take; queryEnd_ is also where the '#' of a fragment stands.
    std::size_t schemeEnd_ = 0;
    std::size_t usernameBegin_ = 0, usernameEnd_ = 0;
    std::size_t passwordBegin_ = 0, passwordEnd_ = 0;
    std::size_t hostBegin_ = 0, hostEnd_ = 0;
    std::size_t portEnd_ = 0;
    std::size_t pathBegin_ = 0, pathEnd_ = 0;
    std::size_t queryEnd_ = 0;
    std::optional<std::uint16_t> port_;
    bool hasHost_ = false;
    bool opaquePath_ = false;
    bool special_ = false;
};

}  // namespace pivra
