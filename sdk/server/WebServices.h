// The calls of the data-processing service for a session: ping,
// processData, getFirmware and clearData. Each makes its own SOAP context
// and connection, blocks its caller for up to the network speed's time-out
// per I/O step, and returns an SDK error code:
//   0 success; 4 bad request or flags, missing out place; 5 session not
//   open; 7 no newer firmware; 8 out of memory; 13 subject incomplete;
//   17 a reply lacks a part; 23 no usable endpoint, TLS set-up or the call
//   failed (connection, time-out, HTTP status, fault, unreadable or empty
//   reply); 24 the service answered with another non-zero result code.
// Records passed in are read, never kept. Any thread; calls may overlap.
#ifndef QVSDK_WEBSERVICES_H
#define QVSDK_WEBSERVICES_H

#include "QVTypes.h"

#include <cstdint>

struct soap;
class QVSession;

// Initialises soap (a context not yet initialised) for the session:
// namespaces, time-outs (shortTimeout non-zero: ping and clearData), proxy
// and, for https, verified TLS 1.2+. 23 without a usable http or https
// endpoint or when TLS cannot be set up. The caller ends the context
// (soap_destroy, soap_end, soap_done) in every case.
[[nodiscard]] int InitSoap(QVSession* session, struct soap* soap, int shortTimeout);

[[nodiscard]] int WS_TestConnect(QVSession* hInstance, uint32_t dwFlags);
// On 0, *ppDataResults holds a new result record; otherwise untouched.
[[nodiscard]] int WS_SendDataRequest(QVSession* hInstance, const tagQVDATAREQUEST* pDataRequest,
                                     tagQVDATARESULT** ppDataResults);
// On 0, *ppFirmware holds a new firmware record; otherwise untouched.
[[nodiscard]] int WS_SendFirmwareRequest(QVSession* hInstance, const tagQVFIRMWAREREQUEST* pFirmwareRequest,
                                         tagQVFIRMWARE** ppFirmware);
[[nodiscard]] int WS_ClearDataRequest(QVSession* hInstance, uint32_t dwRequestId,
                                      const tagQVARMBANDCONFIG* pArmbandConfig,
                                      const tagQVSUBJECTCONFIG* pSubjectConfig);

namespace qvsdk {
// Tests only: every time-out of later calls becomes seconds (0 restores
// the network speed's table).
void setSoapTimeoutOverrideForTests(int seconds);
}  // namespace qvsdk

#endif
