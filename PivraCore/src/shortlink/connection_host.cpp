// The spelling of a host that a connection is made under.

#include "shortlink/connection_host.hpp"

#include "platform/whatwg_url_internal.hpp"

#include <pivra/platform/text.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <arpa/inet.h>

#include <string>
#include <string_view>

namespace pivra::detail {

namespace {

struct Hosts {
    std::string written;    // as it stands in the URL's text, escapes and brackets included
    std::string canonical;  // the host parser's serialisation
};

std::optional<Hosts> hostsOf(const boost::urls::url_view& u) {
    if (!u.has_authority()) return std::nullopt;
    const auto encoded = u.encoded_host();
    Hosts hosts{std::string(encoded.data(), encoded.size()), {}};
    if (hosts.written.empty()) return std::nullopt;
    // The host as a special URL's host: never opaque, whatever the scheme says.
    if (!whatwg::appendHost(hosts.canonical, hosts.written, false)) return std::nullopt;
    return hosts;
}

}  // namespace

std::optional<URL> withConnectionHost(const URL& url) {
    const auto parsed = boost::urls::parse_uri_reference(url.absoluteString());
    if (!parsed) return std::nullopt;
    const auto hosts = hostsOf(*parsed);
    if (!hosts) return std::nullopt;
    if (hosts->canonical == hosts->written) return url;
    boost::urls::url rebuilt(*parsed);
    rebuilt.set_encoded_host(hosts->canonical);
    auto result = URL::make(std::string_view(rebuilt.buffer().data(), rebuilt.buffer().size()));
    // The new host must read back as itself, or the request would not carry it.
    if (!result) return std::nullopt;
    const auto check = boost::urls::parse_uri_reference(result->absoluteString());
    if (!check) return std::nullopt;
    const auto written = check->encoded_host();
    if (std::string_view(written.data(), written.size()) != hosts->canonical) return std::nullopt;
    return result;
}

bool hasConnectionHost(const URL& url) {
    const auto parsed = boost::urls::parse_uri_reference(url.absoluteString());
    if (!parsed) return false;
    const auto hosts = hostsOf(*parsed);
    if (!hosts) return false;
    // The serialisation is lower-case already.
    std::string written = hosts->written;
    for (char& c : written) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return written == hosts->canonical;
}

std::optional<RawAddress> rawAddress(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::nullopt;
    RawAddress address;
    if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

std::optional<int> connectionPort(const URL& url) {
    if (const auto explicitPort = url.port()) {
        if (*explicitPort < 1 || *explicitPort > 65535) return std::nullopt;
        return *explicitPort;
    }
    const auto scheme = url.scheme();
    return scheme && text::lowercased(*scheme) == "https" ? 443 : 80;
}

std::string pinningEntry(std::string_view host, int port, const std::vector<std::string>& addresses) {
    std::string entry = std::string(host) + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ',';
        entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
    }
    return entry;
}

}  // namespace pivra::detail
