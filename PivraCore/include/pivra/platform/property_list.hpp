#pragma once
// Property-list values: the stored form of preferences.
//
// A value is one of the property-list types: Boolean, integer, real, date, string, byte
// data, array or dictionary. Reading accepts the XML and the binary formats; writing
// produces XML. Parsing is bounded (size, nesting and, for XML, keys and character
// references), so a hostile file yields no value rather than exhausting memory, the stack
// or time; writing refuses what parsing would refuse, so nothing written is unreadable.

#include <pivra/platform/date.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pivra {

class PropertyList {
public:
    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList, std::less<>>;

    // Limits on what parse() accepts and xmlText() writes: the size of the bytes, and how
    // many arrays and dictionaries may enclose one another (the outermost counts as one).
    static constexpr std::size_t maximumByteCount = 16 * 1024 * 1024;
    static constexpr std::size_t maximumDepth = 64;
    // Limits on XML text alone, whose reader's work would otherwise grow with the square
    // of these counts: how many dictionary keys it holds in all, and what its character
    // references (such as &amp;) cost, each run of text between tags counting its
    // references times its length in bytes, summed over the text.
    static constexpr std::size_t maximumKeyCount = 10'000;
    static constexpr std::uint64_t maximumReferenceCost = std::uint64_t{1} << 30;

    PropertyList() : value_(false) {}
    PropertyList(bool b) : value_(b) {}
    PropertyList(std::int64_t n) : value_(n) {}
    PropertyList(int n) : value_(static_cast<std::int64_t>(n)) {}
    PropertyList(double d) : value_(d) {}
    PropertyList(Date d) : value_(d) {}
    PropertyList(std::string s) : value_(std::move(s)) {}
    PropertyList(const char* s) : value_(std::string(s)) {}
    PropertyList(std::string_view s) : value_(std::string(s)) {}
    PropertyList(Data d) : value_(std::move(d)) {}
    PropertyList(Array a) : value_(std::move(a)) {}
    PropertyList(Dictionary d) : value_(Boxed{std::make_unique<Dictionary>(std::move(d))}) {}
    PropertyList(const std::vector<std::string>& strings);

    PropertyList(const PropertyList& other);
    PropertyList(PropertyList&&) noexcept = default;
    PropertyList& operator=(const PropertyList& other);
    PropertyList& operator=(PropertyList&&) noexcept = default;
    ~PropertyList();

    // Each accessor gives the value when it has that type, else nothing.
    const bool* boolean() const noexcept { return std::get_if<bool>(&value_); }
    const std::int64_t* integer() const noexcept { return std::get_if<std::int64_t>(&value_); }
    const double* real() const noexcept { return std::get_if<double>(&value_); }
    const Date* date() const noexcept { return std::get_if<Date>(&value_); }
    const std::string* string() const noexcept { return std::get_if<std::string>(&value_); }
    const Data* data() const noexcept { return std::get_if<Data>(&value_); }
    const Array* array() const noexcept { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const noexcept;
    Dictionary* dictionary() noexcept;

    // Parses an XML or binary property list (the format is detected). No value for bytes
    // that are no property list, exceed maximumByteCount, nest deeper than maximumDepth,
    // or, as XML, exceed maximumKeyCount or maximumReferenceCost.
    static std::optional<PropertyList> parse(std::string_view bytes);
    // The value as an XML property list that parse() reads back as the same value (a date
    // keeps whole seconds). Nothing for a value that could not come back: a string or a
    // dictionary key holding NUL (XML cannot carry it), or a text that parse() refuses
    // (too long, too deep, too many keys or character references). `refusal`, when
    // given, then says which.
    std::optional<std::string> xmlText(std::string_view* refusal = nullptr) const;

    friend bool operator==(const PropertyList& a, const PropertyList& b);

private:
    struct Boxed {
        std::unique_ptr<Dictionary> dictionary;
    };
    std::variant<bool, std::int64_t, double, Date, std::string, Data, Array, Boxed> value_;
};

}  // namespace pivra
