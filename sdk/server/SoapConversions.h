// Conversions between the API records and the processing service's
// messages. Requests are built by the request classes, which own every part
// they hang into the message; replies are copied into new records (data
// results and series from DeviceUtils's allocators, firmware with malloc),
// which the caller frees with the framework's free functions.
// Results are SDK error codes. The records' texts are UTF-8 and every text a
// request carries passes through SoapText; texts of replies stay UTF-8.
#ifndef QVSDK_SOAPCONVERSIONS_H
#define QVSDK_SOAPCONVERSIONS_H

#include "QVRecords.h"

#include <soapH.h>

#include <cstdint>
#include <string>
#include <string_view>

class QVSession;

// A text as the messages carry it: well-formed UTF-8 of characters XML 1.0
// allows. U+FFFD takes the place of each ill-formed sequence (one per
// maximal subpart), of each control byte but tab, line feed and carriage
// return (DEL included), and of U+FFFE and U+FFFF; the rest is kept byte for
// byte.
std::string SoapText(std::string_view text);

class CSoapDataRequest : public _ns2__DataRequest {
public:
    CSoapDataRequest() = default;
    ~CSoapDataRequest() override;
    CSoapDataRequest(const CSoapDataRequest&) = delete;
    CSoapDataRequest& operator=(const CSoapDataRequest&) = delete;

    ns2__SubjectConfig* GetSubjectConfig();
    ns2__ArmbandConfig* GetArmbandConfig();
    // nullptr sets the empty text, so the element is always sent; the text
    // goes through SoapText
    void SetDiagnostics(const char* text);
};

class CSoapClearRequest : public _ns2__ClearRequest {
public:
    CSoapClearRequest() = default;
    ~CSoapClearRequest() override;
    CSoapClearRequest(const CSoapClearRequest&) = delete;
    CSoapClearRequest& operator=(const CSoapClearRequest&) = delete;

    ns2__SubjectConfig* GetSubjectConfig();
    ns2__ArmbandConfig* GetArmbandConfig();
};

// the session's key (empty without one) and apiVersion 1
void CommonRequestToSoap(const std::string& key, ns2__ServiceRequest* message);

int FirmwareRequestToSoap(const std::string& key, const tagQVFIRMWAREREQUEST* request, _ns2__FirmwareRequest* message);
// 0, 4 (the dump fails its check) or 13 (subject missing or incomplete)
int DataRequestToSoap(const std::string& key, const tagQVDATAREQUEST* request, CSoapDataRequest* message);
// 0 or 17 (a record missing)
int ClearDataRequestToSoap(const std::string& key, uint32_t requestId, const tagQVARMBANDCONFIG* armbandConfig,
                           const tagQVSUBJECTCONFIG* subjectConfig, CSoapClearRequest* message);

int ArmbandConfigToSoap(const tagQVARMBANDCONFIG* record, ns2__ArmbandConfig* out);
int ArmbandConfigToSoap(const tagQVARMBANDDATA* record, ns2__ArmbandConfig* out);
int SubjectConfigToSoap(const tagQVSUBJECTCONFIG* record, ns2__SubjectConfig* out);
int SubjectConfigToSoap(const tagQVARMBANDDATA* record, ns2__SubjectConfig* out);
// the dump must have passed ValidateDataDump
int ChannelCalibrationToSoap(const tagQVARMBANDDATA* record, std::vector<ns2__ChannelCalibration*>* out);
bool IsValidSubjectConfigData(const tagQVSUBJECTCONFIG* record);

// 0, 8 or 17; *out is written only on 0
int SoapToFirmware(const _ns2__FirmwareResponse* reply, tagQVFIRMWARE** out);
int SoapToDataResults(const _ns2__DataResponse* reply, tagQVDATARESULT** out);

#endif
