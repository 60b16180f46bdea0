#pragma once
// JSON reading and writing for the stored records.
//
// Records are read with a strict read of their required keys and a read of every other
// key only when present: a key holding null counts as absent, keys a record does not know
// are ignored, and a value of the wrong type or an unknown raw value fails the record.
// Records are written with their keys in declaration order, and an absent optional is
// left out rather than written as null. Dates are seconds since 2001-01-01 00:00:00 UTC,
// byte data is Base64 text, UUIDs are upper-case canonical text.
//
// A type T takes part by specialising Codec<T> with
//   static Result<T> decode(const Value&);
//   static Value encode(const T&);

#include <pivra/platform/date.hpp>
#include <pivra/platform/raw_enum.hpp>
#include <pivra/platform/uuid.hpp>

#include <boost/json/array.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pivra {

using Data = std::vector<std::uint8_t>;

namespace json {

// Objects keep their members in insertion order and look keys up through a hash table,
// so reading stays linear however many keys an object holds.
using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

struct DecodingError {
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
    Kind kind = Kind::dataCorrupted;
    std::string message;
};

// A decoded value or the error that stopped decoding.
template <typename T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(DecodingError error) : state_(std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    const DecodingError& error() const { return std::get<1>(state_); }
    std::optional<T> value() && {
        if (!ok()) return std::nullopt;
        return std::get<0>(std::move(state_));
    }

private:
    std::variant<T, DecodingError> state_;
};

inline DecodingError typeMismatch(std::string what) {
    return {DecodingError::Kind::typeMismatch, "expected " + std::move(what)};
}
inline DecodingError dataCorrupted(std::string what) {
    return {DecodingError::Kind::dataCorrupted, std::move(what)};
}

template <typename T, typename = void>
struct Codec;

template <typename T>
Result<T> decode(const Value& v) { return Codec<T>::decode(v); }
template <typename T>
Value encode(const T& v) { return Codec<T>::encode(v); }

// How deeply arrays and objects may nest. Far deeper than any stored record or browser
// message goes, and shallow enough that nothing that walks a parsed value can run out of
// stack. The parser itself keeps its nesting on the heap.
inline constexpr std::size_t maximumNestingDepth = 512;

// Parses JSON text, in time linear in its length whatever its shape. No value for text
// that is not JSON, holds invalid UTF-8 or a number too large for a double, or nests
// deeper than maxDepth. A leading byte-order mark is skipped. The value allocates from
// `storage` (the heap when none is given), which must outlive it.
std::optional<Value> parse(std::string_view text, std::size_t maxDepth = maximumNestingDepth,
                           boost::json::memory_resource* storage = nullptr);

// The keys a reader looks at, as a tree: under each key, the keys it reads of that
// member's object; none for a member read as a single value.
struct Selection {
    struct Key;
    std::vector<Key> keys;
};
struct Selection::Key {
    std::string name;
    Selection below;
};

// Parses and checks JSON text as parse() does, but keeps of it only what `selection`
// names: of an object, the members under its keys; of any other container, only its
// kind (it is kept empty). A text of any shape thus costs memory only for the values
// the reader will look at.
std::optional<Value> parseSelected(std::string_view text, const Selection& selection,
                                   std::size_t maxDepth = maximumNestingDepth);

// Compact JSON text, keys in the order the objects hold them. Invalid UTF-8 in strings is
// replaced rather than refused. No text when a number is infinite or NaN: JSON cannot
// write one, and writing null in its place would store a value that was never there.
std::optional<std::string> serialize(const Value& v);

// The text of a string value (which the caller has checked is one).
inline std::string_view stringView(const Value& v) {
    const auto& s = v.get_string();
    return {s.data(), s.size()};
}

// Memory for a parsed tree that is dropped as a whole, handed out in order and released
// at once. It is taken from the heap in blocks small enough for the allocator to keep and
// give out again, still mapped, on the next load, rather than in large mappings returned
// to the system and faulted in afresh each time.
class TreeArena final : public boost::json::memory_resource {
public:
    TreeArena() = default;
    TreeArena(const TreeArena&) = delete;
    TreeArena& operator=(const TreeArena&) = delete;
    ~TreeArena() override;

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

    std::vector<void*> blocks_;
    std::size_t used_ = 0;
    std::size_t size_ = 0;
};

// Decodes a stored list as a whole: one failing element fails the list.
template <typename T>
Result<std::vector<T>> decodeList(std::string_view text) {
    // The parsed tree only lives until the records are built.
    TreeArena arena;
    auto parsed = parse(text, maximumNestingDepth, &arena);
    if (!parsed) return dataCorrupted("not valid JSON");
    return decode<std::vector<T>>(*parsed);
}

std::string base64Encode(const Data& data);
// Strict: only the standard alphabet, with padding to a multiple of four characters.
std::optional<Data> base64Decode(std::string_view text);

// --- Codecs of the basic types --------------------------------------------------------

template <>
struct Codec<std::string> {
    static Result<std::string> decode(const Value& v) {
        if (!v.is_string()) return typeMismatch("a string");
        return std::string(stringView(v));
    }
    static Value encode(const std::string& s) { return Value(std::string_view(s)); }
};

template <>
struct Codec<bool> {
    static Result<bool> decode(const Value& v) {
        if (!v.is_bool()) return typeMismatch("a Boolean");
        return v.get_bool();
    }
    static Value encode(bool b) { return b; }
};

template <>
struct Codec<std::int64_t> {
    static Result<std::int64_t> decode(const Value& v);
    static Value encode(std::int64_t n) { return n; }
};

template <>
struct Codec<double> {
    static Result<double> decode(const Value& v);
    static Value encode(double d);  // whole numbers without ".0"
};

template <>
struct Codec<Date> {
    static Result<Date> decode(const Value& v) {
        auto seconds = Codec<double>::decode(v);
        if (!seconds) return seconds.error();
        return Date{*seconds};
    }
    static Value encode(const Date& d) { return Codec<double>::encode(d.timeIntervalSinceReferenceDate); }
};

template <>
struct Codec<UUID> {
    static Result<UUID> decode(const Value& v) {
        if (!v.is_string()) return typeMismatch("a UUID string");
        auto u = UUID::fromString(stringView(v));
        if (!u) return dataCorrupted("invalid UUID string");
        return *u;
    }
    static Value encode(const UUID& u) { return Value(std::string_view(u.uuidString())); }
};

template <>
struct Codec<Data> {
    static Result<Data> decode(const Value& v) {
        if (!v.is_string()) return typeMismatch("Base64 text");
        auto bytes = base64Decode(stringView(v));
        if (!bytes) return dataCorrupted("invalid Base64 data");
        return std::move(*bytes);
    }
    static Value encode(const Data& d) { return Value(std::string_view(base64Encode(d))); }
};

template <RawEnum E>
struct Codec<E> {
    static Result<E> decode(const Value& v) {
        if (!v.is_string()) return typeMismatch("a string");
        auto e = fromRawValue<E>(stringView(v));
        if (!e) return dataCorrupted("cannot initialize from invalid raw value " + std::string(stringView(v)));
        return *e;
    }
    static Value encode(E e) { return Value(rawValue(e)); }
};

template <typename T>
struct Codec<std::vector<T>> {
    static Result<std::vector<T>> decode(const Value& v) {
        if (!v.is_array()) return typeMismatch("an array");
        const Array& array = v.get_array();
        std::vector<T> out;
        out.reserve(array.size());
        for (const auto& element : array) {
            auto r = Codec<T>::decode(element);
            if (!r) return r.error();
            out.push_back(std::move(*r));
        }
        return out;
    }
    static Value encode(const std::vector<T>& list) {
        Array out;
        out.reserve(list.size());
        for (const auto& element : list) out.push_back(Codec<T>::encode(element));
        return out;
    }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> decode(const Value& v) {
        if (!v.is_object()) return typeMismatch("an object");
        std::map<std::string, T> out;
        for (const auto& member : v.get_object()) {
            auto r = Codec<T>::decode(member.value());
            if (!r) return r.error();
            out.emplace(std::string(member.key()), std::move(*r));
        }
        return out;
    }
    static Value encode(const std::map<std::string, T>& map) {
        Object out;
        out.reserve(map.size());
        for (const auto& [key, element] : map) out.emplace(key, Codec<T>::encode(element));
        return out;
    }
};

// --- Records ----------------------------------------------------------------------------

// Reads the keys of one JSON object. After the first failure every further read is
// skipped, and finish() reports that failure.
class ObjectReader {
public:
    explicit ObjectReader(const Value& v) : object_(v.if_object()) {
        if (!object_) error_ = typeMismatch("an object");
    }

    bool ok() const noexcept { return !error_; }
    const DecodingError& error() const { return *error_; }

    // The value under key, or nullptr when it is absent or null.
    const Value* find(std::string_view key) const {
        if (error_) return nullptr;
        const Value* v = lookup(key);
        return v && !v->is_null() ? v : nullptr;
    }
    bool has(std::string_view key) const { return find(key) != nullptr; }

    // A key that must be there and not null.
    template <typename T>
    void required(std::string_view key, T& out) {
        if (error_) return;
        const Value* v = lookup(key);
        if (!v) {
            fail({DecodingError::Kind::keyNotFound, "no value for key " + std::string(key)});
            return;
        }
        if (v->is_null()) {
            fail({DecodingError::Kind::valueNotFound, "null value for key " + std::string(key)});
            return;
        }
        read(key, *v, out);
    }

    // A key read only when present; absent or null leaves `out` as it is (its default).
    template <typename T>
    void ifPresent(std::string_view key, T& out) {
        if (const Value* v = find(key)) read(key, *v, out);
    }

    // An optional field: absent or null gives no value.
    template <typename T>
    void optional(std::string_view key, std::optional<T>& out) {
        if (const Value* v = find(key)) {
            T value{};
            read(key, *v, value);
            if (!error_) out = std::move(value);
        }
    }

    void fail(DecodingError e) {
        if (!error_) error_ = std::move(e);
    }

    template <typename T>
    Result<T> finish(T&& value) {
        if (error_) return *error_;
        return std::forward<T>(value);
    }

private:
    template <typename T>
    void read(std::string_view key, const Value& v, T& out) {
        auto r = Codec<T>::decode(v);
        if (!r) {
            DecodingError e = r.error();
            e.message = std::string(key) + ": " + e.message;
            fail(std::move(e));
            return;
        }
        out = std::move(*r);
    }

    // Records are written in the order their codecs read them, so the member after the
    // last one found (or that one again) is tried before the object's own lookup.
    const Value* lookup(std::string_view key) const {
        const auto* members = object_->begin();
        const std::size_t size = object_->size();
        if (next_ < size && members[next_].key() == key) return &members[next_++].value();
        if (next_ > 0 && next_ <= size && members[next_ - 1].key() == key) return &members[next_ - 1].value();
        const auto it = object_->find(key);
        if (it == object_->end()) return nullptr;
        next_ = static_cast<std::size_t>(it - members) + 1;
        return &it->value();
    }

    const Object* object_;
    mutable std::size_t next_ = 0;
    std::optional<DecodingError> error_;
};

// Writes the keys of one JSON object in the order they are given.
class ObjectWriter {
public:
    template <typename T>
    ObjectWriter& field(std::string_view key, const T& value) {
        object_.insert_or_assign(key, Codec<T>::encode(value));
        return *this;
    }
    template <typename T>
    ObjectWriter& optional(std::string_view key, const std::optional<T>& value) {
        if (value) field(key, *value);
        return *this;
    }
    ObjectWriter& raw(std::string_view key, Value value) {
        object_.insert_or_assign(key, std::move(value));
        return *this;
    }
    Value take() { return std::move(object_); }

private:
    Object object_;
};

}  // namespace json
}  // namespace pivra
