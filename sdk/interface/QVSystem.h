// QVSystem: class methods an application calls without a session or a
// device: the USB drivers (through the device registry, which the first such
// call creates with the armband classes), the framework's logging and its
// version, through the flat interface's own logging and version functions
// (their log scopes included).
//
// Results: true on success; the registry's errors are passed on unchanged,
// the logging and version failures come in the platform's general domain
// with the failing call's code. Any thread; a first registry call may load
// the device libraries (and throws "QVMissingLibraryException" when one is
// missing, as the registry does).
#ifndef QVSDK_QVSYSTEM_H
#define QVSDK_QVSYSTEM_H

#include <qvplatform/Error.h>

#include <cstdint>
#include <string>

class QVSystem {
public:
    // The device types and model families the registry's calls and the
    // device manager's enumeration take, as the model table has them.
    static constexpr uint32_t kDeviceTypeArmband = 1;
    static constexpr uint32_t kDeviceTypeCommunicator = 2;
    // the families of every armband model
    static uint32_t allArmbandFamilies();
    // the family of the armband models of a board series, 0 for none
    static uint32_t familyForBoardSeries(uint32_t boardSeries);

    static void installDriver(uint32_t familyMask, qvp::Error* error);
    static bool isDriverLoaded(uint32_t familyMask, uint32_t typeMask, qvp::Error* error);
    static bool isDriverInstalled(uint32_t familyMask, qvp::Error* error);
    // mode: 1 standard output, 2 a file at path, 4 the system log. The path
    // goes on as ASCII text: one that holds other characters (or a NUL) has
    // no ASCII form and counts as none, which fails the file output (4).
    static bool SetLoggingMode(uint32_t mode, uint32_t level, const std::string& file, qvp::Error* error);
    static bool ClearLogging(qvp::Error* error);
    static bool TestLogging();
    static bool GetVersionMajor(uint32_t* major, uint32_t* minor, uint32_t* revision, qvp::Error* error);
};

#endif
