#include <pivra/platform/property_list.hpp>

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

namespace pivra {
namespace {

struct PlistDeleter {
    void operator()(plist_t p) const noexcept { plist_free(p); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

// The property-list library builds, copies and frees trees recursively, and its binary
// reader expands an object once for every reference to it. So before a byte reaches it,
// the nesting (and, for the binary form, the expanded size) is measured here without
// recursion, and anything beyond the limits is refused unread.
constexpr std::size_t maximumExpandedNodes = 1'000'000;

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix) {
    return s.size() >= at && s.size() - at >= prefix.size() && s.compare(at, prefix.size(), prefix) == 0;
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What the library's XML reader would build from a text, measured without building it:
// how deeply arrays and dictionaries nest, how many keys there are, and what decoding
// character references costs. Two costs of that reader grow with the square of its input:
// each key is looked up among the keys its dictionary already holds, and each reference
// in a string or key is decoded by moving the rest of its run of text. So keys are
// bounded in all, and references by their number times the length of their run.
//
// The text is split as the library splits it (quoted values inside tags, declarations
// and processing instructions hide '<' and '>'; comments and CDATA sections are skipped),
// so nothing it reads escapes the count; whatever that split cannot follow the library
// would not read either, and is refused.
class XmlShape {
public:
    explicit XmlShape(std::string_view xml) : xml_(xml) {}

    // Empty when the text stays within the limits, else what it breaks.
    std::string_view refusal() {
        while (true) {
            while (pos_ < xml_.size() && isXmlSpace(xml_[pos_])) ++pos_;
            if (pos_ == xml_.size()) return {};
            if (xml_[pos_] != '<' || ++pos_ == xml_.size()) return notReadable;
            if (xml_[pos_] == '?') {
                if (!skipPast("?>", true)) return notReadable;
            } else if (startsWith(xml_, pos_, "!--")) {
                if (!skipPast("-->", false)) return notReadable;
            } else if (startsWith(xml_, pos_, "!DOCTYPE")) {
                const std::size_t end = findOutsideQuotes(pos_, "[>");
                if (end == std::string_view::npos) return notReadable;
                pos_ = end + 1;
                if (xml_[end] == '[' && !skipPast("]>", true)) return notReadable;
            } else if (const std::string_view why = element(); !why.empty()) {
                return why;
            }
        }
    }

private:
    static constexpr std::string_view notReadable = "not a property list";

    // One tag, from just after its '<', with the text it encloses when it holds any.
    std::string_view element() {
        const std::size_t nameEnd = xml_.find_first_of(" \t\r\n<>", pos_);
        if (nameEnd == std::string_view::npos) return notReadable;
        const std::size_t end = xml_[nameEnd] == '>' ? nameEnd : findOutsideQuotes(nameEnd, "<>");
        if (end == std::string_view::npos || xml_[end] != '>') return notReadable;
        std::string_view name = xml_.substr(pos_, nameEnd - pos_);
        const bool empty = xml_[end - 1] == '/';
        if (empty && nameEnd == end && !name.empty()) name.remove_suffix(1);  // <dict/>
        pos_ = end + 1;

        if (name == "dict" || name == "array") {
            if (!empty && ++depth_ > PropertyList::maximumDepth) return "nested too deeply";
            return {};
        }
        if (name == "/dict" || name == "/array") {
            if (depth_ > 0) --depth_;
            return {};
        }
        if (name == "key" && ++keys_ > PropertyList::maximumKeyCount) return "too many keys";
        if (name == "key" || name == "string") return empty ? std::string_view{} : content(name, true);
        if (name == "integer" || name == "real" || name == "true" || name == "false" || name == "data" ||
            name == "date") {
            return empty ? std::string_view{} : content(name, false);
        }
        if (name == "plist" || name.starts_with('/')) return {};
        return notReadable;
    }

    // The content of element `name` up to and with its closing tag: runs of text split by
    // comments and CDATA sections; references are decoded (and cost) only in `decoded` ones.
    std::string_view content(std::string_view name, bool decoded) {
        while (true) {
            const std::size_t open = xml_.find('<', pos_);
            if (open == std::string_view::npos) return notReadable;
            if (decoded) {
                const std::string_view run = xml_.substr(pos_, open - pos_);
                referenceCost_ += static_cast<std::uint64_t>(std::count(run.begin(), run.end(), '&')) * run.size();
                if (referenceCost_ > PropertyList::maximumReferenceCost) return "too many character references";
            }
            pos_ = open + 1;
            if (startsWith(xml_, pos_, "!--")) {
                if (!skipPast("-->", false)) return notReadable;
            } else if (startsWith(xml_, pos_, "![CDATA[")) {
                if (!skipPast("]]>", false)) return notReadable;
            } else if (startsWith(xml_, pos_, "/")) {
                break;
            } else {
                return notReadable;
            }
        }
        pos_ += 1;
        if (!startsWith(xml_, pos_, name)) return notReadable;
        pos_ += name.size();
        while (pos_ < xml_.size() && isXmlSpace(xml_[pos_])) ++pos_;
        if (pos_ == xml_.size() || xml_[pos_] != '>') return notReadable;
        ++pos_;
        return {};
    }

    // The first of `stops` at or after `from` that is not inside a double-quoted value.
    std::size_t findOutsideQuotes(std::size_t from, std::string_view stops) const {
        while (from < xml_.size()) {
            if (xml_[from] == '"') {
                from = xml_.find('"', from + 1);
                if (from == std::string_view::npos) return from;
            } else if (stops.find(xml_[from]) != std::string_view::npos) {
                return from;
            }
            ++from;
        }
        return std::string_view::npos;
    }

    // Moves past the next `marker`, passing over double-quoted values when `quoted`.
    bool skipPast(std::string_view marker, bool quoted) {
        std::size_t at = pos_;
        while (true) {
            at = quoted ? findOutsideQuotes(at, marker.substr(0, 1)) : xml_.find(marker, at);
            if (at == std::string_view::npos) return false;
            if (startsWith(xml_, at, marker)) break;
            ++at;
        }
        pos_ = at + marker.size();
        return true;
    }

    std::string_view xml_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::size_t keys_ = 0;
    std::uint64_t referenceCost_ = 0;
};

std::optional<std::uint64_t> bigEndian(std::string_view bytes, std::uint64_t offset, std::uint64_t width) {
    if (width == 0 || width > 8 || offset > bytes.size() || bytes.size() - offset < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t k = 0; k < width; ++k) value = (value << 8) | static_cast<unsigned char>(bytes[offset + k]);
    return value;
}

// Where an object's payload starts and how many units it has (bytes for ASCII strings,
// UTF-16 units for Unicode ones, references for containers).
std::optional<std::pair<std::uint64_t, std::uint64_t>> objectExtent(std::string_view bytes, std::uint64_t offset,
                                                                    std::uint64_t end) {
    if (offset >= end) return std::nullopt;
    const unsigned char marker = static_cast<unsigned char>(bytes[offset]);
    std::uint64_t count = marker & 0x0F;
    std::uint64_t payload = offset + 1;
    if (count == 0x0F) {
        if (payload >= end) return std::nullopt;
        const unsigned char intMarker = static_cast<unsigned char>(bytes[payload]);
        if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return std::nullopt;
        const std::uint64_t width = std::uint64_t{1} << (intMarker & 0x0F);
        const auto n = bigEndian(bytes, payload + 1, width);
        if (!n) return std::nullopt;
        count = *n;
        payload += 1 + width;
    }
    if (payload > end || count > end) return std::nullopt;
    return std::make_pair(payload, count);
}

// The library reads a dictionary key as a C string and asserts that it holds no NUL, so a
// key must be a string object without one.
bool isUsableKey(std::string_view bytes, std::uint64_t offset, std::uint64_t end) {
    const unsigned kind = static_cast<unsigned char>(bytes[offset]) >> 4;
    if (kind != 0x5 && kind != 0x6) return false;
    const auto extent = objectExtent(bytes, offset, end);
    if (!extent) return false;
    const auto [payload, count] = *extent;
    const std::uint64_t unit = kind == 0x5 ? 1 : 2;
    if (count > (end - payload) / unit) return false;
    for (std::uint64_t k = 0; k < count; ++k) {
        if (unit == 1 ? bytes[payload + k] == '\0'
                      : (bytes[payload + 2 * k] == '\0' && bytes[payload + 2 * k + 1] == '\0')) {
            return false;
        }
    }
    return true;
}

// Walks the object graph of a binary property list from its top object, counting every
// node as often as the library would expand it.
bool binaryShapeWithinLimits(std::string_view bytes) {
    constexpr std::size_t headerSize = 8;
    constexpr std::size_t trailerSize = 32;
    if (bytes.size() < headerSize + trailerSize) return true;  // too short: fails to parse
    const std::size_t trailer = bytes.size() - trailerSize;
    const std::uint64_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    const std::uint64_t refSize = static_cast<unsigned char>(bytes[trailer + 7]);
    const auto objectCount = bigEndian(bytes, trailer + 8, 8);
    const auto topObject = bigEndian(bytes, trailer + 16, 8);
    const auto tableOffset = bigEndian(bytes, trailer + 24, 8);
    if (!objectCount || !topObject || !tableOffset || offsetSize == 0 || offsetSize > 8 || refSize == 0 ||
        refSize > 8 || *topObject >= *objectCount || *tableOffset > trailer ||
        *objectCount > (trailer - *tableOffset) / offsetSize) {
        return false;
    }
    auto objectOffset = [&](std::uint64_t index) -> std::optional<std::uint64_t> {
        if (index >= *objectCount) return std::nullopt;
        auto offset = bigEndian(bytes, *tableOffset + index * offsetSize, offsetSize);
        if (!offset || *offset >= trailer) return std::nullopt;
        return offset;
    };

    struct Pending {
        std::uint64_t index;
        std::size_t depth;
    };
    std::vector<Pending> stack{{*topObject, 0}};
    std::size_t visited = 0;
    std::unordered_set<std::uint64_t> checkedKeys;  // each key object is scanned once
    while (!stack.empty()) {
        const Pending item = stack.back();
        stack.pop_back();
        if (++visited > maximumExpandedNodes || item.depth > PropertyList::maximumDepth) return false;
        const auto offset = objectOffset(item.index);
        if (!offset) return false;
        const unsigned char marker = static_cast<unsigned char>(bytes[*offset]);
        const unsigned kind = marker >> 4;
        if (kind != 0xA && kind != 0xC && kind != 0xD) continue;  // a leaf
        const auto extent = objectExtent(bytes, *offset, trailer);
        if (!extent) return false;
        const auto [refs, count] = *extent;
        const std::uint64_t refCount = kind == 0xD ? count * 2 : count;
        if (count > trailer || refCount > (trailer - std::min<std::uint64_t>(refs, trailer)) / refSize) return false;
        if (visited + stack.size() + refCount > maximumExpandedNodes) return false;
        for (std::uint64_t k = 0; k < refCount; ++k) {
            const auto child = bigEndian(bytes, refs + k * refSize, refSize);
            if (!child) return false;
            if (kind == 0xD && k < count) {
                if (checkedKeys.count(*child) == 0) {
                    const auto keyOffset = objectOffset(*child);
                    if (!keyOffset || !isUsableKey(bytes, *keyOffset, trailer)) return false;
                    checkedKeys.insert(*child);
                }
                continue;  // a key is a leaf
            }
            stack.push_back({*child, item.depth + 1});
        }
    }
    return true;
}

std::optional<PropertyList> fromNode(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return PropertyList(b != 0);
        }
        case PLIST_UINT:
        case PLIST_UID: {
            // Integers are kept as 64 bits; a stored negative number comes back as its
            // two's-complement pattern, which this conversion restores.
            uint64_t n = 0;
            if (plist_get_node_type(node) == PLIST_UINT) {
                plist_get_uint_val(node, &n);
            } else {
                plist_get_uid_val(node, &n);
            }
            return PropertyList(static_cast<std::int64_t>(n));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return PropertyList(d);
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return PropertyList(Date{static_cast<double>(sec) + static_cast<double>(usec) / 1e6});
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t length = 0;
            const char* p = plist_get_string_ptr(node, &length);
            return PropertyList(std::string(p ? p : "", p ? static_cast<std::size_t>(length) : 0));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            PropertyList::Data bytes;
            if (p && length) bytes.assign(p, p + length);
            return PropertyList(std::move(bytes));
        }
        case PLIST_ARRAY: {
            PropertyList::Array out;
            const uint32_t n = plist_array_get_size(node);
            out.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                auto element = fromNode(plist_array_get_item(node, i));
                if (!element) return std::nullopt;
                out.push_back(std::move(*element));
            }
            return PropertyList(std::move(out));
        }
        case PLIST_DICT: {
            PropertyList::Dictionary out;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            bool ok = true;
            while (ok && it) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                auto element = fromNode(value);
                if (element && key) {
                    out.insert_or_assign(std::string(key), std::move(*element));
                } else {
                    ok = false;
                }
                std::free(key);
            }
            std::free(it);
            if (!ok) return std::nullopt;
            return PropertyList(std::move(out));
        }
        default:
            return std::nullopt;
    }
}

// Builds the library's tree for a value, refusing what would not read back the same: XML
// cannot carry NUL (the library would cut the text there), and parse() refuses nesting
// beyond its limit. `depth` counts the arrays and dictionaries around the value.
class NodeWriter {
public:
    std::string_view refusal;

    PlistHandle write(const PropertyList& value, std::size_t depth = 0) {
        if (const bool* b = value.boolean()) return PlistHandle(plist_new_bool(*b ? 1 : 0));
        if (const std::int64_t* n = value.integer()) return PlistHandle(plist_new_uint(static_cast<uint64_t>(*n)));
        if (const double* d = value.real()) return PlistHandle(plist_new_real(*d));
        if (const Date* date = value.date()) {
            // The XML form keeps whole seconds in the 32-bit range the library accepts.
            double seconds = std::floor(date->timeIntervalSinceReferenceDate);
            if (!(seconds >= std::numeric_limits<int32_t>::min())) seconds = std::numeric_limits<int32_t>::min();
            if (seconds > std::numeric_limits<int32_t>::max()) seconds = std::numeric_limits<int32_t>::max();
            return PlistHandle(plist_new_date(static_cast<int32_t>(seconds), 0));
        }
        if (const std::string* s = value.string()) {
            if (holdsNUL(*s, "a text holds NUL")) return nullptr;
            return PlistHandle(plist_new_string(s->c_str()));
        }
        if (const PropertyList::Data* data = value.data()) {
            return PlistHandle(plist_new_data(reinterpret_cast<const char*>(data->data()), data->size()));
        }
        if (depth + 1 > PropertyList::maximumDepth) {
            refusal = "nested too deeply";
            return nullptr;
        }
        if (const PropertyList::Array* array = value.array()) {
            PlistHandle node(plist_new_array());
            for (const auto& element : *array) {
                PlistHandle child = write(element, depth + 1);
                if (!child) return nullptr;
                plist_array_append_item(node.get(), child.release());
            }
            return node;
        }
        PlistHandle node(plist_new_dict());
        if (const PropertyList::Dictionary* dict = value.dictionary()) {
            // Refused before the library's dictionary, whose every insert searches the
            // keys it holds, grows past what parse() accepts.
            keys_ += dict->size();
            if (keys_ > PropertyList::maximumKeyCount) {
                refusal = "too many keys";
                return nullptr;
            }
            for (const auto& [key, element] : *dict) {
                if (holdsNUL(key, "a key holds NUL")) return nullptr;
                PlistHandle child = write(element, depth + 1);
                if (!child) return nullptr;
                plist_dict_set_item(node.get(), key.c_str(), child.release());
            }
        }
        return node;
    }

private:
    std::size_t keys_ = 0;

    bool holdsNUL(const std::string& text, std::string_view why) {
        if (text.find('\0') == std::string::npos) return false;
        refusal = why;
        return true;
    }
};

}  // namespace

PropertyList::PropertyList(const std::vector<std::string>& strings) : value_(Array{}) {
    auto& array = std::get<Array>(value_);
    array.reserve(strings.size());
    for (const auto& s : strings) array.emplace_back(s);
}

PropertyList::PropertyList(const PropertyList& other) : value_(false) { *this = other; }

PropertyList& PropertyList::operator=(const PropertyList& other) {
    if (this == &other) return *this;
    if (const Dictionary* d = other.dictionary()) {
        value_ = Boxed{std::make_unique<Dictionary>(*d)};
    } else {
        std::visit(
            [this](const auto& v) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, Boxed>) value_ = v;
            },
            other.value_);
    }
    return *this;
}

PropertyList::~PropertyList() = default;

const PropertyList::Dictionary* PropertyList::dictionary() const noexcept {
    const Boxed* b = std::get_if<Boxed>(&value_);
    return b ? b->dictionary.get() : nullptr;
}

PropertyList::Dictionary* PropertyList::dictionary() noexcept {
    Boxed* b = std::get_if<Boxed>(&value_);
    return b ? b->dictionary.get() : nullptr;
}

bool operator==(const PropertyList& a, const PropertyList& b) {
    if (a.value_.index() != b.value_.index()) return false;
    if (const auto* d = a.dictionary()) return *d == *b.dictionary();
    return std::visit(
        [&b](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PropertyList::Boxed>) {
                return false;
            } else {
                return v == std::get<T>(b.value_);
            }
        },
        a.value_);
}

std::optional<PropertyList> PropertyList::parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > maximumByteCount) return std::nullopt;
    const bool binary = bytes.size() >= 8 && bytes.substr(0, 8) == "bplist00";
    if (binary ? !binaryShapeWithinLimits(bytes) : !XmlShape(bytes).refusal().empty()) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    if (!raw) return std::nullopt;
    PlistHandle root(raw);
    return fromNode(raw);
}

std::optional<std::string> PropertyList::xmlText(std::string_view* refusal) const {
    NodeWriter writer;
    PlistHandle root = writer.write(*this);
    auto refuse = [&](std::string_view why) -> std::optional<std::string> {
        if (refusal) *refusal = why;
        return std::nullopt;
    };
    if (!root) return refuse(writer.refusal);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) return refuse("cannot be written");
    std::string out(xml, length);
    plist_to_xml_free(xml);
    if (out.size() > maximumByteCount) return refuse("too large");
    if (const std::string_view why = XmlShape(out).refusal(); !why.empty()) return refuse(why);
    return out;
}

}  // namespace pivra
