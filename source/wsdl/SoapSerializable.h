// The one template by which every partner message and data contract writes
// itself to an element of a libxml2 tree and reads itself back, the
// registered-prefix table, and the text forms of the plain values.
//
// Writing: the element is named prefix ":" name (no namespace of its own; the
// envelope declares the prefixes); present fields follow in field order, each
// named with the writing class's default prefix. Reading never fails: it
// matches children by local name, the last occurrence of a field wins, and an
// xsi:type can only make a field absent (or pick the declared class itself).
//
// Field access is atomic per field. Values read copy everything out of the
// tree; no object keeps a reference into a parsed document.
#ifndef MOVELYN_SOAPSERIALIZABLE_H
#define MOVELYN_SOAPSERIALIZABLE_H

#include <qvplatform/Value.h>

#include <libxml/tree.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace movelyn {

// A point in time: seconds since 1970-01-01 UTC.
struct DateTime {
    double secondsSince1970 = 0;
    bool operator==(const DateTime&) const = default;
};

// Everything that can stand among a reply's body parts.
class SoapObject {
public:
    virtual ~SoapObject();
    virtual const char* className() const = 0;
};

class Serializable;

enum class FieldKind { String, Number, Boolean, DateTime, Enumeration, Contract, List };

struct FieldDesc {
    const char* elementName;
    FieldKind kind;
    const char* declaredType = nullptr;                                     // class name of a contract or list field
    std::int32_t (*fromText)(const std::optional<std::string>&) = nullptr;  // enumeration
    std::string (*toText)(std::int32_t) = nullptr;                          // enumeration
    bool integer = false;  // a number outside the 32-bit range reads as absent
};

// The field of an enumeration: FromText and ToText are its text functions.
template <auto FromText, auto ToText>
constexpr FieldDesc enumField(const char* elementName) {
    using E = decltype(FromText(std::nullopt));
    return {elementName, FieldKind::Enumeration, nullptr,
            [](const std::optional<std::string>& s) -> std::int32_t { return FromText(s); },
            [](std::int32_t v) { return ToText(static_cast<E>(v)); }};
}

// The place of the field named elementName in table; a name that is not in
// the table does not compile.
consteval std::size_t fieldIndex(std::span<const FieldDesc> table, std::string_view elementName) {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].elementName == elementName) return i;
    throw "no field of the table has this element name";
}

using FieldValue =
    std::variant<std::monostate, std::string, double, bool, DateTime, std::int32_t, std::shared_ptr<Serializable>>;

class Serializable : public SoapObject {
public:
    Serializable() = default;
    Serializable(const Serializable&) = delete;
    Serializable& operator=(const Serializable&) = delete;

    virtual const char* nsPrefix() const = 0;
    virtual std::span<const FieldDesc> fields() const = 0;

    // A new element in doc, linked to no parent; an absent or empty prefix
    // takes the default prefix.
    xmlNodePtr xmlNodeForDoc(xmlDocPtr doc, const std::string& elementName,
                             const std::string& elementNSPrefix = {}) const;
    virtual void addAttributesToNode(xmlNodePtr) const {}
    virtual void addElementsToNode(xmlNodePtr node) const;
    virtual void deserializeAttributesFromNode(xmlNodePtr) {}
    virtual void deserializeElementsFromNode(xmlNodePtr node);
    qvp::Dict attributes() const { return {}; }

    // A new object of T read from node.
    template <class T>
    static std::shared_ptr<T> deserializeNode(xmlNodePtr node) {
        auto object = std::make_shared<T>();
        object->deserializeAttributesFromNode(node);
        object->deserializeElementsFromNode(node);
        return object;
    }
    // A new empty object of the named message or contract class;
    // none for an unknown name.
    static std::shared_ptr<Serializable> createByClassName(const std::string& name);

protected:
    FieldValue get(std::size_t i) const;
    void set(std::size_t i, FieldValue v);
    std::optional<std::string> getString(std::size_t i) const;
    std::optional<double> getNumber(std::size_t i) const;
    std::optional<bool> getBool(std::size_t i) const;
    std::optional<DateTime> getDate(std::size_t i) const;
    std::int32_t getEnum(std::size_t i) const;
    std::shared_ptr<Serializable> getObject(std::size_t i) const;
    template <class E>
    E getEnum(std::size_t i) const {
        return static_cast<E>(getEnum(i));
    }
    template <class T>
    std::shared_ptr<T> getObject(std::size_t i) const {
        return std::static_pointer_cast<T>(getObject(i));
    }
    template <class T>
    void setOptional(std::size_t i, std::optional<T> v) {
        if (v)
            set(i, FieldValue(std::move(*v)));
        else
            set(i, FieldValue());
    }
    template <class E>
    void setEnum(std::size_t i, E v) {
        set(i, static_cast<std::int32_t>(v));
    }
    void setObject(std::size_t i, std::shared_ptr<Serializable> v) {
        set(i, v ? FieldValue(std::move(v)) : FieldValue());
    }

    mutable std::mutex mutex_;

private:
    std::vector<FieldValue> values_;
};

// A list class: one sequence of items instead of fields.
class SerializableList : public Serializable {
public:
    std::span<const FieldDesc> fields() const override { return {}; }
    virtual const FieldDesc& itemField() const = 0;  // item element name, kind, type
    void addElementsToNode(xmlNodePtr node) const override;
    void deserializeElementsFromNode(xmlNodePtr node) override;
    std::size_t count() const;

protected:
    std::vector<FieldValue> itemValues() const;
    template <class T>
    std::vector<std::shared_ptr<T>> objectItems() const {
        std::vector<std::shared_ptr<T>> out;
        for (const auto& v : itemValues())
            if (auto* o = std::get_if<std::shared_ptr<Serializable>>(&v))
                out.push_back(std::static_pointer_cast<T>(*o));
        return out;
    }
    void addItem(FieldValue v);

private:
    std::vector<FieldValue> items_;
};

// A string literal as a template argument.
template <std::size_t N>
struct FixedName {
    char text[N];
    consteval FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// A message or data contract named Name whose fields take the default
// prefix Prefix. Self lists its fields in field order in
// `static constexpr FieldDesc kFields[]` (none when it has no such member);
// its accessors find their field by element name with field().
template <class Self, FixedName Name, FixedName Prefix>
class Contract : public Serializable {
public:
    static constexpr const char* kClassName = Name.text;
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return Prefix.text; }
    std::span<const FieldDesc> fields() const override { return Self::kFields; }

protected:
    static constexpr std::span<const FieldDesc> kFields{};
    static consteval std::size_t field(std::string_view elementName) { return fieldIndex(Self::kFields, elementName); }
};

// A list class named Name; Self gives its items' element name, kind and type
// in `static constexpr FieldDesc kItem`.
template <class Self, FixedName Name, FixedName Prefix>
class ContractList : public SerializableList {
public:
    static constexpr const char* kClassName = Name.text;
    const char* className() const override { return kClassName; }
    const char* nsPrefix() const override { return Prefix.text; }
    const FieldDesc& itemField() const override { return Self::kItem; }
};

// The registered-prefix table (namespace URI to prefix), filled once.
void fillRegisteredPrefixes();
std::optional<std::string> registeredPrefixForNamespace(const std::string& uri);

// Namespace URIs.
inline constexpr const char* kSoap11EnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kSoap12EnvelopeNamespace = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* kXslNamespace = "http://www.w3.org/1999/XSL/Transform";
inline constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kXsNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* kSerializationNamespace = "http://schemas.microsoft.com/2003/10/Serialization/";
inline constexpr const char* kSerializationArraysNamespace =
    "http://schemas.microsoft.com/2003/10/Serialization/Arrays";
std::string partnerServiceNamespace();
std::string partnerImportsNamespace();
std::string dataContractNamespace();

// Text forms, always in the C locale and decimal.
// A number's decimal text; none for a non-finite value (never written).
std::optional<std::string> soapNumberText(double v);
// The longest decimal beginning after white space; 0 when there is none;
// none when it is out of the double range.
std::optional<double> soapReadNumber(const std::string& text);
// "yyyy-MM-ddTHH:mm:ssZ" in UTC, fractions dropped.
std::string soapDateText(DateTime t);
// ISO 8601: "Z", an offset, or none for local time; fractions count. None
// when the text is not a date and time.
std::optional<DateTime> soapReadDate(const std::string& text);
// The direct text and CDATA children of node; none when it has none.
std::optional<std::string> soapNodeText(xmlNodePtr node);

}  // namespace movelyn

#endif
