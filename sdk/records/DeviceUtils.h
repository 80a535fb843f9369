// DeviceUtils: converts between the API records (QVRecords.h) and the object
// interface's dictionaries, frees the records the framework allocates and
// makes the empty dictionaries of settings a model does not have.
//
// Every method is static and keeps no state, except the process-wide set of
// data-result and data-series blocks made by the allocators below (guarded by
// a mutex), so any thread may call any method. A conversion answers true on
// success and false for a null record, dictionary or out-parameter, a failed
// allocation, a failed nested conversion or a record that does not validate.
// Numbers read from dictionaries accept numeric text; a missing number reads
// as 0, a missing text as empty. Texts into records are cut to the field at a
// UTF-8 character boundary.
#ifndef QVSDK_DEVICEUTILS_H
#define QVSDK_DEVICEUTILS_H

#include "QVKeys.h"
#include "QVRecords.h"

#include <qvplatform/Value.h>

#include <cstdint>
#include <string>

class DeviceUtils {
public:
    // --- caller's records from dictionaries (the record is initialised first)
    [[nodiscard]] static bool armbandDictionary(const qvp::Dict* dict, tagQVARMBANDCONFIG* toStruct);
    [[nodiscard]] static bool subjectDictionary(const qvp::Dict* dict, tagQVSUBJECTCONFIG* toStruct);
    [[nodiscard]] static bool displayDictionary(const qvp::Dict* dict, tagQVDISPLAYCONFIG* toStruct);
    [[nodiscard]] static bool bluetoothDictionary(const qvp::Dict* dict, tagQVBLUETOOTHCONFIG* toStruct);
    // at least six entries; further ones are ignored
    [[nodiscard]] static bool remindersArray(const qvp::Array* array, tagQVREMINDERS* toStruct);
    [[nodiscard]] static bool firmwareRequestDict(const qvp::Dict* dict, tagQVFIRMWAREREQUEST* toStruct);

    // --- dictionaries from records
    [[nodiscard]] static bool armbandStruct(const tagQVARMBANDCONFIG* record, qvp::Dict* toDictionary);
    [[nodiscard]] static bool subjectStruct(const tagQVSUBJECTCONFIG* record, qvp::Dict* toDictionary);
    [[nodiscard]] static bool displayStruct(const tagQVDISPLAYCONFIG* record, qvp::Dict* toDictionary);
    [[nodiscard]] static bool bluetoothStruct(const tagQVBLUETOOTHCONFIG* record, qvp::Dict* toDictionary);
    [[nodiscard]] static bool remindersStruct(const tagQVREMINDERS* record, qvp::Array* toArray);
    [[nodiscard]] static bool armbandDataStruct(const tagQVARMBANDDATA* record, qvp::Dict* toDictionary);
    [[nodiscard]] static bool dataRequestStruct(const tagQVDATAREQUEST* record, qvp::Dict* toDictionary);
    [[nodiscard]] static bool dataResultsStruct(const tagQVDATARESULT* record, qvp::Dict* toDictionary);
    [[nodiscard]] static bool dataSeriesStruct(const tagQVDATASERIES* record, qvp::Dict* toDictionary);
    [[nodiscard]] static bool firmwareStruct(const tagQVFIRMWARE* record, qvp::Dict* toDictionary);
    [[nodiscard]] static bool firmwareRequestStruct(const tagQVFIRMWAREREQUEST* record, qvp::Dict* toDictionary);

    // --- records the method allocates (freed with the free methods below)
    // The dump of "QVOpaqueData" must be whole: at least its lStructSize
    // bytes, a size of 64 or more whose parts add up.
    // consumeDump: the dictionary's dump is not read again once the record
    // is made; its pages are given back as it is copied.
    [[nodiscard]] static bool armbandDataDict(const qvp::Dict* dict, tagQVARMBANDDATA** toStruct,
                                              bool consumeDump = false);
    // handed over with a null armband data pointer when that part fails
    [[nodiscard]] static bool dataRequestDict(const qvp::Dict* dict, tagQVDATAREQUEST** toStruct);
    [[nodiscard]] static bool dataResultsDict(const qvp::Dict* dict, tagQVDATARESULT** toStruct);
    [[nodiscard]] static bool dataSeriesDict(const qvp::Dict* dict, tagQVDATASERIES** toStruct);
    // the image must hold its 16-byte header and uLength bytes
    [[nodiscard]] static bool firmwareDict(const qvp::Dict* dict, tagQVFIRMWARE** toStruct);

    // --- release: true for null, false for a wrong size tag, else frees
    static bool freeArmbandDataStruct(tagQVARMBANDDATA* record);
    static bool freeDataRequestStruct(tagQVDATAREQUEST* record);
    // a block made by allocDataSeries is refused (its tag is also 32)
    static bool freeDataResultsStruct(tagQVDATARESULT* record);
    static bool freeFirmwareStruct(tagQVFIRMWARE* record);

    // Zeroed, tagged blocks of a result with count series pointers and of a
    // series with count values (null when the size does not fit 32 bits or
    // memory is short). The framework makes every result and series with
    // these, so that a series is never freed as a result.
    static tagQVDATARESULT* allocDataResults(uint32_t seriesCount);
    static tagQVDATASERIES* allocDataSeries(uint32_t valueCount);
    // releases a series made by allocDataSeries (or with malloc elsewhere)
    static void freeDataSeries(tagQVDATASERIES* series);
    // whether the block was made by allocDataSeries and not yet freed
    static bool isDataSeriesBlock(const void* block);

    // --- empty dictionaries of settings a model does not have
    static qvp::Dict emptySubjectConfigDict();
    static qvp::Dict emptyDisplayConfigDict();
    static qvp::Dict emptyBluetoothConfigDict();
    static qvp::Array emptyRemindersArray();
    // there is no empty armband configuration: always false, nothing set
    static bool emptyArmbandConfigDict(qvp::Dict* out);

    static void deviceInfo(const qvp::Dict* info, tagQVDEVICEINFO* toStruct);

    // the text up to its terminator, never past size bytes; empty for null
    static std::string stringForCString(const char* text, size_t size = SIZE_MAX);
    static std::string stringForQVERROR(uint32_t code);

    // hexadecimal text readers
    static unsigned xtod(char c);
    static uint32_t HextoDec(const char* text);
    static uint32_t xstrtoi(const char* text);
    static uint32_t xNSstrtoi(const std::string& text);

    // copies text into a field of size bytes, cut at a UTF-8 character
    // boundary and terminated; the field is cleared first
    static void copyText(const std::string& text, char* field, size_t size);
};

#endif
