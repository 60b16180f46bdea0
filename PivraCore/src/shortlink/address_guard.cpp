// The public-address guard and the system-resolver lookup of the shortlink resolver.
//
// The resolver only ever connects to public internet addresses: host texts that name the
// local machine or a non-public literal are refused before any lookup, and a name is
// accepted only when every address the system resolver gives for it is public. curl is
// then pinned to exactly those addresses, so what was judged is what gets connected to.

#include <pivra/platform/text.hpp>
#include <pivra/shortlink/shortlink_resolver.hpp>

#include "shortlink/address_guard.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace pivra {

bool ShortlinkResolver::isPublicIPv4(const std::array<std::uint8_t, 4>& a) noexcept {
    const unsigned b0 = a[0], b1 = a[1], b2 = a[2];
    if (b0 == 0 || b0 == 10 || b0 == 127) return false;           // this network, private, loopback
    if (b0 == 100 && b1 >= 64 && b1 <= 127) return false;         // shared address space
    if (b0 == 169 && b1 == 254) return false;                     // link-local
    if (b0 == 172 && b1 >= 16 && b1 <= 31) return false;          // private
    if (b0 == 192) {
        if (b1 == 168) return false;                              // private
        if (b1 == 88 && b2 == 99) return false;                   // 6to4 relay anycast
        if (b1 == 0 && (b2 == 0 || b2 == 2)) return false;        // protocol assignments, TEST-NET-1
    }
    if (b0 == 198) {
        if (b1 == 18 || b1 == 19) return false;                   // benchmarking
        if (b1 == 51 && b2 == 100) return false;                  // TEST-NET-2
    }
    if (b0 == 203 && b1 == 0 && b2 == 113) return false;          // TEST-NET-3
    return b0 < 224;                                              // multicast and reserved above
}

bool ShortlinkResolver::isPublicIPv6(const std::array<std::uint8_t, 16>& a) noexcept {
    if (a[0] == 0x00) {
        const bool mapped = std::all_of(a.begin() + 1, a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                            a[10] == 0xff && a[11] == 0xff;
        if (mapped) return isPublicIPv4({a[12], a[13], a[14], a[15]});
        return false;  // unspecified, loopback, IPv4-compatible, NAT64 and the rest of 0000::/8
    }
    if (a[0] < 0x20 || a[0] > 0x3f) return false;  // outside global unicast 2000::/3
    if (a[0] == 0x3f && a[1] == 0xff && a[2] < 0x10) return false;  // 3fff::/20 documentation
    if (a[0] == 0x20) {
        if (a[1] == 0x02) return false;                                // 6to4
        if (a[1] == 0x01 && a[2] < 0x02) return false;                 // protocol assignments, Teredo
        if (a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // documentation
    }
    return true;
}

bool ShortlinkResolver::isPublicHostLiteral(std::string_view host) {
    const std::string lowered = text::lowercased(host);
    if (lowered == "localhost" || lowered.ends_with(".localhost")) return false;
    // inet_pton needs a NUL-terminated text; one with an embedded NUL is no literal.
    const std::string literal(host);
    if (literal.find('\0') == std::string::npos) {
        std::array<std::uint8_t, 4> v4{};
        if (inet_pton(AF_INET, literal.c_str(), v4.data()) == 1) return isPublicIPv4(v4);
        std::array<std::uint8_t, 16> v6{};
        if (inet_pton(AF_INET6, literal.c_str(), v6.data()) == 1) return isPublicIPv6(v6);
    }
    return literal.find(':') == std::string::npos;
}

std::optional<std::vector<std::vector<std::uint8_t>>> ShortlinkResolver::lookUpAddresses(const std::string& host) {
    if (host.find('\0') != std::string::npos) return std::nullopt;  // getaddrinfo would see a shorter name
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
    if (list == nullptr) return std::nullopt;
    std::vector<std::vector<std::uint8_t>> out;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // An entry without its socket address carries nothing to connect to: skip it.
        if (entry->ai_addr == nullptr) continue;
        if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 address{};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.sin6_addr);
            out.emplace_back(bytes, bytes + 16);
        } else if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address{};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.sin_addr);
            out.emplace_back(bytes, bytes + 4);
        }
    }
    freeaddrinfo(list);
    return out;
}

std::optional<std::string> ShortlinkResolver::addressString(std::span<const std::uint8_t> address) {
    int family = 0;
    if (address.size() == 4) {
        family = AF_INET;
    } else if (address.size() == 16) {
        family = AF_INET6;
    } else {
        return std::nullopt;
    }
    char buffer[46] = {};
    if (inet_ntop(family, address.data(), buffer, sizeof buffer) == nullptr) return std::nullopt;
    // inet_ntop writes ASCII only; the text ends at the first NUL.
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

std::optional<ShortlinkResolver::AddressList> detail::publicAddressStrings(
    const std::vector<std::vector<std::uint8_t>>& raw) {
    if (raw.empty()) return std::nullopt;
    // All or nothing: one non-public address refuses the name, so that no connection can be
    // steered to it by an answer that mixes public and private addresses.
    for (const auto& address : raw) {
        bool isPublic = false;
        if (address.size() == 16) {
            std::array<std::uint8_t, 16> v6{};
            std::copy(address.begin(), address.end(), v6.begin());
            isPublic = ShortlinkResolver::isPublicIPv6(v6);
        } else if (address.size() == 4) {
            isPublic = ShortlinkResolver::isPublicIPv4({address[0], address[1], address[2], address[3]});
        }
        if (!isPublic) return std::nullopt;
    }
    ShortlinkResolver::AddressList strings;
    for (const auto& address : raw) {
        auto text = ShortlinkResolver::addressString(address);
        if (text && std::find(strings.begin(), strings.end(), *text) == strings.end()) {
            strings.push_back(std::move(*text));
        }
    }
    std::vector<std::vector<std::uint8_t>> distinctRaw;
    for (const auto& address : raw) {
        if (std::find(distinctRaw.begin(), distinctRaw.end(), address) == distinctRaw.end()) {
            distinctRaw.push_back(address);
        }
    }
    // A conversion that failed leaves fewer strings than addresses: refuse rather than pin
    // curl to only part of the answer.
    if (strings.size() != distinctRaw.size() || strings.empty()) return std::nullopt;
    return strings;
}

std::optional<ShortlinkResolver::AddressList> ShortlinkResolver::lookUpPublicAddresses(const std::string& host) {
    const auto raw = lookUpAddresses(host);
    if (!raw) return std::nullopt;
    return detail::publicAddressStrings(*raw);
}

std::optional<ShortlinkResolver::AddressList> ShortlinkResolver::defaultResolvePublicAddresses(const std::string& host,
                                                                                                std::stop_token) {
    if (!isPublicHostLiteral(host)) return std::nullopt;
    // The caller already runs this on a thread of its own whose late answer is dropped (the
    // deadline race), so the blocking query runs right here; it is not abandoned when the
    // caller stops waiting, since getaddrinfo cannot be interrupted.
    return lookUpPublicAddresses(host);
}

}  // namespace pivra
