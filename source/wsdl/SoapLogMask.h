// Masks for logged partner traffic: no password, security token, cookie or
// uploaded minute data ever reaches the system log.
#ifndef MOVELYN_SOAPLOGMASK_H
#define MOVELYN_SOAPLOGMASK_H

#include <qvplatform/HTTPCookie.h>

#include <string>

namespace movelyn {

// The fixed mask, whatever the length of what it hides.
inline constexpr const char* kLogMask = "********";

// Whether the text of an element of this local name is masked.
bool isMaskedElement(const std::string& localName);
// A request envelope with the masked elements' text replaced, on the parsed
// tree (falls back to the textual mask when the text does not parse).
std::string maskEnvelopeTree(const std::string& envelope);
// A reply, masked textually: also replies that do not parse, CDATA included.
std::string maskXmlText(const std::string& text);
// Header fields as "Name: value" lines, names and values escaped as
// qvp::loggable does; Cookie, Set-Cookie and Authorization values masked.
std::string maskedHeaderText(const qvp::HeaderFields& fields);

}  // namespace movelyn

#endif
