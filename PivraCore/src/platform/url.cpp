#include <pivra/platform/url.hpp>

#include "platform/url_encoding.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>

namespace pivra {

using namespace url_encoding;

namespace {

// Boost.URL keeps offsets in 32 bits.
constexpr std::size_t kMaxURLBytes = 0x7FFFFFFE;

bool isSchemeChar(char c) noexcept { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

bool isValidScheme(std::string_view s) noexcept {
    if (s.empty() || !isAlpha(s[0])) return false;
    for (char c : s)
        if (!isSchemeChar(c)) return false;
    return true;
}

// The five parts of a reference (RFC 3986 appendix B), as views into its text.
struct Split {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

Split splitReference(std::string_view s) noexcept {
    Split out;
    std::size_t i = 0;
    while (i < s.size() && isSchemeChar(s[i])) ++i;
    if (i > 0 && i < s.size() && s[i] == ':' && isAlpha(s[0])) {
        out.scheme = s.substr(0, i);
        s.remove_prefix(i + 1);
    }
    if (s.substr(0, 2) == "//") {
        s.remove_prefix(2);
        const std::size_t end = s.find_first_of("/?#");
        out.authority = s.substr(0, end);
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    const std::size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
        out.fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    const std::size_t question = s.find('?');
    if (question != std::string_view::npos) {
        out.query = s.substr(question + 1);
        s = s.substr(0, question);
    }
    out.path = s;
    return out;
}

// A port is digits only; its value must fit a port number. Empty is allowed.
bool isValidPort(std::string_view p) noexcept {
    std::uint32_t value = 0;
    for (char c : p) {
        if (!isDigit(c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

// Encodes an authority leniently; none for a structural fault (bad port or IP literal).
std::optional<std::string> encodeAuthority(std::string_view a) {
    std::string out;
    const std::size_t at = a.rfind('@');
    if (at != std::string_view::npos) {
        // User information cannot hold "@": the last one ends it, earlier ones are data.
        const std::string_view info = a.substr(0, at);
        const std::size_t colon = info.find(':');
        appendLenient(out, info.substr(0, colon), CharClass::user);
        if (colon != std::string_view::npos) {
            out += ':';
            appendLenient(out, info.substr(colon + 1), CharClass::password);
        }
        out += '@';
        a.remove_prefix(at + 1);
    }
    std::string_view port;
    bool hasPort = false;
    if (!a.empty() && a[0] == '[') {
        const std::size_t close = a.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The literal itself is checked by the parser afterwards; nothing in it is encoded.
        out.append(a.substr(0, close + 1));
        const std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            hasPort = true;
            port = rest.substr(1);
        }
    } else {
        const std::size_t colon = a.find(':');
        appendLenient(out, a.substr(0, colon), CharClass::host);
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = a.substr(colon + 1);
        }
    }
    if (hasPort) {
        if (!isValidPort(port)) return std::nullopt;
        out += ':';
        out.append(port);
    }
    return out;
}

std::optional<boost::urls::url_view> view(std::string_view text) noexcept {
    auto r = boost::urls::parse_uri_reference(boost::urls::string_view(text.data(), text.size()));
    if (!r) return std::nullopt;
    return *r;
}


// Dot-segment removal (RFC 3986 section 5.2.4), linear in the length of the path.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    auto popSegment = [&out] {
        const std::size_t slash = out.rfind('/');
        out.resize(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            out += '/';
            in = {};
        } else if (in.substr(0, 4) == "/../") {
            in.remove_prefix(3);
            popSegment();
        } else if (in == "/..") {
            popSegment();
            out += '/';
            in = {};
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const std::size_t next = in.find('/', 1);
            const std::size_t len = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, len));
            in.remove_prefix(len);
        }
    }
    return out;
}


// Calls f(encodedName, encodedValue) for each item of a non-empty query: items part at
// "&", a name from its value at the item's first "=", and an item without "=" has no value.
template <typename F>
void forEachQueryItem(std::string_view q, F f) {
    while (true) {
        const std::size_t amp = q.find('&');
        const std::string_view item = q.substr(0, amp);
        const std::size_t eq = item.find('=');
        f(item.substr(0, eq), eq == std::string_view::npos ? std::nullopt : std::optional(item.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
}

// Writes one query item, its name and value decoded and escaped for a query item.
void appendQueryItem(std::string& q, bool first, std::string_view name, const std::optional<std::string_view>& value) {
    if (!first) q += '&';
    appendEncoded(q, name, CharClass::queryItem);
    if (value) {
        q += '=';
        appendEncoded(q, *value, CharClass::queryItem);
    }
}

// The decoded form of an encoded part, in `storage` only when it holds escapes: a part
// without them is its own decoded form.
std::string_view decodedPart(std::string_view encoded, std::string& storage) {
    if (encoded.find('%') == std::string_view::npos) return encoded;
    storage = percentDecoded(encoded);
    return storage;
}

}  // namespace

// The final gate for every text a URL is made of: it must be an RFC 3986 reference as a
// whole, which also checks IP literals. The parser's findings are kept with the text.
std::optional<URL> URL::checked(std::string text) {
    if (text.empty() || text.size() > kMaxURLBytes) return std::nullopt;
    const auto u = view(text);
    if (!u) return std::nullopt;
    const auto span = [&text](boost::urls::string_view v) {
        if (v.empty()) return Span{};
        return Span{static_cast<std::uint32_t>(v.data() - text.data()), static_cast<std::uint32_t>(v.size())};
    };
    Parts parts;
    parts.hasScheme = u->has_scheme();
    if (parts.hasScheme) parts.scheme = span(u->scheme());
    parts.hasAuthority = u->has_authority();
    parts.hasUserinfo = u->has_userinfo();
    parts.hasPassword = u->has_password();
    parts.hasPort = u->has_port();
    parts.hasQuery = u->has_query();
    parts.hasFragment = u->has_fragment();
    if (parts.hasUserinfo) parts.user = span(u->encoded_user());
    if (parts.hasPassword) parts.password = span(u->encoded_password());
    if (parts.hasAuthority) parts.host = span(u->encoded_host());
    if (parts.hasPort) {
        parts.port = span(u->port());
        parts.portNumber = u->port_number();
    }
    parts.path = span(u->encoded_path());
    if (parts.hasQuery) parts.query = span(u->encoded_query());
    if (parts.hasFragment) parts.fragment = span(u->encoded_fragment());
    return URL(std::move(text), parts);
}

std::optional<URL> URL::make(std::string_view text) {
    if (text.empty() || text.size() > kMaxURLBytes) return std::nullopt;
    const Split parts = splitReference(text);
    std::string out;
    out.reserve(text.size() + 16);
    if (parts.scheme) {
        out.append(*parts.scheme);
        out += ':';
    }
    if (parts.authority) {
        auto authority = encodeAuthority(*parts.authority);
        if (!authority) return std::nullopt;
        out += "//";
        out += *authority;
    }
    appendLenient(out, parts.path, CharClass::path);
    if (parts.query) {
        out += '?';
        appendLenient(out, *parts.query, CharClass::query);
    }
    if (parts.fragment) {
        out += '#';
        appendLenient(out, *parts.fragment, CharClass::query);
    }
    return checked(std::move(out));
}

std::optional<URL> URL::make(std::string_view text, const URL& base) {
    const auto ref = make(text);
    if (!ref) return std::nullopt;
    const Split r = splitReference(ref->text_);
    if (r.scheme) return ref;
    const Split b = splitReference(base.text_);
    if (!b.scheme) return std::nullopt;

    // Reference resolution, RFC 3986 section 5.2.2 (the reference has no scheme).
    std::optional<std::string_view> authority;
    std::string path;
    std::optional<std::string_view> query;
    if (r.authority) {
        authority = r.authority;
        path = removeDotSegments(r.path);
        query = r.query;
    } else {
        authority = b.authority;
        if (r.path.empty()) {
            path = std::string(b.path);
            query = r.query ? r.query : b.query;
        } else {
            if (r.path.front() == '/') {
                path = removeDotSegments(r.path);
            } else {
                std::string merged;
                if (b.authority && b.path.empty()) {
                    merged = "/";
                } else {
                    const std::size_t slash = b.path.rfind('/');
                    if (slash != std::string_view::npos) merged = std::string(b.path.substr(0, slash + 1));
                }
                merged.append(r.path);
                path = removeDotSegments(merged);
            }
            query = r.query;
        }
    }
    std::string out;
    out.append(*b.scheme);
    out += ':';
    if (authority) {
        out += "//";
        out.append(*authority);
    } else if (path.substr(0, 2) == "//") {
        // Without an authority a path may not begin with "//"; "/." keeps it a path.
        out += "/.";
    }
    out += path;
    if (query) {
        out += '?';
        out.append(*query);
    }
    if (r.fragment) {
        out += '#';
        out.append(*r.fragment);
    }
    return checked(std::move(out));
}

std::optional<std::string> URL::scheme() const {
    if (!parts_.hasScheme) return std::nullopt;
    return std::string(part(parts_.scheme));
}

std::optional<std::string> URL::host() const {
    if (!parts_.hasAuthority) return std::nullopt;
    const std::string_view h = part(parts_.host);
    if (h.empty()) return std::nullopt;
    if (h.front() == '[' && h.size() >= 2) return std::string(h.substr(1, h.size() - 2));
    return percentDecoded(h);
}

std::optional<int> URL::port() const {
    if (!parts_.hasPort || parts_.port.length == 0) return std::nullopt;
    return static_cast<int>(parts_.portNumber);
}

std::optional<std::string> URL::user() const {
    if (!parts_.hasUserinfo) return std::nullopt;
    return percentDecoded(part(parts_.user));
}

std::optional<std::string> URL::password() const {
    if (!parts_.hasPassword) return std::nullopt;
    return percentDecoded(part(parts_.password));
}

std::string URL::path() const {
    std::string p = percentDecoded(part(parts_.path));
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string URL::pathExtension() const {
    const std::string p = path();
    const std::size_t slash = p.rfind('/');
    const std::string_view last = std::string_view(p).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
    return std::string(last.substr(dot + 1));
}

std::optional<std::string> URL::query() const {
    if (!parts_.hasQuery) return std::nullopt;
    return std::string(part(parts_.query));
}

std::optional<std::string> URL::fragment() const {
    if (!parts_.hasFragment) return std::nullopt;
    return std::string(part(parts_.fragment));
}

bool URL::isFileURL() const {
    if (!parts_.hasScheme || parts_.scheme.length != 4) return false;
    return lowerASCII(part(parts_.scheme)) == "file";
}

// ---------------------------------------------------------------------------------------

std::optional<URLComponents> URLComponents::make(const URL& url) {
    const URL::Parts& parts = url.parts_;
    URLComponents c;
    auto remember = [](std::optional<Written>& slot, std::optional<std::string>& field, std::string_view encoded) {
        slot = Written{std::string(encoded), percentDecoded(encoded)};
        field = slot->decoded;
    };
    if (parts.hasScheme) c.scheme = std::string(url.part(parts.scheme));
    if (parts.hasAuthority) {
        if (parts.hasUserinfo) remember(c.user_, c.user, url.part(parts.user));
        if (parts.hasPassword) remember(c.password_, c.password, url.part(parts.password));
        const std::string_view h = url.part(parts.host);
        if (!h.empty() && h.front() == '[') {
            // Literal addresses are kept as written, without their brackets.
            c.host_ = Written{std::string(h), std::string(h.substr(1, h.size() - 2))};
            c.host = c.host_->decoded;
        } else {
            remember(c.host_, c.host, h);
        }
        if (parts.hasPort) {
            c.portText_ = std::string(url.part(parts.port));
            if (!c.portText_->empty()) c.port = static_cast<int>(parts.portNumber);
        }
    }
    const std::string_view p = url.part(parts.path);
    c.path_ = Written{std::string(p), percentDecoded(p)};
    c.path = c.path_->decoded;
    if (parts.hasQuery) c.query_ = std::string(url.part(parts.query));
    if (parts.hasFragment) {
        std::optional<std::string> f;
        remember(c.fragment_, f, url.part(parts.fragment));
        c.fragment = f;
    }
    return c;
}

std::optional<URLComponents> URLComponents::make(std::string_view text) {
    const auto url = URL::make(text);
    if (!url) return std::nullopt;
    return make(*url);
}

std::string URLComponents::percentEncodedPath() const {
    if (path_ && path_->decoded == path) return path_->encoded;
    return percentEncoded(path, CharClass::path);
}

void URLComponents::setPercentEncodedPath(std::string encodedPath) {
    path = percentDecoded(encodedPath);
    path_ = Written{std::move(encodedPath), path};
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
    if (!query_) return std::nullopt;
    std::vector<URLQueryItem> items;
    if (query_->empty()) return items;
    forEachQueryItem(*query_, [&items](std::string_view name, std::optional<std::string_view> value) {
        URLQueryItem item;
        item.name = percentDecoded(name);
        if (value) item.value = percentDecoded(*value);
        items.push_back(std::move(item));
    });
    return items;
}

void URLComponents::setQueryItems(const std::optional<std::vector<URLQueryItem>>& items) {
    if (!items) {
        query_.reset();
        return;
    }
    std::string q;
    bool first = true;
    for (const auto& item : *items) {
        appendQueryItem(q, first, item.name,
                        item.value ? std::optional<std::string_view>(*item.value) : std::nullopt);
        first = false;
    }
    query_ = std::move(q);
}

std::optional<URL> URLComponents::removingQueryItems(const URL& url,
                                                     const std::function<bool(std::string_view)>& drop) {
    const URL::Parts& parts = url.parts_;
    if (!parts.hasQuery || parts.query.length == 0) return std::nullopt;
    // Read and written as queryItems and setQueryItems do.
    std::string kept;
    std::size_t keptCount = 0;
    bool dropped = false;
    std::string nameStorage;
    std::string valueStorage;
    forEachQueryItem(url.part(parts.query), [&](std::string_view encodedName, std::optional<std::string_view> encodedValue) {
        const std::string_view name = decodedPart(encodedName, nameStorage);
        if (drop(name)) {
            dropped = true;
            return;
        }
        appendQueryItem(kept, keptCount++ == 0, name,
                        encodedValue ? std::optional(decodedPart(*encodedValue, valueStorage)) : std::nullopt);
    });
    if (!dropped) return std::nullopt;

    // Only the query changes, and what it now holds a query may hold, so the parts found
    // when the URL was checked stand, the fragment moved by the change in length.
    const std::string& text = url.text_;
    const std::size_t queryEnd = std::size_t{parts.query.offset} + parts.query.length;
    const auto spanAt = [](std::size_t offset, std::size_t length) {
        return length == 0 ? URL::Span{}
                           : URL::Span{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
    };
    std::string out;
    out.reserve(text.size() - parts.query.length + kept.size());
    out.append(text, 0, parts.query.offset - 1);  // up to the "?"
    URL::Parts changed = parts;
    if (keptCount > 0) {
        out += '?';
        changed.query = spanAt(out.size(), kept.size());
        out += kept;
    } else {
        changed.hasQuery = false;
        changed.query = URL::Span{};
    }
    if (parts.hasFragment && parts.fragment.length != 0) {
        changed.fragment = spanAt(out.size() + (parts.fragment.offset - queryEnd), parts.fragment.length);
    }
    out.append(text, queryEnd, std::string::npos);
    // A reference that was its query alone ("?a") leaves no text, which is no URL.
    if (out.empty() || out.size() > kMaxURLBytes) return std::nullopt;
    return URL(std::move(out), changed);
}

std::optional<URL> URLComponents::url() const {
    auto encodedField = [](const std::optional<Written>& slot, const std::string& field, CharClass cls) {
        if (slot && slot->decoded == field) return slot->encoded;
        return percentEncoded(field, cls);
    };
    std::string out;
    if (scheme) {
        if (!isValidScheme(*scheme)) return std::nullopt;
        out += *scheme;
        out += ':';
    }
    const bool hasAuthority = host || user || password || port;
    const std::string encodedPath = percentEncodedPath();
    if (!isValidEncoded(encodedPath, CharClass::path)) return std::nullopt;
    if (hasAuthority) {
        if (!encodedPath.empty() && encodedPath.front() != '/') return std::nullopt;
        out += "//";
        if (user || password) {
            if (user) out += encodedField(user_, *user, CharClass::user);
            if (password) {
                out += ':';
                out += encodedField(password_, *password, CharClass::password);
            }
            out += '@';
        }
        if (host) {
            if (host_ && host_->decoded == *host) {
                out += host_->encoded;
            } else if (host->find(':') != std::string::npos &&
                       (boost::urls::parse_ipv6_address(boost::urls::string_view(host->data(), host->size())) ||
                        (!host->empty() && (host->front() == 'v' || host->front() == 'V')))) {
                out += '[';
                out += *host;
                out += ']';
            } else {
                out += percentEncoded(*host, CharClass::host);
            }
        }
        if (port) {
            if (*port < 0 || *port > 65535) return std::nullopt;
            out += ':';
            if (portText_ && !portText_->empty() && isValidPort(*portText_) &&
                std::stoi(*portText_) == *port) {
                out += *portText_;
            } else {
                out += std::to_string(*port);
            }
        } else if (portText_ && portText_->empty() && host && host_ && host_->decoded == *host) {
            // An empty port ("http://h:/") means no port. It is written back only while
            // the host it followed stands unchanged, so the text survives a round trip
            // but does not carry over to a new host.
            out += ':';
        }
    } else {
        if (encodedPath.substr(0, 2) == "//") return std::nullopt;
        if (!scheme) {
            const std::string_view firstSegment = std::string_view(encodedPath).substr(0, encodedPath.find('/'));
            if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
        }
    }
    out += encodedPath;
    if (query_) {
        if (!isValidEncoded(*query_, CharClass::query)) return std::nullopt;
        out += '?';
        out += *query_;
    }
    if (fragment) {
        out += '#';
        out += encodedField(fragment_, *fragment, CharClass::query);
    }
    return URL::checked(std::move(out));
}

}  // namespace pivra
