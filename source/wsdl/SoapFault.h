// SOAP 1.1 and 1.2 Fault elements as body parts of a reply.
#ifndef MOVELYN_SOAPFAULT_H
#define MOVELYN_SOAPFAULT_H

#include "SoapSerializable.h"

#include <optional>
#include <string>

namespace movelyn {

class SOAPFault final : public SoapObject {
public:
    static constexpr const char* kClassName = "SOAPFault";
    const char* className() const override { return kClassName; }

    // Reads a Fault element; always gives a fault (all texts absent for a
    // Fault of neither SOAP envelope namespace).
    static std::shared_ptr<SOAPFault> deserializeNode(xmlNodePtr node);

    std::optional<std::string> faultcode;
    std::optional<std::string> faultstring;
    std::optional<std::string> faultactor;
    std::optional<std::string> detail;
    // faultstring without the server's exception class name and stack trace.
    std::optional<std::string> simpleFaultString;
};

// "System.Web.Services.Protocols.SoapException: " removed everywhere, then
// cut before the first "\n   at ".
std::string shortFaultText(const std::string& text);

}  // namespace movelyn

#endif
