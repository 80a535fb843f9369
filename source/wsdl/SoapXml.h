// Safe parsing of reply documents: no network access, no entity substitution,
// no DTD loading, and a document with a DOCTYPE (which SOAP forbids) counts
// as one that does not parse, so no entity declaration is ever processed.
#ifndef MOVELYN_SOAPXML_H
#define MOVELYN_SOAPXML_H

#include <libxml/tree.h>

#include <memory>
#include <string_view>

namespace movelyn {

struct XmlDocFree {
    void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// The parsed document, or none when the bytes are empty, not well-formed,
// or carry a DOCTYPE.
XmlDoc parseXmlSafely(std::string_view bytes);

}  // namespace movelyn

#endif
