/*
 * Converts between objects described by field tables and the XML elements of SOAP messages.
 * Writing starts at xmlNodeForDoc, which builds an element and passes each present field to
 * writeValue; nested objects come back through xmlNodeForDoc. Reading goes the other way: child
 * elements are matched to fields by local name, and readValue makes a typed value or recurses into
 * a new object. The text helpers for numbers and dates report unusable input as absent instead of
 * throwing. Field values and list items are guarded by a mutex per object, while the namespace
 * prefixes live in one table filled once.
 */
#include "SoapSerializable.h"

#include <qv_settings.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

namespace movelyn {

SoapObject::~SoapObject() = default;

std::string partnerServiceNamespace() { return QV_PARTNER_SERVICE_NAMESPACE; }
std::string partnerImportsNamespace() { return partnerServiceNamespace() + "/Imports"; }
std::string dataContractNamespace() { return QV_PARTNER_DATACONTRACT_NAMESPACE; }

namespace {

// Lookups read this table without a lock, which holds only because its entries are written inside
// the call_once of fillRegisteredPrefixes. Adding entries at another time would need locking.
std::map<std::string, std::string>& prefixTable() {
    static std::map<std::string, std::string> table;
    return table;
}

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

std::string localName(xmlNodePtr n) { return n->name ? C(n->name) : ""; }

// The class that an xsi:type names: "" when the child has none, "!" when
// it names nothing usable.
std::string typeNameOf(xmlNodePtr child) {
    xmlChar* attr = xmlGetNsProp(child, X("type"), X(kXsiNamespace));
    if (!attr) return "";
    std::string value = C(attr);
    xmlFree(attr);
    auto colon = value.find(':');
    if (colon == std::string::npos) return value.empty() ? "!" : value;
    std::string prefix = value.substr(0, colon);
    xmlNsPtr ns = xmlSearchNs(child->doc, child, prefix.empty() ? nullptr : X(prefix.c_str()));
    if (!ns || !ns->href) return "!";
    // The sender's own prefix is swapped for the registered one, so "b:Route" with b bound to the
    // data contract namespace gives "tns1_Route", whatever prefix the sender chose.
    auto registered = registeredPrefixForNamespace(C(ns->href));
    if (!registered) return "!";
    return *registered + "_" + value.substr(colon + 1);
}

std::string childName(const std::string& prefix, const char* element) { return prefix + ":" + element; }

void writeValue(xmlNodePtr parent, const std::string& prefix, const FieldDesc& f, const FieldValue& v) {
    xmlDocPtr doc = parent->doc;
    std::string name = childName(prefix, f.elementName);
    auto text = [&](const std::string& t) {
        // xmlNewTextChild escapes markup characters in the content, which xmlNewChild would not do
        // for "&". The prefix is only part of the literal name here, so it must be declared on
        // this node or an ancestor for the output to resolve. Empty text gives an empty element.
        xmlNewTextChild(parent, nullptr, X(name.c_str()), t.empty() ? nullptr : X(t.c_str()));
    };
    switch (f.kind) {
        case FieldKind::String:
            if (auto* s = std::get_if<std::string>(&v)) text(*s);
            break;
        case FieldKind::Number:
            // NaN and infinities have no text from soapNumberText, so the element is left out
            // entirely.
            if (auto* d = std::get_if<double>(&v))
                if (auto t = soapNumberText(*d)) text(*t);
            break;
        case FieldKind::Boolean:
            if (auto* b = std::get_if<bool>(&v)) text(*b ? "true" : "false");
            break;
        case FieldKind::DateTime:
            if (auto* t = std::get_if<DateTime>(&v)) text(soapDateText(*t));
            break;
        case FieldKind::Enumeration:  // written by addElementsToNode
            break;
        case FieldKind::Contract:
        case FieldKind::List:
            // The nested element takes the parent's prefix, not that of its own class. xmlAddChild
            // hands the new node to the parent's tree, which frees it from then on.
            if (auto* o = std::get_if<std::shared_ptr<Serializable>>(&v))
                if (*o) xmlAddChild(parent, (*o)->xmlNodeForDoc(doc, f.elementName, prefix));
            break;
    }
}

// Reads a child by the field's kind; monostate for absent.
FieldValue readValue(xmlNodePtr child, const FieldDesc& f) {
    // Enumerations return before the xsi:type check, so a type attribute on them has no effect.
    // The result 0 counts as unset: addElementsToNode does not write it.
    if (f.kind == FieldKind::Enumeration) return f.fromText ? f.fromText(soapNodeText(child)) : 0;
    std::string type = typeNameOf(child);
    switch (f.kind) {
        case FieldKind::String:
        case FieldKind::Number:
        case FieldKind::Boolean:
        case FieldKind::DateTime: {
            if (!type.empty()) return {};  // no class bears a schema type's name
            auto t = soapNodeText(child);
            if (f.kind == FieldKind::String) return t ? FieldValue(*t) : FieldValue();
            if (f.kind == FieldKind::Number) {
                // An element without text reads as the number 0, whereas an empty string, boolean
                // or date element reads as absent.
                if (!t) return 0.0;
                auto d = soapReadNumber(*t);
                // Integer fields must fit a signed 32-bit value: 2147483647 passes and 2147483648
                // becomes absent. Only the range is checked, so 2.5 is kept as it is.
                if (d && f.integer && !(*d >= -2147483648.0 && *d <= 2147483647.0)) return {};
                return d ? FieldValue(*d) : FieldValue();
            }
            if (!t) return {};
            if (f.kind == FieldKind::Boolean) {
                if (*t == "true") return true;
                if (*t == "false") return false;
                return {};
            }
            auto d = soapReadDate(*t);
            return d ? FieldValue(*d) : FieldValue();
        }
        default: {
            // A stated type must be exactly the declared one; a reply cannot select another class,
            // not even a derived one. Without xsi:type the declared class is used.
            if (!type.empty() && type != f.declaredType) return {};
            auto object = Serializable::createByClassName(f.declaredType);
            if (!object) return {};
            object->deserializeAttributesFromNode(child);
            object->deserializeElementsFromNode(child);
            return object;
        }
    }
}

}  // namespace

// call_once makes concurrent first callers wait until the table is complete. The prefixes also
// become part of the class names built by typeNameOf, and addElementsToNode spells out "tns1"
// itself, so a prefix changed here must be changed there too.
void fillRegisteredPrefixes() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& t = prefixTable();
        t[kXsNamespace] = "xs";
        t[partnerServiceNamespace()] = "MovelynService";
        t[partnerImportsNamespace()] = "ns1";
        t[dataContractNamespace()] = "tns1";
        t[kSerializationNamespace] = "tns2";
        t[kSerializationArraysNamespace] = "tns3";
    });
}

std::optional<std::string> registeredPrefixForNamespace(const std::string& uri) {
    fillRegisteredPrefixes();
    auto& t = prefixTable();
    auto it = t.find(uri);
    if (it == t.end()) return std::nullopt;
    return it->second;
}

// Joins the direct text and CDATA children, so "x<b>y</b>z" gives "xz". The result stays nullopt
// when there is no such child, which lets callers tell a missing text from a present one.
std::optional<std::string> soapNodeText(xmlNodePtr node) {
    std::optional<std::string> out;
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
            if (!out) out.emplace();
            out->append(C(c->content));
        }
    }
    return out;
}

std::optional<std::string> soapNumberText(double v) {
    if (!std::isfinite(v)) return std::nullopt;
    // Negative zero compares equal to 0 too, so it is written without a sign.
    if (v == 0) return std::string("0");
    char buf[400];
    // Fixed format never uses an exponent and gives the shortest digits that read back as the same
    // double. Even the largest doubles (309 digits) and the smallest (some 325 characters) fit the
    // buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return std::nullopt;
    return std::string(buf, r.ptr);
}

// Reads the longest numeric start of the text and ignores the rest: "12abc" gives 12, and text
// without leading digits, such as "abc", gives 0 rather than absent. Only values too large for a
// double give nullopt.
std::optional<double> soapReadNumber(const std::string& text) {
    std::size_t i = 0, n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == '\f' ||
                     text[i] == '\v'))
        ++i;
    std::size_t start = i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::size_t digitsStart = i;
    std::size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < n && text[i] == '.') {
        std::size_t j = i + 1, frac = 0;
        while (j < n && text[j] >= '0' && text[j] <= '9') ++j, ++frac;
        // The point counts only with a digit on at least one side, so "5." and ".5" are numbers
        // while a lone "." falls through to 0.
        if (digits + frac > 0) {
            i = j;
            digits += frac;
        }
    }
    if (digits == 0) return 0.0;
    std::size_t end = i;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        std::size_t expDigits = 0;
        while (j < n && text[j] >= '0' && text[j] <= '9') ++j, ++expDigits;
        // An exponent without digits is not part of the number: "1.5e+" ends before the "e" and
        // gives 1.5.
        if (expDigits) end = j;
    }
    (void)start;
    double v = 0;
    // from_chars ignores the locale but rejects a leading "+", so the sign was read by hand and is
    // applied at the end.
    auto r = std::from_chars(text.data() + digitsStart, text.data() + end, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // underflow reads as zero, overflow as absent
        std::string exp = text.substr(digitsStart, end - digitsStart);
        // from_chars reports both cases with the same error code, so the exponent's sign tells
        // them apart: "1e-400" gives 0, "1e400" gives nullopt.
        auto e = exp.find_first_of("eE");
        if (e != std::string::npos && exp.find('-', e) != std::string::npos) return negative ? -0.0 : 0.0;
        return std::nullopt;
    }
    if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    return negative ? -v : v;
}

std::string soapDateText(DateTime t) {
    // Rounding down, not toward zero, keeps times before 1970 in the right second: -0.5 becomes
    // -1, written as 1969-12-31T23:59:59Z.
    double s = std::floor(t.secondsSince1970);
    // Must precede the limits below: an infinite time becomes 1970-01-01T00:00:00Z, not the
    // nearest limit. The limits then keep the year within four digits and the cast to time_t in
    // range.
    if (!std::isfinite(s)) s = 0;
    if (s > 253402300799.0) s = 253402300799.0;  // 9999-12-31T23:59:59Z
    if (s < -62135596800.0) s = -62135596800.0;  // 0001-01-01T00:00:00Z
    std::time_t tt = static_cast<std::time_t>(s);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::optional<DateTime> soapReadDate(const std::string& text) {
    std::size_t b = 0, e = text.size();
    while (b < e && std::strchr(" \t\r\n", text[b])) ++b;
    while (e > b && std::strchr(" \t\r\n", text[e - 1])) --e;
    std::string s = text.substr(b, e - b);
    std::size_t i = 0;
    // Reads exactly width digits and moves i only on success; lit does the same for one character.
    // Together they walk the text from left to right, so the order of the calls is the date
    // format.
    auto num = [&](int width, int& out) {
        if (i + width > s.size()) return false;
        out = 0;
        for (int k = 0; k < width; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += width;
        return true;
    };
    auto lit = [&](char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    int Y, M, D, h, m, sec;
    if (!num(4, Y) || !lit('-') || !num(2, M) || !lit('-') || !num(2, D)) return std::nullopt;
    // The time part is required, so a date alone is absent.
    if (!lit('T') || !num(2, h) || !lit(':') || !num(2, m) || !lit(':') || !num(2, sec)) return std::nullopt;
    // Hour 24 and second 60 are let through; mktime and timegm carry them over, so 24:00:00
    // becomes midnight of the next day.
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 24 || m > 59 || sec > 60) return std::nullopt;
    double fraction = 0;
    if (lit('.')) {
        std::size_t start = i;
        double scale = 0.1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Each digit weighs a tenth of the one before: ".25" adds 0.2 and then 0.05. A point
            // without digits is rejected below.
            fraction += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = Y - 1900;
    tm.tm_mon = M - 1;
    tm.tm_mday = D;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    double seconds;
    if (i == s.size()) {
        // Without a zone the time is taken as local to this machine, and -1 lets mktime work out
        // whether daylight saving applies.
        tm.tm_isdst = -1;
        std::time_t local = std::mktime(&tm);
        if (local == static_cast<std::time_t>(-1) && !(Y == 1969 && M == 12 && D == 31)) return std::nullopt;
        seconds = static_cast<double>(local);
    } else if (lit('Z')) {
        seconds = static_cast<double>(timegm(&tm));
    } else {
        char sign = s[i];
        if (sign != '+' && sign != '-') return std::nullopt;
        ++i;
        int oh = 0, om = 0;
        if (!num(2, oh)) return std::nullopt;
        // Accepts "+02:00", "+0200" and "+02"; missing minutes count as 0.
        if (lit(':')) {
            if (!num(2, om)) return std::nullopt;
        } else if (i < s.size()) {
            if (!num(2, om)) return std::nullopt;
        }
        if (oh > 14 || om > 59) return std::nullopt;
        // The offset is how far the written time runs ahead of UTC, so it is subtracted:
        // 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
        int offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
        seconds = static_cast<double>(timegm(&tm)) - offset;
    }
    // Anything left after the zone makes the whole text invalid.
    if (i != s.size()) return std::nullopt;
    return DateTime{seconds + fraction};
}

// --- Serializable ---

FieldValue Serializable::get(std::size_t i) const {
    // Returns a copy made under the lock, so the caller can use it while another thread sets the
    // field. An index never set yet reads as absent.
    std::lock_guard<std::mutex> lock(mutex_);
    return i < values_.size() ? values_[i] : FieldValue();
}

void Serializable::set(std::size_t i, FieldValue v) {
    // Declared outside the locked block so that it is destroyed after the mutex is released:
    // dropping the last reference to a nested object may tear down a whole tree of them.
    FieldValue old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (values_.size() <= i) values_.resize(i + 1);
        old = std::exchange(values_[i], std::move(v));
    }
    // the old value goes outside the lock
}

// As in the getters below, a value of another type counts as absent; nothing is converted.
std::optional<std::string> Serializable::getString(std::size_t i) const {
    auto v = get(i);
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
}
std::optional<double> Serializable::getNumber(std::size_t i) const {
    auto v = get(i);
    if (auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
}
std::optional<bool> Serializable::getBool(std::size_t i) const {
    auto v = get(i);
    if (auto* b = std::get_if<bool>(&v)) return *b;
    return std::nullopt;
}
std::optional<DateTime> Serializable::getDate(std::size_t i) const {
    auto v = get(i);
    if (auto* d = std::get_if<DateTime>(&v)) return *d;
    return std::nullopt;
}
// Gives 0 both for an unset field and for one of another type.
std::int32_t Serializable::getEnum(std::size_t i) const {
    auto v = get(i);
    if (auto* e = std::get_if<std::int32_t>(&v)) return *e;
    return 0;
}
std::shared_ptr<Serializable> Serializable::getObject(std::size_t i) const {
    auto v = get(i);
    if (auto* o = std::get_if<std::shared_ptr<Serializable>>(&v)) return *o;
    return nullptr;
}

// The returned node is not yet linked into the document, so the caller must attach or free it. An
// empty elementNSPrefix falls back to the prefix of the class.
xmlNodePtr Serializable::xmlNodeForDoc(xmlDocPtr doc, const std::string& elementName,
                                       const std::string& elementNSPrefix) const {
    std::string prefix = elementNSPrefix.empty() ? nsPrefix() : elementNSPrefix;
    std::string name = prefix + ":" + elementName;
    xmlNodePtr node = xmlNewDocNode(doc, nullptr, X(name.c_str()), nullptr);
    addAttributesToNode(node);
    addElementsToNode(node);
    return node;
}

void Serializable::addElementsToNode(xmlNodePtr node) const {
    auto fs = fields();
    for (std::size_t i = 0; i < fs.size(); ++i) {
        const FieldDesc& f = fs[i];
        // The lock is taken per field, so an object changed during writing may give a mix of old
        // and new values.
        FieldValue v = get(i);
        if (std::holds_alternative<std::monostate>(v)) continue;
        if (f.kind == FieldKind::Enumeration) {
            // std::get throws when the field holds another type, so enumeration fields must be set
            // as std::int32_t.
            std::int32_t e = std::get<std::int32_t>(v);
            if (e == 0) continue;
            std::string t = f.toText ? f.toText(e) : std::string();
            // Enumeration elements are written under the data contract prefix, whatever nsPrefix
            // says.
            xmlNewTextChild(node, nullptr, X(childName("tns1", f.elementName).c_str()),
                            t.empty() ? nullptr : X(t.c_str()));
            continue;
        }
        writeValue(node, nsPrefix(), f, v);
    }
}

void Serializable::deserializeElementsFromNode(xmlNodePtr node) {
    auto fs = fields();
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        std::string name = localName(c);
        for (std::size_t i = 0; i < fs.size(); ++i) {
            // Namespaces are not compared, and unknown elements are skipped. When an element
            // repeats, the last one wins, even if it reads as absent and so clears the earlier
            // value. Fields without an element keep what they had.
            if (name != fs[i].elementName) continue;
            set(i, readValue(c, fs[i]));
            break;
        }
    }
}

// --- SerializableList ---

std::size_t SerializableList::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

// Hands out a copy, so addElementsToNode can write nested objects without holding the list's lock.
std::vector<FieldValue> SerializableList::itemValues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

void SerializableList::addItem(FieldValue v) {
    // Absent values and null objects are dropped, so a list read from XML can be shorter than its
    // number of elements.
    if (std::holds_alternative<std::monostate>(v)) return;
    if (auto* o = std::get_if<std::shared_ptr<Serializable>>(&v); o && !*o) return;
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(v));
}

void SerializableList::addElementsToNode(xmlNodePtr node) const {
    const FieldDesc& f = itemField();
    for (const auto& v : itemValues()) writeValue(node, nsPrefix(), f, v);
}

void SerializableList::deserializeElementsFromNode(xmlNodePtr node) {
    const FieldDesc& f = itemField();
    for (xmlNodePtr c = node->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE || localName(c) != f.elementName) continue;
        // Items are appended to those already present; reading a second node into the same list
        // does not clear it first.
        addItem(readValue(c, f));
    }
}

}  // namespace movelyn
