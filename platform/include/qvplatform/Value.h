// Property values: null, boolean, number with its kind, string, data, date,
// array and dictionary. Values are immutable and cheap to copy: arrays,
// dictionaries and data are shared, never copied, when a value is copied.
//
// Numeric reads (asInt64, asDouble, ...) accept numbers, booleans and numeric
// text; anything else reads as the given default (0 unless said otherwise).
// Thread rules: a Value may be read from any number of threads at once.
#ifndef QVPLATFORM_VALUE_H
#define QVPLATFORM_VALUE_H

#include <qvplatform/Export.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvp {

class Value;
class Dict;
using Array = std::vector<Value>;
using Bytes = std::vector<std::uint8_t>;

// The kind of a number, as it was made; conversions never change it.
enum class NumberKind : std::uint8_t { Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float, Double };

class QVP_API Value {
public:
    enum class Kind : std::uint8_t { Null, Number, String, Data, Date, Array, Dict };

    Value() noexcept : kind_(Kind::Null) {}
    Value(std::nullptr_t) noexcept : kind_(Kind::Null) {}
    Value(bool b) noexcept : kind_(Kind::Number), nkind_(NumberKind::Bool) { u_.i = b ? 1 : 0; }
    Value(std::int8_t v) noexcept : Value(static_cast<std::int64_t>(v), NumberKind::Int8) {}
    Value(std::int16_t v) noexcept : Value(static_cast<std::int64_t>(v), NumberKind::Int16) {}
    Value(std::int32_t v) noexcept : Value(static_cast<std::int64_t>(v), NumberKind::Int32) {}
    Value(long v) noexcept : Value(static_cast<std::int64_t>(v), NumberKind::Int64) {}
    Value(long long v) noexcept : Value(static_cast<std::int64_t>(v), NumberKind::Int64) {}
    Value(std::uint8_t v) noexcept : Value(static_cast<std::uint64_t>(v), NumberKind::UInt8) {}
    Value(std::uint16_t v) noexcept : Value(static_cast<std::uint64_t>(v), NumberKind::UInt16) {}
    Value(std::uint32_t v) noexcept : Value(static_cast<std::uint64_t>(v), NumberKind::UInt32) {}
    Value(unsigned long v) noexcept : Value(static_cast<std::uint64_t>(v), NumberKind::UInt64) {}
    Value(unsigned long long v) noexcept : Value(static_cast<std::uint64_t>(v), NumberKind::UInt64) {}
    Value(float v) noexcept : kind_(Kind::Number), nkind_(NumberKind::Float) { u_.d = v; }
    Value(double v) noexcept : kind_(Kind::Number), nkind_(NumberKind::Double) { u_.d = v; }
    Value(std::string s);
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s ? s : "")) {}
    Value(Bytes data);
    Value(std::shared_ptr<const Bytes> data);
    Value(Array array);
    Value(Dict dict);

    // A date: seconds since 1970-01-01 UTC.
    static Value date(double secondsSince1970);

    Kind kind() const noexcept { return kind_; }
    bool isNull() const noexcept { return kind_ == Kind::Null; }
    bool isNumber() const noexcept { return kind_ == Kind::Number; }
    bool isString() const noexcept { return kind_ == Kind::String; }
    bool isData() const noexcept { return kind_ == Kind::Data; }
    bool isDate() const noexcept { return kind_ == Kind::Date; }
    bool isArray() const noexcept { return kind_ == Kind::Array; }
    bool isDict() const noexcept { return kind_ == Kind::Dict; }
    // Number kind of a number; Int64 for anything else.
    NumberKind numberKind() const noexcept { return kind_ == Kind::Number ? nkind_ : NumberKind::Int64; }

    std::int64_t asInt64(std::int64_t def = 0) const noexcept;
    std::uint64_t asUInt64(std::uint64_t def = 0) const noexcept;
    // Narrowing reads truncate as a C cast would.
    std::int32_t asInt32(std::int32_t def = 0) const noexcept { return static_cast<std::int32_t>(asInt64(def)); }
    std::uint32_t asUInt32(std::uint32_t def = 0) const noexcept { return static_cast<std::uint32_t>(asUInt64(def)); }
    double asDouble(double def = 0.0) const noexcept;
    bool asBool(bool def = false) const noexcept;
    // The text of a string; empty for anything else.
    const std::string& asString() const noexcept;
    // The bytes of a data value; empty for anything else.
    const Bytes& asData() const noexcept;
    std::shared_ptr<const Bytes> sharedData() const noexcept;
    // Seconds since 1970 of a date; def for anything else.
    double asDate(double def = 0.0) const noexcept { return kind_ == Kind::Date ? u_.d : def; }
    // The elements of an array, the entries of a dictionary; empty otherwise.
    const Array& asArray() const noexcept;
    const Dict& asDict() const noexcept;

    bool operator==(const Value& other) const noexcept;

private:
    Value(std::int64_t v, NumberKind k) noexcept : kind_(Kind::Number), nkind_(k) { u_.i = v; }
    Value(std::uint64_t v, NumberKind k) noexcept : kind_(Kind::Number), nkind_(k) { u_.u = v; }
    bool isUnsigned() const noexcept;
    bool isFloat() const noexcept { return nkind_ == NumberKind::Float || nkind_ == NumberKind::Double; }

    Kind kind_;
    NumberKind nkind_ = NumberKind::Int64;
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
    } u_{};
    std::shared_ptr<const void> ref_;  // string, bytes, array or dict
};

// A dictionary of values under text keys. Iteration is in key order.
class QVP_API Dict {
public:
    using Map = std::map<std::string, Value, std::less<>>;

    Dict() = default;
    Dict(std::initializer_list<std::pair<const std::string, Value>> init) : map_(init) {}

    // The value under key, or a null value when there is none.
    const Value& get(std::string_view key) const noexcept;
    bool contains(std::string_view key) const noexcept { return map_.find(key) != map_.end(); }
    void set(std::string key, Value value) { map_[std::move(key)] = std::move(value); }
    void remove(std::string_view key);
    // Adds every entry of other, replacing entries under the same keys.
    void merge(const Dict& other);
    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    void clear() noexcept { map_.clear(); }
    Map::const_iterator begin() const noexcept { return map_.begin(); }
    Map::const_iterator end() const noexcept { return map_.end(); }

    bool operator==(const Dict& other) const noexcept { return map_ == other.map_; }

private:
    Map map_;
};

}  // namespace qvp

#endif
