#pragma once
// The one spelling of a URL's host under which it is judged, looked up, pinned and requested.
//
// A host can be written in many ways that a browser-grade client (and curl) maps to one
// ASCII name: letters of other widths and compatibility forms, other full stops, capitals,
// percent-escapes, numeric IPv4 forms. Were the guard to judge one spelling while the client
// connected under another, the pin would not apply and the client would look the other name
// up itself. So every step works on this form, and the request carries it, leaving the client
// nothing to map.

#include <pivra/platform/url.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::detail {

// The URL with its host replaced by the host parser's serialisation (percent-decoding, UTS #46
// mapping with Punycode, IPv4 number forms, lower case; an IPv6 literal in its compressed
// form), every other byte of the text unchanged. None when the URL has no host or the host
// has no such form.
std::optional<URL> withConnectionHost(const URL& url);

// Whether the URL's host is written in that form already, apart from the letter case of
// ASCII letters (which no client maps to another name).
bool hasConnectionHost(const URL& url);

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct RawAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};
    friend bool operator==(const RawAddress&, const RawAddress&) = default;
};

// The address an IPv4 or IPv6 address literal (no brackets, no zone) stands for; none for
// any other text.
std::optional<RawAddress> rawAddress(const std::string& text);

// The port a request to the URL connects to: the explicit one, else 443 for "https" and 80
// otherwise (the scheme in any letter case); none for an explicit port outside 1...65535.
std::optional<int> connectionPort(const URL& url);

// The pinning entry "host:port:address,address", IPv6 addresses in brackets (their colons
// would otherwise read as separators), in the given order.
std::string pinningEntry(std::string_view host, int port, const std::vector<std::string>& addresses);

}  // namespace pivra::detail
