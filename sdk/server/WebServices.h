// The calls of the data-processing service for a session: ping,
// processData, getFirmware and clearData. Each makes its own SOAP context
// and connection and blocks its caller for up to the network speed's
// time-out per step (name lookup, connect, each read and write). Connecting
// ends within twice that time-out from the call's start; a request still
// leaving ends once it moves less than 1 KiB a second over a time-out's
// span; the wait for the reply and its reading end within twice the
// time-out from the moment the request has left. Each returns an SDK error
// code:
//   0 success; 4 bad request or flags, missing out place; 5 session not
//   open; 7 no newer firmware; 8 out of memory; 13 subject incomplete;
//   17 a reply lacks a part; 23 no usable endpoint, TLS set-up or the call
//   failed (connection, time-out, HTTP status, fault, unreadable or empty
//   reply, a Content-Length that is no byte count within the reply's cap,
//   no status line, a chunked body without its last chunk);
//   24 the service answered with another non-zero result code.
// Interim replies (1xx but 101) before the final one are skipped. Over TLS
// the server name sent is the endpoint's host name, none for an address.
// Texts go out as UTF-8 (SoapText) and are read as UTF-8.
// Records passed in are read, never kept. Any thread; calls may overlap.
#ifndef QVSDK_WEBSERVICES_H
#define QVSDK_WEBSERVICES_H

#include "QVSession.h"
#include "QVRecords.h"

#include <cstdint>
#include <optional>

struct soap;

// The session a call works for, read once: its settings, none when it is
// not open (the calls then return 5), and its handle, on which the
// service's result code is stored.
struct WSSession {
    const QVSession* handle = nullptr;
    std::optional<QVSession::Settings> settings;
};
// A session its caller holds open.
[[nodiscard]] WSSession WS_Session(const QVSession& open);
// A handle that may name no open session.
[[nodiscard]] WSSession WS_Session(const QVSession* handle);

// Initialises soap (a context not yet initialised) for the session:
// namespaces, UTF-8 texts, time-outs (shortTimeout non-zero: ping and
// clearData) with the connecting limit counted from here, the runtime's
// connect, read, write, header and reply callbacks, proxy and, for https,
// verified TLS 1.2+. 23 without a usable http or https
// endpoint (none without settings) or when TLS cannot be set up. The caller
// ends the context (soap_destroy, soap_end, soap_done) in every case.
[[nodiscard]] int InitSoap(const WSSession& session, struct soap* soap, int shortTimeout);

[[nodiscard]] int WS_TestConnect(const WSSession& session, uint32_t dwFlags);

// How a failed call that got no final HTTP answer failed.
enum class WSNoAnswer {
    none,            // an answer came, or the call did not fail
    noConnection,    // no connection: name lookup, connect, proxy, TLS handshake, the connecting limit
    requestStalled,  // connected; the request moved below the floor while it left
    connectionLost,  // connected; the connection was closed or reset before an answer
    noReplyInTime,   // the request had left; no answer within the time-out or the reply's limit
    notHttp,         // connected; what came back was no HTTP reply
};
// The name of a kind in the log and in an error (QVKeys.h: kQVNoAnswerNoConnection, ...); "" for none.
[[nodiscard]] const char* WS_NoAnswerName(WSNoAnswer kind);

// On 0, *ppDataResults holds a new result record; otherwise untouched.
// httpStatus, when given, receives the final HTTP status of the service's
// answer, 0 when none came (no connection, a time-out before it); noAnswer,
// when given, how a call that got none failed (none otherwise). A final
// answer that arrives while the request is still leaving (a 413 before the
// service read it all) ends the sending and is read: its status is the
// call's; a success answered that early is refused.
[[nodiscard]] int WS_SendDataRequest(const WSSession& session, const tagQVDATAREQUEST* pDataRequest,
                                     tagQVDATARESULT** ppDataResults, int* httpStatus = nullptr,
                                     WSNoAnswer* noAnswer = nullptr);
// On 0, *ppFirmware holds a new firmware record; otherwise untouched.
[[nodiscard]] int WS_SendFirmwareRequest(const WSSession& session, const tagQVFIRMWAREREQUEST* pFirmwareRequest,
                                         tagQVFIRMWARE** ppFirmware);
[[nodiscard]] int WS_ClearDataRequest(const WSSession& session, uint32_t dwRequestId,
                                      const tagQVARMBANDCONFIG* pArmbandConfig,
                                      const tagQVSUBJECTCONFIG* pSubjectConfig);

// Gives up the session's calls that write nothing the member could lose
// (ping, processData, getFirmware): those that run end at once with 23 (their
// sockets shut from the calling thread; a name lookup under way still ends
// within its time-out), and those made later fail with 23 before any traffic.
// A clearData is never given up. Any thread.
void WS_GiveUpCalls(const QVSession* handle);
// The session is gone: a later one at its address starts anew.
void WS_ForgetSession(const QVSession* handle);

namespace qvsdk {
// Tests only: every time-out of later calls becomes seconds, their limits
// twice that (0 restores the network speed's table).
void setSoapTimeoutOverrideForTests(int seconds);
}  // namespace qvsdk

#endif
