/*
 * Implements a value that is null, a number, string, data, date, array or dict, with lenient
 * conversion between numbers and numeric text. Numbers and dates sit in the union u_, the other
 * payloads behind ref_ as shared const objects, and kind_ says which applies. Accessors test kind_
 * before they cast ref_, and a mismatch gives the caller's default or an empty object instead of
 * an error.
 */
#include <qvplatform/Value.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qvp {

namespace {

// Handed out by reference on a kind mismatch or a missing key, so that a caller never gets a
// reference to a temporary.
const std::string kEmptyString;
const Bytes kEmptyBytes;
const Array kEmptyArray;
const Dict kEmptyDict;
const Value kNull;

// Numeric text: leading blanks, an optional sign, decimal digits with an
// optional fraction and exponent; trailing blanks allowed, nothing else.
bool parseNumber(const std::string& s, double& d, std::int64_t& i, bool& integral) {
    const char* b = s.c_str();
    char* end = nullptr;
    errno = 0;
    // Integers are tried first to keep all 64 bits, since a double is exact only up to 2^53.
    // "12.5" stops at the point and a number out of range sets errno; both go on to strtod.
    long long ll = std::strtoll(b, &end, 10);
    bool intOk = end != b && errno == 0;
    if (intOk) {
        const char* p = end;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') {
            i = ll;
            d = static_cast<double>(ll);
            integral = true;
            return true;
        }
    }
    errno = 0;
    double v = std::strtod(b, &end);
    if (end == b) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0' || std::isnan(v)) return false;
    d = v;
    integral = false;
    return true;
}

std::int64_t clampToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

std::uint64_t clampToUInt64(double d) {
    if (std::isnan(d)) return 0;
    // Negative values go through int64 and wrap, so -1.0 gives 2^64 - 1, the same as the integer
    // -1 does.
    if (d < 0) return static_cast<std::uint64_t>(clampToInt64(d));
    if (d >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

}  // namespace

Value::Value(std::string s) : kind_(Kind::String), ref_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(Bytes data) : kind_(Kind::Data), ref_(std::make_shared<const Bytes>(std::move(data))) {}
// A null pointer becomes empty data, so ref_ is set for this kind and asData can dereference it
// unchecked.
Value::Value(std::shared_ptr<const Bytes> data)
    : kind_(Kind::Data), ref_(data ? std::move(data) : std::make_shared<const Bytes>()) {}
Value::Value(Array array) : kind_(Kind::Array), ref_(std::make_shared<const Array>(std::move(array))) {}
Value::Value(Dict dict) : kind_(Kind::Dict), ref_(std::make_shared<const Dict>(std::move(dict))) {}

Value Value::date(double secondsSince1970) {
    Value v;
    v.kind_ = Kind::Date;
    v.u_.d = secondsSince1970;
    return v;
}

bool Value::isUnsigned() const noexcept {
    switch (nkind_) {
        case NumberKind::UInt8:
        case NumberKind::UInt16:
        case NumberKind::UInt32:
        case NumberKind::UInt64: return true;
        default: return false;
    }
}

std::int64_t Value::asInt64(std::int64_t def) const noexcept {
    if (kind_ == Kind::Number) {
        if (isFloat()) return clampToInt64(u_.d);
        return u_.i;  // unsigned values wrap as a C cast would
    }
    if (kind_ == Kind::String) {
        double d;
        std::int64_t i;
        bool integral;
        if (parseNumber(asString(), d, i, integral)) return integral ? i : clampToInt64(d);
    }
    return def;
}

std::uint64_t Value::asUInt64(std::uint64_t def) const noexcept {
    if (kind_ == Kind::Number) {
        if (isFloat()) return clampToUInt64(u_.d);
        return u_.u;
    }
    if (kind_ == Kind::String) {
        const std::string& s = asString();
        // large unsigned text does not fit strtoll
        char* end = nullptr;
        errno = 0;
        const char* b = s.c_str();
        while (*b == ' ' || *b == '\t') ++b;
        // strtoull would accept a minus sign and negate the result, so negative text is left to
        // parseNumber: "-1" is read as int64 and wraps to 2^64 - 1.
        if (*b != '-') {
            unsigned long long ull = std::strtoull(b, &end, 10);
            if (end != b && errno == 0) {
                while (*end == ' ' || *end == '\t') ++end;
                // "18446744073709551615" returns here although it overflows strtoll. "12.5" has
                // text left over and goes on to parseNumber, which leads to 12.
                if (*end == '\0') return ull;
            }
        }
        double d;
        std::int64_t i;
        bool integral;
        if (parseNumber(s, d, i, integral)) return integral ? static_cast<std::uint64_t>(i) : clampToUInt64(d);
    }
    return def;
}

double Value::asDouble(double def) const noexcept {
    if (kind_ == Kind::Number) {
        if (isFloat()) return u_.d;
        // The same 64 bits are read by signedness; through u_.i an unsigned value from 2^63 up
        // would come out negative.
        return isUnsigned() ? static_cast<double>(u_.u) : static_cast<double>(u_.i);
    }
    if (kind_ == Kind::String) {
        double d;
        std::int64_t i;
        bool integral;
        if (parseNumber(asString(), d, i, integral)) return d;
    }
    return def;
}

bool Value::asBool(bool def) const noexcept {
    // Testing u_.i is enough for unsigned numbers too, as only the value 0 has no bit set.
    if (kind_ == Kind::Number) return isFloat() ? u_.d != 0.0 : u_.i != 0;
    if (kind_ == Kind::String) {
        const std::string& s = asString();
        // Only these spellings count as words. "Yes" matches none, is no number either, and gives
        // def.
        if (s == "YES" || s == "yes" || s == "true" || s == "TRUE" || s == "True") return true;
        if (s == "NO" || s == "no" || s == "false" || s == "FALSE" || s == "False") return false;
        double d;
        std::int64_t i;
        bool integral;
        if (parseNumber(s, d, i, integral)) return d != 0.0;
    }
    return def;
}

const std::string& Value::asString() const noexcept {
    return kind_ == Kind::String ? *static_cast<const std::string*>(ref_.get()) : kEmptyString;
}

const Bytes& Value::asData() const noexcept {
    return kind_ == Kind::Data ? *static_cast<const Bytes*>(ref_.get()) : kEmptyBytes;
}

// The result shares ownership, so the bytes outlive this Value. It is not null even for another
// kind, which gets new empty data.
std::shared_ptr<const Bytes> Value::sharedData() const noexcept {
    if (kind_ != Kind::Data) return std::make_shared<const Bytes>();
    return std::static_pointer_cast<const Bytes>(ref_);
}

const Array& Value::asArray() const noexcept {
    return kind_ == Kind::Array ? *static_cast<const Array*>(ref_.get()) : kEmptyArray;
}

const Dict& Value::asDict() const noexcept {
    return kind_ == Kind::Dict ? *static_cast<const Dict*>(ref_.get()) : kEmptyDict;
}

// Kinds must match, so the number 1 and the string "1" differ, while number types may mix: an
// integer 1 equals 1.0.
bool Value::operator==(const Value& o) const noexcept {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Number:
            if (isFloat() || o.isFloat()) return asDouble() == o.asDouble();
            // With different signedness, equal bits can mean different numbers: unsigned 2^64 - 1
            // and signed -1 are both -1 in u_.i. If neither is negative there, the bits decide.
            if (isUnsigned() != o.isUnsigned() && (u_.i < 0 || o.u_.i < 0)) return false;
            return u_.i == o.u_.i;
        case Kind::String: return asString() == o.asString();
        case Kind::Data: return asData() == o.asData();
        case Kind::Date: return u_.d == o.u_.d;
        case Kind::Array: return asArray() == o.asArray();
        case Kind::Dict: return asDict() == o.asDict();
    }
    return false;
}

// A missing key and a stored null look the same to the caller.
const Value& Dict::get(std::string_view key) const noexcept {
    auto it = map_.find(key);
    return it == map_.end() ? kNull : it->second;
}

void Dict::remove(std::string_view key) {
    auto it = map_.find(key);
    if (it != map_.end()) map_.erase(it);
}

void Dict::merge(const Dict& other) {
    // On a key that both have, the value from other wins; the remaining keys stay as they are.
    for (const auto& [k, v] : other) map_[k] = v;
}

}  // namespace qvp
