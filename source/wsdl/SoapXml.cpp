/*
 * Turns reply bytes into a libxml2 tree that the caller owns, with the SAX hooks set so that a
 * DOCTYPE ends the parse and libxml2 prints nothing.
 */
#include "SoapXml.h"

#include <libxml/parser.h>

#include <climits>

namespace movelyn {

namespace {

struct CtxtFree {
    void operator()(xmlParserCtxtPtr c) const { xmlFreeParserCtxt(c); }
};

void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    ctxt->_private = ctxt;  // marks the refusal
    xmlStopParser(ctxt);
}

void quiet(void*, const char*, ...) {}

}  // namespace

XmlDoc parseXmlSafely(std::string_view bytes) {
    // xmlCtxtReadMemory takes the length as an int, so a larger size would not survive the cast
    // below.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) return nullptr;
    ctxt->sax->internalSubset = &refuseDoctype;
    ctxt->sax->externalSubset = nullptr;
    ctxt->sax->error = &quiet;
    ctxt->sax->warning = &quiet;
    ctxt->vctxt.error = &quiet;
    ctxt->vctxt.warning = &quiet;
    ctxt->_private = nullptr;
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    XmlDoc doc(xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
    // The mark in _private is tested as well, because stopping the parser at a DOCTYPE need not
    // clear wellFormed.
    if (!doc || ctxt->_private || !ctxt->wellFormed || doc->intSubset || !xmlDocGetRootElement(doc.get()))
        return nullptr;
    return doc;
}

}  // namespace movelyn
