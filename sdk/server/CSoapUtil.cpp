/*
 * Turns gSOAP status codes into names and writes a failed call to the error log. LogError builds
 * its first line from its arguments and GetErrorString alone, so that line appears even when the
 * context is unusable. The context's fault is read only after the state check has passed and only
 * when the context holds an error.
 */
#include "CSoapUtil.h"

#include "SdkLog.h"

#include <qvplatform/Log.h>

#include <soapH.h>

#include <string>

const char* CSoapUtil::GetErrorString(int code) {
    // the runtime in use numbers its codes this way (2.8)
    switch (code) {
// The # operator takes the constant's spelling before it is expanded, so the result is its name
// and not its number. Two constants of equal value would be duplicate case labels and fail to
// compile.
#define QV_SOAP_NAME(c) \
    case c: return #c;
        QV_SOAP_NAME(SOAP_OK)
        QV_SOAP_NAME(SOAP_CLI_FAULT)
        QV_SOAP_NAME(SOAP_SVR_FAULT)
        QV_SOAP_NAME(SOAP_TAG_MISMATCH)
        QV_SOAP_NAME(SOAP_TYPE)
        QV_SOAP_NAME(SOAP_SYNTAX_ERROR)
        QV_SOAP_NAME(SOAP_NO_TAG)
        QV_SOAP_NAME(SOAP_IOB)
        QV_SOAP_NAME(SOAP_MUSTUNDERSTAND)
        QV_SOAP_NAME(SOAP_NAMESPACE)
        QV_SOAP_NAME(SOAP_USER_ERROR)
        QV_SOAP_NAME(SOAP_FATAL_ERROR)
        QV_SOAP_NAME(SOAP_FAULT)
        QV_SOAP_NAME(SOAP_NO_METHOD)
        QV_SOAP_NAME(SOAP_NO_DATA)
        QV_SOAP_NAME(SOAP_GET_METHOD)
        QV_SOAP_NAME(SOAP_PUT_METHOD)
        QV_SOAP_NAME(SOAP_PATCH_METHOD)
        QV_SOAP_NAME(SOAP_DEL_METHOD)
        QV_SOAP_NAME(SOAP_HTTP_METHOD)
        QV_SOAP_NAME(SOAP_EOM)
        QV_SOAP_NAME(SOAP_MOE)
        QV_SOAP_NAME(SOAP_HDR)
        QV_SOAP_NAME(SOAP_NULL)
        QV_SOAP_NAME(SOAP_DUPLICATE_ID)
        QV_SOAP_NAME(SOAP_MISSING_ID)
        QV_SOAP_NAME(SOAP_HREF)
        QV_SOAP_NAME(SOAP_UDP_ERROR)
        QV_SOAP_NAME(SOAP_TCP_ERROR)
        QV_SOAP_NAME(SOAP_HTTP_ERROR)
        QV_SOAP_NAME(SOAP_SSL_ERROR)
        QV_SOAP_NAME(SOAP_ZLIB_ERROR)
        QV_SOAP_NAME(SOAP_DIME_ERROR)
        QV_SOAP_NAME(SOAP_DIME_HREF)
        QV_SOAP_NAME(SOAP_DIME_MISMATCH)
        QV_SOAP_NAME(SOAP_DIME_END)
        QV_SOAP_NAME(SOAP_MIME_ERROR)
        QV_SOAP_NAME(SOAP_MIME_HREF)
        QV_SOAP_NAME(SOAP_MIME_END)
        QV_SOAP_NAME(SOAP_VERSIONMISMATCH)
        QV_SOAP_NAME(SOAP_PLUGIN_ERROR)
        QV_SOAP_NAME(SOAP_DATAENCODINGUNKNOWN)
        QV_SOAP_NAME(SOAP_REQUIRED)
        QV_SOAP_NAME(SOAP_PROHIBITED)
        QV_SOAP_NAME(SOAP_OCCURS)
        QV_SOAP_NAME(SOAP_LENGTH)
        QV_SOAP_NAME(SOAP_PATTERN)
        QV_SOAP_NAME(SOAP_FD_EXCEEDED)
#undef QV_SOAP_NAME
        default: return "";
    }
}

namespace {

// a peer's text on one log line
std::string oneLine(const char* text) { return qvp::loggable(text); }

}  // namespace

// The code passed in and soap->error are separate values: the first line shows the former, the
// fault line depends on the latter.
void CSoapUtil::LogError(struct soap* soap, int code, const char* message) {
    std::string first = message ? message : "Error encountered";
    first += " - gSOAP error code " + std::to_string(code);
    const char* name = GetErrorString(code);
    // An unnamed code gets no empty brackets: 404 ends the line as "gSOAP error code 404".
    if (*name) {
        first += " (";
        first += name;
        first += ")";
    }
    qvsdk::logError("%s", first.c_str());

    // True for a null context as well as for one that was not initialised, so it must come before
    // the first access to soap.
    if (soap_check_state(soap)) {
        qvsdk::logError("%s", "Error: soap struct state not initialized");
        return;
    }
    if (!soap->error) return;
    // This is the address of the code's slot in the context. The slot may still be empty, in which
    // case soap_set_fault fills it from soap->error and the slot is fetched again.
    const char** faultCode = soap_faultcode(soap);
    if (!faultCode || !*faultCode) {
        soap_set_fault(soap);
        faultCode = soap_faultcode(soap);
    }
    std::string line;
    // Version 1 gives "SOAP 1.1" and 2 gives "SOAP 1.2"; with 0 no SOAP version is known and the
    // error number stands in its place.
    if (soap->version)
        line = "SOAP 1." + std::to_string(soap->version);
    else
        line = "Error " + std::to_string(soap->error);
    line += " fault: ";
    line += oneLine(faultCode && *faultCode ? *faultCode : "");
    // Subcodes exist only in SOAP 1.2 faults.
    if (soap->version == 2) {
        const char* sub = soap_fault_subcode(soap);
        if (sub) line += " [" + oneLine(sub) + "]";
    }
    const char* str = soap_fault_string(soap);
    if (str) line += " \"" + oneLine(str) + "\"";
    const char* detail = soap_fault_detail(soap);
    if (detail) line += " Detail: " + oneLine(detail);
    if (!line.empty()) qvsdk::logError("%s", line.c_str());
}
