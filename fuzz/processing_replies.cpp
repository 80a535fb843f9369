// The data-processing client's replies: the HTTP reply bytes (status line,
// headers, chunked or gzip bodies, SOAP faults) come in through the SOAP
// runtime's I/O callbacks into a context set up as the client sets up its
// own, then the reply message is converted to its record.
#include "FuzzInput.h"

#include <CServerTime.h>
#include <DeviceUtils.h>
#include <SoapConversions.h>
#include <WebServices.h>

#include <soapH.h>

#include <cstdlib>
#include <cstring>

namespace {

struct Peer {
    const std::uint8_t* data = nullptr;
    std::size_t left = 0;
    std::size_t chunk = 0;  // largest read, 0: no limit
};
Peer peer;

SOAP_SOCKET openPeer(struct soap*, const char*, const char*, int) { return 7; }
int closePeer(struct soap*) { return SOAP_OK; }
int closeSocket(struct soap*, SOAP_SOCKET) { return SOAP_OK; }
int shutdownSocket(struct soap*, SOAP_SOCKET, int) { return SOAP_OK; }
int sendAll(struct soap*, const char*, std::size_t) { return SOAP_OK; }
int pollPeer(struct soap*) { return SOAP_OK; }
std::size_t receive(struct soap*, char* buffer, std::size_t room) {
    std::size_t n = std::min(room, peer.left);
    if (peer.chunk != 0) n = std::min(n, peer.chunk);
    std::memcpy(buffer, peer.data, n);
    peer.data += n;
    peer.left -= n;
    return n;
}

// results come from the records' allocators, which keep their blocks known
void freeResults(tagQVDATARESULT* r) { (void)DeviceUtils::freeDataResultsStruct(r); }

void freeFirmware(tagQVFIRMWARE* f) {
    std::free(f->pImage);
    std::free(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1u << 20) return -1;
    fz::Input in(data, size);
    const std::uint8_t how = in.byte();
    peer = Peer{in.data(), in.left(), static_cast<std::size_t>(how >> 3) * 7};

    struct soap soap;
    // the client's own set-up (namespaces, limits, time-outs); with no
    // session it stops short of an endpoint, which the call names below
    (void)InitSoap(WSSession{}, &soap, (how & 4) != 0);
    soap.fopen = openPeer;
    soap.fclose = closePeer;
    soap.fclosesocket = closeSocket;
    soap.fshutdownsocket = shutdownSocket;
    soap.fsend = sendAll;
    soap.frecv = receive;
    soap.fpoll = pollPeer;
    const char* endpoint = "http://127.0.0.1:8080/services/APIService";

    switch (how & 3) {
        case 0: {
            _ns2__PingResponse reply;
            if (soap_call___ns3__ping(&soap, endpoint, nullptr, &reply) == SOAP_OK)
                CServerTime::Instance()->SetServerTime(reply.responseTime, 0);
            break;
        }
        case 1: {
            CSoapDataRequest request;
            CommonRequestToSoap("0123456789ABCDEF0123456789ABCDEF", &request);
            _ns2__DataResponse reply;
            if (soap_call___ns3__processData(&soap, endpoint, nullptr, &request, &reply) == SOAP_OK) {
                tagQVDATARESULT* out = nullptr;
                if (SoapToDataResults(&reply, &out) == 0) {
                    if (!out) fz::fail("a converted result is missing");
                    freeResults(out);
                }
            }
            break;
        }
        case 2: {
            _ns2__FirmwareRequest request;
            CommonRequestToSoap("0123456789ABCDEF0123456789ABCDEF", &request);
            _ns2__FirmwareResponse reply;
            if (soap_call___ns3__getFirmware(&soap, endpoint, nullptr, &request, &reply) == SOAP_OK) {
                tagQVFIRMWARE* out = nullptr;
                if (SoapToFirmware(&reply, &out) == 0) {
                    if (!out) fz::fail("a converted firmware record is missing");
                    freeFirmware(out);
                }
            }
            break;
        }
        default: {
            CSoapClearRequest request;
            CommonRequestToSoap("0123456789ABCDEF0123456789ABCDEF", &request);
            _ns2__ClearResponse reply;
            (void)soap_call___ns3__clearData(&soap, endpoint, nullptr, &request, &reply);
            break;
        }
    }
    soap_destroy(&soap);
    soap_end(&soap);
    soap_done(&soap);
    return 0;
}
