/*
 * Supplies the prefix table for SOAP contexts, with the service's own URIs taken from the build
 * settings.
 */
#include "SoapNamespaces.h"

#include <qv_settings.h>
#include <stdsoap2.h>

// The runtime wants a default table under this name; every context gets the
// settings-built table instead.
SOAP_NMAC struct Namespace namespaces[] = {{nullptr, nullptr, nullptr, nullptr}};

namespace qvsdk {

const struct Namespace* processingNamespaces() {
    // Each row holds a prefix, the URI written in requests, and a pattern also accepted in
    // replies, where * stands for any text. The service's rows have no pattern, so their URIs must
    // match as they are.
    static const struct Namespace table[] = {
        {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
        {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
        {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
        {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
        {"ns3", QV_PROCESSING_NS3, nullptr, nullptr},
        {"ns2", QV_PROCESSING_NS2, nullptr, nullptr},
        {"ns4", QV_PROCESSING_NS4, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

}  // namespace qvsdk
