/*
 * Counts elements, nesting and attributes of XML text against limits, without building a tree or
 * judging whether the text is well formed. add runs a state machine over the bytes and keeps its
 * position in members, so a document may arrive in pieces cut at any point, even inside a tag. The
 * first limit passed is kept in exceeded_; from then on add returns false, and why puts the reason
 * into words.
 */
#include <qvplatform/XmlShape.h>

#include <type_traits>

namespace qvp {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// FNV-1a
constexpr std::uint64_t kHashStart = 1469598103934665603ull;
// Without the cast, a byte above 0x7F could be sign-extended where char is signed and change the
// upper bits as well.
std::uint64_t hashed(std::uint64_t hash, char c) { return (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull; }

bool begins(std::string_view text, std::string_view start) {
    return start.size() <= text.size() && text.substr(0, start.size()) == start;
}

}  // namespace

// The cap keeps names_ at most half full, as it has twice kMaxAttributeNames slots; the search in
// endAttributeName relies on that.
XmlShape::XmlShape(const XmlShapeLimits& limits) : limits_(limits) {
    if (limits_.attributeNames > kMaxAttributeNames) limits_.attributeNames = kMaxAttributeNames;
}

std::string XmlShape::why() const {
    switch (exceeded_) {
        case Limit::none: return {};
        case Limit::elements: return "more than " + std::to_string(limits_.elements) + " elements";
        case Limit::depth: return "elements nested more than " + std::to_string(limits_.depth) + " deep";
        case Limit::attributesPerTag:
            return "more than " + std::to_string(limits_.attributesPerTag) + " attributes in one start tag";
        case Limit::attributes: return "more than " + std::to_string(limits_.attributes) + " attributes";
        case Limit::attributeNames: return "more than " + std::to_string(limits_.attributeNames) + " attribute names";
    }
    return {};
}

void XmlShape::exceed(Limit limit) {
    // Later limits do not replace the first, so why names one cause even if a single tag passes
    // two limits.
    if (exceeded_ == Limit::none) exceeded_ = limit;
}

// depth_ goes up at the start of every tag, even one that turns out to be empty; add takes it back
// at "/>" or at the end tag.
void XmlShape::startElement() {
    if (++elements_ > limits_.elements) exceed(Limit::elements);
    if (++depth_ > limits_.depth) exceed(Limit::depth);
    tagAttributes_ = 0;
}

// Runs at the '=', when the name is complete. A repeated name counts towards both attribute totals
// but takes no new slot in names_.
void XmlShape::endAttributeName() {
    if (++tagAttributes_ > limits_.attributesPerTag) exceed(Limit::attributesPerTag);
    if (++attributes_ > limits_.attributes) exceed(Limit::attributes);
    // a new name takes a free slot; past the limit the table is never full
    const std::uint64_t h = nameHash_ ? nameHash_ : 1;
    constexpr std::size_t slots = 2 * kMaxAttributeNames;
    // Probes from h % slots onwards and wraps at the end. It stops at the same hash or at a free
    // slot, and at least half the slots stay free.
    for (std::size_t i = h % slots;; i = (i + 1) % slots) {
        if (names_[i] == h) break;
        if (names_[i] == 0) {
            if (nameCount_ == limits_.attributeNames) {
                exceed(Limit::attributeNames);
                break;
            }
            names_[i] = h;
            ++nameCount_;
            break;
        }
    }
    nameHash_ = 0;
}

bool XmlShape::add(std::string_view bytes) {
    for (const char c : bytes) {
        // Tested before each byte, so scanning stops right after the byte that passed a limit.
        if (exceeded_ != Limit::none) return false;
        switch (state_) {
            case State::text:
                if (c == '<') state_ = State::open;
                break;
            case State::open:
                if (c == '/') {
                    state_ = State::endTag;
                } else if (c == '?') {
                    state_ = State::instruction;
                } else if (c == '!') {
                    bangLength_ = 0;
                    state_ = State::bang;
                } else {
                    // anything else begins a start tag, as far as the cost
                    // of parsing it goes (the parser refuses a bad name)
                    startElement();
                    // c is already the first byte of the name: "<a" goes on in tagName, while "<>"
                    // counts as an element and ends at once.
                    state_ = isSpace(c) ? State::inTag : c == '>' ? State::text : State::tagName;
                }
                break;
            case State::bang: {
                // Collects only while the bytes can still become "--" or "[CDATA[", so at most
                // seven are stored. In "<!DOCTYPE" the D fits neither and leads straight to
                // declaration.
                bang_[bangLength_++] = c;
                const std::string_view bang(bang_, bangLength_);
                if (bang == "--") {
                    state_ = State::comment;
                } else if (bang == "[CDATA[") {
                    state_ = State::cdata;
                } else if (!begins("--", bang) && !begins("[CDATA[", bang)) {
                    state_ = c == '>' ? State::text : State::declaration;
                }
                break;
            }
            case State::comment:
                // last_ holds the two bytes before c, also across calls, so a "-->" split between
                // two pieces is still found.
                if (c == '>' && last_[0] == '-' && last_[1] == '-') state_ = State::text;
                break;
            case State::cdata:
                if (c == '>' && last_[0] == ']' && last_[1] == ']') state_ = State::text;
                break;
            case State::declaration:
            case State::endTag:
                if (c == '>') {
                    // Surplus end tags leave depth_ at 0, so they earn no extra depth for later
                    // elements.
                    if (state_ == State::endTag && depth_ > 0) --depth_;
                    state_ = State::text;
                }
                break;
            case State::instruction:
                if (c == '>' && last_[1] == '?') state_ = State::text;
                break;
            case State::tagName:
                if (isSpace(c))
                    state_ = State::inTag;
                else if (c == '/')
                    state_ = State::emptyEnd;
                else if (c == '>')
                    state_ = State::text;
                break;
            case State::inTag:
                if (c == '>') {
                    state_ = State::text;
                } else if (c == '/') {
                    state_ = State::emptyEnd;
                } else if (c == '=') {
                    // a value without a name: counted as an attribute
                    endAttributeName();
                    state_ = State::beforeValue;
                } else if (!isSpace(c)) {
                    nameHash_ = hashed(kHashStart, c);
                    state_ = State::attrName;
                }
                break;
            case State::attrName:
                if (c == '=') {
                    endAttributeName();
                    state_ = State::beforeValue;
                } else if (isSpace(c)) {
                    state_ = State::afterName;
                } else if (c == '>' || c == '/') {
                    // a name without a value: no attribute the parser takes
                    nameHash_ = 0;
                    state_ = c == '>' ? State::text : State::emptyEnd;
                } else {
                    nameHash_ = hashed(nameHash_, c);
                }
                break;
            case State::afterName:
                if (c == '=') {
                    endAttributeName();
                    state_ = State::beforeValue;
                } else if (c == '>') {
                    nameHash_ = 0;
                    state_ = State::text;
                } else if (!isSpace(c)) {
                    // The name before the blank had no value, so its hash is overwritten without
                    // being counted.
                    nameHash_ = hashed(kHashStart, c);
                    state_ = State::attrName;
                }
                break;
            case State::beforeValue:
                if (c == '"' || c == '\'') {
                    // Only the same quote ends the value; in a="x>y'z" the '>' and the single
                    // quote are plain text.
                    quote_ = c;
                    state_ = State::value;
                } else if (c == '>') {
                    state_ = State::text;
                } else if (!isSpace(c)) {
                    // an unquoted value: the parser refuses it
                    state_ = State::inTag;
                }
                break;
            case State::value:
                if (c == quote_) state_ = State::inTag;
                break;
            case State::emptyEnd:
                if (c == '>') {
                    // Undoes the step made at the start of the tag, so a row of "<a/>" siblings
                    // does not add up to depth.
                    if (depth_ > 0) --depth_;
                    state_ = State::text;
                } else if (!isSpace(c)) {
                    // A slash without '>' after it does not close the element: in "<a/b>" depth_
                    // stays raised.
                    state_ = State::inTag;
                }
                break;
        }
        // Moved on only after the switch, as the end tests above need the bytes before c and not c
        // itself.
        last_[0] = last_[1];
        last_[1] = c;
    }
    return exceeded_ == Limit::none;
}

}  // namespace qvp
// Stops the build if a member that owns memory, such as a std::string, is added to XmlShape.
static_assert(std::is_trivially_destructible_v<qvp::XmlShape>);
