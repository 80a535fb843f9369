/*
 * Turns API records into the SOAP message objects of a request, and parsed replies back into heap
 * records for the caller. A data request is filled in stages: armband and subject parts first,
 * then a check of the dump behind the armband record, and only after that its calibration entries,
 * sensor text and diagnostics. The request objects own the parts created on the way, so an early
 * return needs no clean-up here. The reply converters first require the elements they depend on,
 * then allocate, and hand the finished record over as their last step. No state is kept between
 * calls.
 */
#include "SoapConversions.h"

#include "SdkErrors.h"
#include "SdkLog.h"

#include "DeviceUtils.h"
#include "HexUtil.h"

#include <qvplatform/TextEncoding.h>

#include <cstdlib>
#include <cstring>
#include <limits>

using namespace qvsdk;

namespace {

// a text from a fixed array, never read past the field, as a message
// carries it
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    // A field with no NUL yields all N characters. A multi-byte character cut off at the field's
    // end is ill-formed and leaves SoapText as U+FFFD.
    return SoapText(std::string_view(field, strnlen(field, N)));
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// a byte XML 1.0 refuses, or a control all the same
bool controlByte(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

// Keeps the 32 bits and changes only their reading: 4294967295 becomes -1, and casting that back
// to uint32_t gives 4294967295 again.
int32_t asInt(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

std::string SoapText(std::string_view text) {
    std::string out;
    // Only a first guess: each refused control byte grows to three, so the 3 bytes 'a', 0x01, 'b'
    // come out as 5.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t illFormed = 0;
        const size_t n = qvp::utf8SequenceLength(text, i, &illFormed);
        const std::string_view one = text.substr(i, n);
        // The test for n == 0 has to come first: the view is then empty and has no one[0] to read.
        const bool refused = n == 0 || (n == 1 && controlByte(static_cast<unsigned char>(one[0]))) ||
                             one == "\xEF\xBF\xBE" || one == "\xEF\xBF\xBF";  // U+FFFE, U+FFFF
        if (refused)
            out += kReplacement;
        else
            out.append(one);
        // An ill-formed sequence has n == 0, so its own length moves the index on; a step of zero
        // would never end the loop.
        i += n == 0 ? illFormed : n;
    }
    return out;
}

// Parts are released with plain delete, so only objects made with new may be hung into these
// fields, never memory of the SOAP context or the stack.
CSoapDataRequest::~CSoapDataRequest() {
    delete subjectConfig;
    delete armbandConfig;
    for (ns2__ChannelCalibration* c : channelCalibration) delete c;
    delete diagnostics;
}

// Made on first use and the same object afterwards. The pointer stays this request's property, and
// calling the getter is enough to put the element into the message.
ns2__SubjectConfig* CSoapDataRequest::GetSubjectConfig() {
    if (!subjectConfig) subjectConfig = new ns2__SubjectConfig();
    return subjectConfig;
}

ns2__ArmbandConfig* CSoapDataRequest::GetArmbandConfig() {
    if (!armbandConfig) armbandConfig = new ns2__ArmbandConfig();
    return armbandConfig;
}

// The old text is freed before the new one is read, so text must not point into the current
// diagnostics.
void CSoapDataRequest::SetDiagnostics(const char* text) {
    delete diagnostics;
    diagnostics = new std::string(SoapText(text ? text : ""));
}

CSoapClearRequest::~CSoapClearRequest() {
    delete subjectConfig;
    delete armbandConfig;
}

ns2__SubjectConfig* CSoapClearRequest::GetSubjectConfig() {
    if (!subjectConfig) subjectConfig = new ns2__SubjectConfig();
    return subjectConfig;
}

ns2__ArmbandConfig* CSoapClearRequest::GetArmbandConfig() {
    if (!armbandConfig) armbandConfig = new ns2__ArmbandConfig();
    return armbandConfig;
}

// Takes the base type that the firmware, data and clear requests share, so one function fills the
// common fields of all three.
void CommonRequestToSoap(const std::string& key, ns2__ServiceRequest* message) {
    message->licenseKey = SoapText(key);
    message->apiVersion = 1;
}

int ArmbandConfigToSoap(const tagQVARMBANDCONFIG* r, ns2__ArmbandConfig* out) {
    out->serial = fieldText(r->szSerialNumber);
    out->boardSeries = asInt(r->uBoardSeries);
    out->major = asInt(r->uMajor);
    out->minor = asInt(r->uMinor);
    out->revision = asInt(r->uRevision);
    // The config record supplies no product code here. The overload for armband data overwrites
    // this 0 with the dump's code; a clear request, which uses this overload directly, sends the
    // 0.
    out->productCode = 0;
    out->batteryPercent = asInt(r->uBatteryPct);
    out->memoryFree = asInt(r->uMemoryFreePct);
    out->memoryTotal = asInt(r->uMemoryTotal);
    out->time = asInt(r->dwArmbandTime);
    out->referenceTime = asInt(r->dwReferenceTime);
    // Signed in the record already, so an offset below zero needs no conversion.
    out->timezoneOffset = r->nTimezoneOffset;
    out->capabilities = asInt(r->dwCapabilities);
    return QV_SUCCESS;
}

int ArmbandConfigToSoap(const tagQVARMBANDDATA* r, ns2__ArmbandConfig* out) {
    (void)ArmbandConfigToSoap(&r->armbandConfig, out);
    // Must follow the call above, which sets the field to 0. The const_cast only suits the
    // accessor's parameter; nothing is written through it.
    out->productCode = asInt(QVArmbandDataDump(const_cast<tagQVARMBANDDATA*>(r))->dwProductCode);
    return QV_SUCCESS;
}

// Copies without judging the values. A clear request comes straight here, so zero or unset fields
// can go out with it; the overload for armband data checks them first.
int SubjectConfigToSoap(const tagQVSUBJECTCONFIG* r, ns2__SubjectConfig* out) {
    out->subject = fieldText(r->szSubject);
    out->dob = asInt(r->dwDOB);
    out->inches = asInt(r->uHeight);
    out->pounds = asInt(r->uWeight);
    out->gender = asInt(r->uGender);
    out->handed = asInt(r->uHanded);
    out->smoker = asInt(r->uSmokerStatus);
    return QV_SUCCESS;
}

// Stricter than IsValidSubjectConfig, which runs first: every field used for processing must also
// be filled in.
bool IsValidSubjectConfigData(const tagQVSUBJECTCONFIG* r) {
    if (!IsValidSubjectConfig(r)) return false;
    if (r->dwDOB == 0 || r->uHeight == 0 || r->uWeight == 0) return false;
    auto oneOrTwo = [](uint32_t v) { return v == 1 || v == 2; };
    // Each of the three must be exactly 1 or 2. With gender 1, handed 2 and smoker status 0 the
    // whole record is refused, and so it is with a 3.
    return oneOrTwo(r->uGender) && oneOrTwo(r->uHanded) && oneOrTwo(r->uSmokerStatus);
}

// A missing record and an incomplete subject give the same error code; only the log tells them
// apart.
int SubjectConfigToSoap(const tagQVARMBANDDATA* r, ns2__SubjectConfig* out) {
    if (!r) {
        logError("ArmbandData not provided.");
        return QV_ERROR_MISSING_SUBJECT;
    }
    if (!IsValidSubjectConfigData(&r->subjectConfig)) {
        logError("Invalid subject configuration.");
        return QV_ERROR_MISSING_SUBJECT;
    }
    return SubjectConfigToSoap(&r->subjectConfig, out);
}

int ChannelCalibrationToSoap(const tagQVARMBANDDATA* r, std::vector<ns2__ChannelCalibration*>* out) {
    const tagQVDATADUMP* dump = QVArmbandDataDump(const_cast<tagQVARMBANDDATA*>(r));
    // the entries' place follows from the block, never from a stored pointer
    const auto* entries = reinterpret_cast<const tagQVCALIBRATION*>(reinterpret_cast<const unsigned char*>(dump) +
                                                                    QV_SIZE_DATADUMP_HEADER);
    // The count is taken as it stands: DataRequestToSoap has already compared it with the
    // calibration bytes. Entries are appended, so a second call on the same vector would double
    // them.
    for (uint32_t i = 0; i < dump->uCalibrationCount; ++i) {
        auto* c = new ns2__ChannelCalibration();
        c->channelName = fieldText(entries[i].szName);
        c->input = entries[i].nInput;
        c->output = entries[i].nOutput;
        // From here the entry belongs to the vector's owner; CSoapDataRequest deletes it in its
        // destructor.
        out->push_back(c);
    }
    return QV_SUCCESS;
}

// This message is flat, so the few fields it has are copied one by one instead of through
// ArmbandConfigToSoap; the serial number, battery and times are not sent. The request is not
// checked here, the caller does that.
int FirmwareRequestToSoap(const std::string& key, const tagQVFIRMWAREREQUEST* request, _ns2__FirmwareRequest* m) {
    CommonRequestToSoap(key, m);
    m->requestId = asInt(request->dwRequestId);
    m->boardSeries = asInt(request->armbandConfig.uBoardSeries);
    m->major = asInt(request->armbandConfig.uMajor);
    m->minor = asInt(request->armbandConfig.uMinor);
    m->revision = asInt(request->armbandConfig.uRevision);
    m->flags = asInt(request->dwFlags);
    return QV_SUCCESS;
}

int DataRequestToSoap(const std::string& key, const tagQVDATAREQUEST* request, CSoapDataRequest* m) {
    const tagQVARMBANDDATA* data = request->pArmbandData;
    (void)ArmbandConfigToSoap(data, m->GetArmbandConfig());
    // On failure the message stays half filled and must not be sent.
    int rc = SubjectConfigToSoap(data, m->GetSubjectConfig());
    if (rc != QV_SUCCESS) return rc;

    // the dump is checked before any of its parts is read
    const tagQVDATADUMP* dump = QVArmbandDataDump(const_cast<tagQVARMBANDDATA*>(data));
    // First byte behind the dump's header. Calibration, sensor and diagnostic bytes follow one
    // another from here, without gaps.
    const unsigned char* base = reinterpret_cast<const unsigned char*>(dump) + QV_SIZE_DATADUMP_HEADER;
    // The product is taken in 64 bits: 268435456 entries of, say, 16 bytes make 2^32, which in 32
    // bits would be 0 and pass as fitting.
    bool ok = ValidateDataDump(dump) &&
              static_cast<uint64_t>(dump->uCalibrationCount) * QV_SIZE_CALIBRATION <= dump->uCalibrationBytes;
    if (!ok) {
        logError("Data request armband data validation failed.");
        return QV_ERROR_INVALID_PARAMETER;
    }
    (void)ChannelCalibrationToSoap(data, &m->channelCalibration);

    CommonRequestToSoap(key, m);
    m->requestId = asInt(request->dwRequestId);
    m->calculations = asInt(request->dwCalculations);
    // With 64 calibration bytes and 1000 sensor bytes, the sensor text starts at base + 64 and the
    // diagnostics at base + 1064.
    const char* sensor = reinterpret_cast<const char*>(base + dump->uCalibrationBytes);
    // The text ends at its first NUL, or at uSensorBytes when there is none.
    m->data = SoapText(std::string_view(sensor, strnlen(sensor, dump->uSensorBytes)));
    if (dump->uDiagnosticBytes != 0) {
        const char* diag = sensor + dump->uSensorBytes;
        // The block need not end in a NUL, but SetDiagnostics takes a C string; the temporary copy
        // adds the terminator and lives until the call returns.
        m->SetDiagnostics(std::string(diag, strnlen(diag, dump->uDiagnosticBytes)).c_str());
    } else {
        m->SetDiagnostics(nullptr);
    }
    return QV_SUCCESS;
}

// Both records are checked before the message is touched. Unlike a data request, this one accepts
// an incomplete subject.
int ClearDataRequestToSoap(const std::string& key, uint32_t requestId, const tagQVARMBANDCONFIG* armbandConfig,
                           const tagQVSUBJECTCONFIG* subjectConfig, CSoapClearRequest* m) {
    if (!armbandConfig) {
        logError("Error: armband config is null.");
        return QV_ERROR_INTERNAL;
    }
    if (!subjectConfig) {
        logError("Error: subject config is null.");
        return QV_ERROR_INTERNAL;
    }
    CommonRequestToSoap(key, m);
    m->requestId = asInt(requestId);
    (void)ArmbandConfigToSoap(armbandConfig, m->GetArmbandConfig());
    (void)SubjectConfigToSoap(subjectConfig, m->GetSubjectConfig());
    return QV_SUCCESS;
}

// Builds two malloc blocks: the image, header and bytes in one piece, and the firmware record that
// points to it. Until the record holds the image, each failure has to free the image itself.
int SoapToFirmware(const _ns2__FirmwareResponse* reply, tagQVFIRMWARE** out) {
    if (!reply->boardSeries) {
        logError("Firmware image missing boardSeries.");
        return QV_ERROR_INTERNAL;
    }
    // Optional elements are pointers, and null means absent. A version number of 0 that is present
    // passes.
    if (!reply->major || !reply->minor || !reply->revision) {
        logError("Firmware image missing version info.");
        return QV_ERROR_INTERNAL;
    }
    if (!reply->firmwareImage) {
        logError("Firmware image missing.");
        return QV_ERROR_INTERNAL;
    }
    const std::string& hex = *reply->firmwareImage;
    // Two hex digits make one byte, so an odd length cannot be decoded.
    if (hex.size() % 2 != 0) {
        logError("Invalid firmware image, rc = %d.", -1);
        return QV_ERROR_INTERNAL;
    }
    const size_t length = hex.size() / 2;
    if (length == 0) {
        logError("Invalid firmware image, size = %u.", 0u);
        return QV_ERROR_INTERNAL;
    }
    // Keeps header plus image within 32 bits, as the length is stored in a uint32_t.
    if (length > std::numeric_limits<uint32_t>::max() - QV_SIZE_FIRMWAREIMAGE) {
        logError("Invalid firmware image, size = %u.", static_cast<unsigned>(length));
        return QV_ERROR_INTERNAL;
    }
    const size_t total = QV_SIZE_FIRMWAREIMAGE + length;
    auto* image = static_cast<tagQVFIRMWAREIMAGE*>(std::malloc(total));
    if (!image) {
        logError("Could not allocate %u bytes for firmware image.", static_cast<unsigned>(total));
        return QV_ERROR_INSUFFICIENT_MEMORY;
    }
    InitFirmwareImage(image);
    // Starts as the room behind the header and holds the number of decoded bytes after the call.
    unsigned int size = static_cast<unsigned int>(length);
    int hexRc = CHexUtil::HexStringToBinary(hex.c_str(), QVFirmwareImageBytes(image), &size);
    // a NUL inside the text would end it early: the decoded count must match
    if (hexRc != 0 || size != length) {
        // The -3 marks a decode that reported no error but stopped short: 8 characters with a NUL
        // at index 4 give 2 bytes where 4 were expected.
        logError("Invalid firmware image, rc = %d.", hexRc != 0 ? hexRc : -3);
        std::free(image);
        return QV_ERROR_INTERNAL;
    }
    image->uLength = static_cast<uint32_t>(length);
    image->uBoardSeries = static_cast<uint32_t>(*reply->boardSeries);
    // Runs once bytes, length and board series are in place; a later change to them could not show
    // in the hash.
    HashFirmwareImage(image);

    auto* fw = static_cast<tagQVFIRMWARE*>(std::malloc(sizeof(tagQVFIRMWARE)));
    if (!fw) {
        logError("Could not allocate %u bytes for firmware.", static_cast<unsigned>(QV_SIZE_FIRMWARE));
        std::free(image);
        return QV_ERROR_INSUFFICIENT_MEMORY;
    }
    InitFirmware(fw);
    fw->dwRequestId = static_cast<uint32_t>(reply->requestId);
    fw->uMajor = static_cast<uint32_t>(*reply->major);
    fw->uMinor = static_cast<uint32_t>(*reply->minor);
    fw->uRevision = static_cast<uint32_t>(*reply->revision);
    fw->pImage = image;
    // Derived from the reply's board series: 16 gives 25, 15 gives 40, any other, such as 14,
    // gives 0.
    fw->uBatteryMinimum = *reply->boardSeries == 16 ? 25u : *reply->boardSeries == 15 ? 40u : 0u;
    *out = fw;
    return QV_SUCCESS;
}

int SoapToDataResults(const _ns2__DataResponse* reply, tagQVDATARESULT** out) {
    if (!reply->start || !reply->end) {
        logError("Data results missing start and/or end date.");
        return QV_ERROR_INTERNAL;
    }
    if (!reply->sessionCount) {
        logError("Data results missing session count.");
        return QV_ERROR_INTERNAL;
    }
    // Only its presence is required; the record's count comes from the series that really arrived.
    if (!reply->seriesCount) {
        logError("Data results missing series count.");
        return QV_ERROR_INTERNAL;
    }
    // a malformed series is refused before anything is allocated
    for (const ns2__DataSeries* s : reply->series) {
        if (!s) {
            logError("Data results hold an empty series.");
            return QV_ERROR_INTERNAL;
        }
        // The sign is tested first, since -1 as a size_t would be huge. A size of 3 with 5 values
        // passes and the first 3 are copied; 5 with 3 values is refused.
        if (s->size < 0 || static_cast<size_t>(s->size) > s->values.size()) {
            logError("Data series size %d does not match its %u values.", s->size,
                     static_cast<unsigned>(s->values.size()));
            return QV_ERROR_INTERNAL;
        }
    }
    const size_t count = reply->series.size();
    // Bounds the pointer table so that the whole block's size fits 32 bits; with 8-byte pointers
    // that is just under 2^29 series.
    if (count > (std::numeric_limits<uint32_t>::max() - QV_SIZE_DATARESULT) / sizeof(void*)) {
        logError("Could not allocate %u bytes for data results.", std::numeric_limits<uint32_t>::max());
        return QV_ERROR_INSUFFICIENT_MEMORY;
    }
    const size_t resultBytes = QV_SIZE_DATARESULT + sizeof(tagQVDATASERIES*) * count;
    auto* result = DeviceUtils::allocDataResults(static_cast<uint32_t>(count));
    if (!result) {
        logError("Could not allocate %u bytes for data results.", static_cast<unsigned>(resultBytes));
        return QV_ERROR_INSUFFICIENT_MEMORY;
    }
    InitDataResults(result);
    tagQVDATASERIES** slots = QVDataResultsSeries(result);
    // The clean-up below can run with only some series made, so no slot may hold a stray pointer
    // before the first series is allocated.
    for (size_t i = 0; i < count; ++i) slots[i] = nullptr;
    result->dwRequestId = static_cast<uint32_t>(reply->requestId);
    result->dwStartTime = static_cast<uint32_t>(*reply->start);
    result->dwEndTime = static_cast<uint32_t>(*reply->end);
    result->dwCalculations = static_cast<uint32_t>(reply->calculations);
    result->uSessions = static_cast<uint32_t>(*reply->sessionCount);
    result->uSeriesCount = static_cast<uint32_t>(count);

    for (size_t i = 0; i < count; ++i) {
        const ns2__DataSeries* s = reply->series[i];
        const size_t values = static_cast<size_t>(s->size);
        const size_t bytes = QV_SIZE_DATASERIES + sizeof(double) * values;
        // the values' count was checked against their number, not against
        // the 32-bit size of a block
        tagQVDATASERIES* series = values <= (std::numeric_limits<uint32_t>::max() - QV_SIZE_DATASERIES) / sizeof(double)
                                      ? DeviceUtils::allocDataSeries(static_cast<uint32_t>(values))
                                      : nullptr;
        // A series too large for the 32-bit limit and a failed allocation end alike: the result is
        // released and nothing reaches the caller.
        if (!series) {
            logError("Could not allocate %u bytes for data series.", static_cast<unsigned>(bytes));
            (void)DeviceUtils::freeDataResultsStruct(result);
            return QV_ERROR_INSUFFICIENT_MEMORY;
        }
        InitDataSeries(series);
        series->dwStartTime = static_cast<uint32_t>(s->start);
        series->dwEndTime = static_cast<uint32_t>(s->end);
        series->dwCalculation = static_cast<uint32_t>(s->type);
        series->uSessionNum = static_cast<uint32_t>(s->sessionNum);
        series->uPeriod = static_cast<uint32_t>(s->period);
        series->uValueCount = static_cast<uint32_t>(values);
        double* v = QVDataSeriesValues(series);
        for (size_t k = 0; k < values; ++k) v[k] = s->values[k];
        // No step between the allocation and this line can return, so a series is never left
        // without an owner.
        slots[i] = series;
    }
    *out = result;
    return QV_SUCCESS;
}
