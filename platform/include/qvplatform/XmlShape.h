// The shape of an XML document as its bytes arrive, counted before any
// parser sees them: elements, nesting, attributes in each start tag and in
// all, and distinct attribute names. A parser's cost can grow with the
// square of some of these (each attribute checked against those before it),
// so a reply whose shape exceeds its limits is refused unparsed.
#ifndef QVPLATFORM_XMLSHAPE_H
#define QVPLATFORM_XMLSHAPE_H

#include <qvplatform/Export.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvp {

struct XmlShapeLimits {
    std::size_t elements;
    std::size_t depth;
    std::size_t attributesPerTag;
    std::size_t attributes;
    // distinct names (as written, prefix included) over the whole document;
    // at most XmlShape::kMaxAttributeNames
    std::size_t attributeNames;
};

// Trivially destructible and allocation-free, so that it can live in memory
// that is freed without a destructor (a SOAP context's).
class QVP_API XmlShape {
public:
    static constexpr std::size_t kMaxAttributeNames = 256;

    explicit XmlShape(const XmlShapeLimits& limits);

    // Takes the next bytes of the document; false once a limit is exceeded
    // (then and afterwards: the bytes are not looked at any more).
    bool add(std::string_view bytes);
    bool exceeded() const { return exceeded_ != Limit::none; }
    // What was exceeded, as a log text ("more than 64 attributes in one
    // start tag"); empty while nothing is.
    std::string why() const;

    std::size_t elements() const { return elements_; }
    std::size_t attributes() const { return attributes_; }

private:
    enum class State : std::uint8_t {
        text,
        open,         // after "<"
        bang,         // after "<!", telling a comment or CDATA from a declaration
        comment,      // to "-->"
        cdata,        // to "]]>"
        declaration,  // to ">"
        instruction,  // to "?>"
        endTag,       // to ">"
        tagName,
        inTag,  // between attributes
        attrName,
        afterName,  // a name ended, "=" awaited
        beforeValue,
        value,     // in quotes
        emptyEnd,  // after "/" in a start tag
    };
    enum class Limit : std::uint8_t { none, elements, depth, attributesPerTag, attributes, attributeNames };
    void exceed(Limit limit);
    void startElement();
    void endAttributeName();

    XmlShapeLimits limits_;
    State state_ = State::text;
    char bang_[8] = {};  // what follows "<!", up to "[CDATA["
    std::uint8_t bangLength_ = 0;
    char quote_ = 0;
    char last_[2] = {0, 0};  // the two bytes before, for the ends of comments, CDATA and instructions
    std::size_t elements_ = 0;
    std::size_t depth_ = 0;
    std::size_t tagAttributes_ = 0;
    std::size_t attributes_ = 0;
    std::uint64_t nameHash_ = 0;  // of the attribute name being read
    // the names seen, by their hashes (0 for a free slot), twice as many
    // slots as names
    std::uint64_t names_[2 * kMaxAttributeNames] = {};
    std::size_t nameCount_ = 0;
    Limit exceeded_ = Limit::none;
};

}  // namespace qvp

#endif
