// The namespace table of the processing service, built once per process
// from the build settings.
#ifndef QVSDK_SOAPNAMESPACES_H
#define QVSDK_SOAPNAMESPACES_H

struct Namespace;

namespace qvsdk {

// SOAP-ENV, SOAP-ENC, xsi, xsd, ns3, ns2, ns4, then the end mark. Lives
// until the process ends.
const struct Namespace* processingNamespaces();

}  // namespace qvsdk

#endif
