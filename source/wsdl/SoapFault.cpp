/*
 * Turns a Fault element of a SOAP reply into a SOAPFault holding whatever texts were present. The
 * namespace of the element itself picks the SOAP 1.1 or 1.2 layout, and both layouts fill the same
 * fields, so a caller need not know the version. A fault string, when found, is also shortened for
 * display into simpleFaultString.
 */
#include "SoapFault.h"

#include <cstring>

namespace movelyn {

namespace {

bool inNamespace(xmlNodePtr n, const char* uri) {
    return n->ns && n->ns->href && std::strcmp(reinterpret_cast<const char*>(n->ns->href), uri) == 0;
}

xmlNodePtr childNamed(xmlNodePtr n, const char* local) {
    xmlNodePtr found = nullptr;
    for (xmlNodePtr c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && c->name && std::strcmp(reinterpret_cast<const char*>(c->name), local) == 0)
            found = c;  // the last occurrence decides, as for any field
    return found;
}

std::optional<std::string> stringField(xmlNodePtr n, const char* local) {
    xmlNodePtr c = childNamed(n, local);
    return c ? soapNodeText(c) : std::nullopt;
}

}  // namespace

std::string shortFaultText(const std::string& text) {
    static const std::string exceptionName = "System.Web.Services.Protocols.SoapException: ";
    std::string s = text;
    // Searching again from the erased position also catches a second name that directly follows
    // the first.
    for (auto p = s.find(exceptionName); p != std::string::npos; p = s.find(exceptionName, p))
        s.erase(p, exceptionName.size());
    auto at = s.find("\n   at ");
    if (at != std::string::npos) s.erase(at);
    return s;
}

std::shared_ptr<SOAPFault> SOAPFault::deserializeNode(xmlNodePtr node) {
    auto f = std::make_shared<SOAPFault>();
    if (inNamespace(node, kSoap11EnvelopeNamespace)) {
        f->faultcode = stringField(node, "faultcode");
        f->faultstring = stringField(node, "faultstring");
        f->faultactor = stringField(node, "faultactor");
        // Only text directly inside the element is kept; what its child elements hold is left out.
        f->detail = stringField(node, "detail");
    } else if (inNamespace(node, kSoap12EnvelopeNamespace)) {
        if (xmlNodePtr code = childNamed(node, "Code")) f->faultcode = stringField(code, "Value");
        if (xmlNodePtr reason = childNamed(node, "Reason")) {
            // In SOAP 1.2 the wording sits in Text elements below Reason, which stringField would
            // miss, so the text of all descendants is joined.
            xmlChar* all = xmlNodeGetContent(reason);
            if (all) {
                f->faultstring = std::string(reinterpret_cast<const char*>(all));
                xmlFree(all);
            }
        }
        f->faultactor = stringField(node, "Node");
        f->detail = stringField(node, "Detail");
    }
    if (f->faultstring) f->simpleFaultString = shortFaultText(*f->faultstring);
    return f;
}

}  // namespace movelyn
