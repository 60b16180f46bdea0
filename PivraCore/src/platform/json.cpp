#include <pivra/platform/json.hpp>

// The JSON library is compiled into this one file rather than linked as a shared library:
// the extension hosts start for every message, and each library they map costs start time.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <boost/json/value_stack.hpp>

#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <limits>
#include <system_error>

namespace pivra::json {

namespace {

// Builds the parsed value on the parser's value stack. Numbers too large for a double are
// refused here, where the parser would otherwise keep them as infinities.
struct TreeBuilder {
    static constexpr std::size_t max_object_size = Object::max_size();
    static constexpr std::size_t max_array_size = Array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    template <typename... Args>
    explicit TreeBuilder(Args&&... args) : stack(std::forward<Args>(args)...) {}

    boost::json::value_stack stack;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return true; }
    bool on_object_end(std::size_t n, boost::json::error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(boost::json::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::json::error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, boost::json::string_view, boost::json::error_code& ec) {
        if (!std::isfinite(d)) {
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, boost::json::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(boost::json::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

// Builds only what a selection keeps (see parseSelected). Everything else is parsed and
// checked as usual, then dropped, so the memory used stays small whatever the text holds.
struct SelectingTreeBuilder : TreeBuilder {
    template <typename... Args>
    explicit SelectingTreeBuilder(const Selection& root, Args&&... args)
        : TreeBuilder(std::forward<Args>(args)...), pending(&root) {}

    // Objects being built along the selection, with the members kept so far.
    struct Open {
        const Selection* node;
        std::size_t kept;
    };
    std::vector<Open> open;
    const Selection* pending;  // the selection of the value that comes next; none: drop it
    std::size_t dropping = 0;  // depth inside a container whose contents are dropped
    enum class Replacement { none, object, array } replacement = Replacement::none;
    std::string key;           // a key that arrives in parts

    // A value was added where it stands: it counts as a member of the object around it.
    void kept() {
        if (!open.empty()) ++open.back().kept;
    }
    // Starts dropping a container's contents, standing in for it with an empty one, or
    // with nothing when the whole member is dropped.
    void drop(Replacement r) {
        dropping = 1;
        replacement = pending ? r : Replacement::none;
    }
    void endDropped() {
        if (replacement == Replacement::object) stack.push_object(0);
        if (replacement == Replacement::array) stack.push_array(0);
        if (replacement != Replacement::none) kept();
    }
    bool scalarKept() { return dropping == 0 && pending != nullptr; }
    bool counted(bool added) {
        if (added) kept();
        return added;
    }

    bool on_object_begin(boost::json::error_code&) {
        if (dropping > 0) {
            ++dropping;
        } else if (pending && !pending->keys.empty()) {
            open.push_back({pending, 0});
        } else {
            drop(Replacement::object);
        }
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) {
        if (dropping > 0) {
            if (--dropping == 0) endDropped();
            return true;
        }
        stack.push_object(open.back().kept);
        open.pop_back();
        kept();
        return true;
    }
    bool on_array_begin(boost::json::error_code&) {
        if (dropping > 0) {
            ++dropping;
        } else {
            drop(Replacement::array);
        }
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) {
        if (--dropping == 0) endDropped();
        return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (dropping == 0) key.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        if (dropping > 0) return true;
        key.append(s.data(), s.size());
        pending = nullptr;
        for (const auto& [name, below] : open.back().node->keys) {
            if (name == key) pending = &below;
        }
        if (pending) stack.push_key(key);
        key.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
        return !scalarKept() || TreeBuilder::on_string_part(s, n, ec);
    }
    bool on_string(boost::json::string_view s, std::size_t n, boost::json::error_code& ec) {
        return !scalarKept() || counted(TreeBuilder::on_string(s, n, ec));
    }
    bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code& ec) {
        return !scalarKept() || counted(TreeBuilder::on_int64(i, s, ec));
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::json::error_code& ec) {
        return !scalarKept() || counted(TreeBuilder::on_uint64(u, s, ec));
    }
    bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
        if (!std::isfinite(d)) return TreeBuilder::on_double(d, s, ec);  // refused wherever it stands
        return !scalarKept() || counted(TreeBuilder::on_double(d, s, ec));
    }
    bool on_bool(bool b, boost::json::error_code& ec) {
        return !scalarKept() || counted(TreeBuilder::on_bool(b, ec));
    }
    bool on_null(boost::json::error_code& ec) {
        return !scalarKept() || counted(TreeBuilder::on_null(ec));
    }
};

// Runs one whole text through a parser with the given handler; the value built, or none.
template <typename Builder, typename... Args>
std::optional<Value> build(std::string_view text, std::size_t maxDepth, boost::json::storage_ptr storage,
                           Args&&... args) {
    // A byte-order mark is no JSON, but editors write one and stored text has been read
    // with it skipped.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    boost::json::parse_options options;
    options.max_depth = maxDepth;
    // The parser's own working memory for shallow texts, so that most parses take none
    // from the heap.
    std::array<unsigned char, 4096> scratch;
    boost::json::basic_parser<Builder> parser(options, std::forward<Args>(args)..., boost::json::storage_ptr(),
                                              scratch.data(), scratch.size());
    parser.handler().stack.reset(std::move(storage));
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser.done() || used != text.size()) return std::nullopt;
    return parser.handler().stack.release();
}

// --- Writing ---------------------------------------------------------------------------

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t i = 0;
    while (i < length) {
        // Runs of plain ASCII are copied whole.
        std::int64_t run = i;
        while (run < length && bytes[run] >= 0x20 && bytes[run] < 0x80 && bytes[run] != '"' && bytes[run] != '\\') {
            ++run;
        }
        out.append(text.data() + i, static_cast<std::size_t>(run - i));
        i = run;
        if (i >= length) break;
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            ++i;
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
                    break;
            }
            continue;
        }
        // One well-formed sequence is copied; each maximal ill-formed part becomes U+FFFD.
        const std::int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
}

// A double in the shortest digits that read back as the same number: plain decimal
// notation for moderate magnitudes ("0.001", "1234.5"), otherwise one digit before the
// point and a signed two- or three-digit exponent ("1.5e+20", "5e-07").
void appendDouble(std::string& out, double d) {
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d, std::chars_format::scientific);
    const std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    std::size_t at = 0;
    if (sci[at] == '-') {
        out += '-';
        ++at;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = at; k < e; ++k) {
        if (sci[k] != '.') digits += sci[k];
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // place of the decimal point after the first digit
    constexpr int minExponent = -4;
    constexpr int maxExponent = std::numeric_limits<double>::digits10;
    if (k <= n && n <= maxExponent) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= maxExponent) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (minExponent < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        int shown = n - 1;
        out += shown < 0 ? '-' : '+';
        if (shown < 0) shown = -shown;
        if (shown < 10) out += '0';
        out += std::to_string(shown);
    }
}

bool write(std::string& out, const Value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; return true;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return true;
        case boost::json::kind::int64: out += std::to_string(v.get_int64()); return true;
        case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return true;
        case boost::json::kind::double_:
            if (!std::isfinite(v.get_double())) return false;
            appendDouble(out, v.get_double());
            return true;
        case boost::json::kind::string:
            out += '"';
            appendEscaped(out, stringView(v));
            out += '"';
            return true;
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : v.get_array()) {
                if (!first) out += ',';
                first = false;
                if (!write(out, element)) return false;
            }
            out += ']';
            return true;
        }
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : v.get_object()) {
                if (!first) out += ',';
                first = false;
                out += '"';
                appendEscaped(out, std::string_view(member.key().data(), member.key().size()));
                out += "\":";
                if (!write(out, member.value())) return false;
            }
            out += '}';
            return true;
        }
    }
    return false;
}

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<Value> parse(std::string_view text, std::size_t maxDepth, boost::json::memory_resource* storage) {
    return build<TreeBuilder>(text, maxDepth, storage ? boost::json::storage_ptr(storage) : boost::json::storage_ptr());
}

std::optional<Value> parseSelected(std::string_view text, const Selection& selection, std::size_t maxDepth) {
    return build<SelectingTreeBuilder>(text, maxDepth, boost::json::storage_ptr(), selection);
}

namespace {
// Below the size from which the C library maps blocks of their own.
constexpr std::size_t arenaBlockSize = 64 * 1024 - 64;
}  // namespace

TreeArena::~TreeArena() {
    for (void* block : blocks_) std::free(block);
}

void* TreeArena::do_allocate(std::size_t bytes, std::size_t alignment) {
    const auto aligned = [alignment](std::uintptr_t address) {
        return (address + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
    };
    if (!blocks_.empty()) {
        const auto base = reinterpret_cast<std::uintptr_t>(blocks_.back());
        const std::uintptr_t at = aligned(base + used_);
        if (at + bytes <= base + size_) {
            used_ = at + bytes - base;
            return reinterpret_cast<void*>(at);
        }
    }
    const std::size_t size = std::max(bytes + alignment, arenaBlockSize);
    void* block = std::malloc(size);
    if (!block) throw std::bad_alloc();
    const std::uintptr_t at = aligned(reinterpret_cast<std::uintptr_t>(block));
    if (size > arenaBlockSize && !blocks_.empty()) {
        // A large request (the member table of a big object) gets a block of its own;
        // the current block stays in use for the small ones.
        blocks_.insert(blocks_.end() - 1, block);
        return reinterpret_cast<void*>(at);
    }
    blocks_.push_back(block);
    size_ = size;
    used_ = at + bytes - reinterpret_cast<std::uintptr_t>(block);
    return reinterpret_cast<void*>(at);
}

std::optional<std::string> serialize(const Value& v) {
    std::string out;
    if (!write(out, v)) return std::nullopt;
    return out;
}

Result<std::int64_t> Codec<std::int64_t>::decode(const Value& v) {
    constexpr double twoToThe63 = 9223372036854775808.0;
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) {
        const auto u = v.get_uint64();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return dataCorrupted("number does not fit a 64-bit integer");
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_double()) {
        // A whole number written with a fraction or an exponent is accepted when it is
        // exact. The bounds are open at both ends: an integer just past either end of the
        // range rounds to a double on the bound, and it does not fit.
        const double d = v.get_double();
        if (std::isfinite(d) && std::trunc(d) == d && d > -twoToThe63 && d < twoToThe63) {
            return static_cast<std::int64_t>(d);
        }
        return dataCorrupted("number does not fit a 64-bit integer");
    }
    return typeMismatch("an integer");
}

Result<double> Codec<double>::decode(const Value& v) {
    if (!v.is_number()) return typeMismatch("a number");
    return v.to_number<double>();
}

Value Codec<double>::encode(double d) {
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
        return static_cast<std::int64_t>(d);
    }
    return d;
}

std::string base64Encode(const Data& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == data.size()) {
        const unsigned n = data[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const unsigned n = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Data> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Data out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int s[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                s[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            s[k] = sextet(c);
            if (s[k] < 0) return std::nullopt;
        }
        const unsigned n = (s[0] << 18) | (s[1] << 12) | (s[2] << 6) | s[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace pivra::json
