// The device-library wrappers: each holds one library's file path and a table
// of the named functions it needs. Nothing is opened when a wrapper is made;
// the first operation opens the library and resolves the whole table, and a
// later operation tries again after a failure. Once bound, a wrapper stays
// bound until it is destroyed.
//
// Results: -100 when the library does not open or lacks a required function
// (the last error text says which, with the loader's reason); -101 from
// DoUpgradeEx/DoRestartEx with a mode other than 0 when the library lacks
// the optional function; otherwise the library's own result, unchanged, with
// the last error text set when it counts as a failure.
//
// Thread rules: any thread may call any operation. Binding and the last error
// text are guarded by the wrapper's mutex (the library call itself is not);
// the text is shared by all callers, so GetErrorMessage returns a copy and
// callers that need the text of their own call copy it while they hold the
// lock that keeps others off the wrapper (the registry's command lock).
#ifndef QVSDK_DLLWRAPPER_H
#define QVSDK_DLLWRAPPER_H

#include "CmdResponseList.h"
#include "Str.h"

#include <libcui/CuiCallback.h>
#include <qvplatform/Error.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

struct DllProcInfo {
    char* name = nullptr;     // heap copy owned by the wrapper
    void** target = nullptr;  // the subclass field that receives the address
    uint32_t flags = 0;       // bit 0: optional
};

class DllWrapper {
public:
    static constexpr int kErrorNotBound = -100;
    // a serial command library's result: the port could not be opened
    static constexpr int kErrorPortNotOpened = -2;
    static constexpr int kErrorNotSupported = -101;
    static constexpr uint32_t kProcOptional = 1;
    static constexpr int kMaxProcs = 100;
    static constexpr size_t kLastErrorSize = 1024;

    explicit DllWrapper(void* context);
    virtual ~DllWrapper();
    DllWrapper(const DllWrapper&) = delete;
    DllWrapper& operator=(const DllWrapper&) = delete;

    // binds the library and its table; true when bound
    [[nodiscard]] virtual bool Init();
    virtual void InitLibraryName(const char* path);
    virtual void AddProcInfo(const char* name, void** target, uint32_t flags);
    // copies the text, cut to 1023 characters; null changes nothing
    virtual void SetLastError(const char* text);
    // "unknown error" for every code
    virtual const char* GetFormatError(unsigned code, CStr& out);

    void setModuleName(const char* path);
    std::string moduleName() const;
    int GetProcInfoCount() const;
    const DllProcInfo* GetProcInfo(int index) const;
    // a copy of the last error text
    std::string GetErrorMessage() const;
    bool IsBound() const;

protected:
    void SetLastErrorFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    mutable std::mutex m_mutex;
    char m_lastError[kLastErrorSize] = {};
    void* m_hLibrary = nullptr;
    int m_nProcCount = 0;
    char* m_moduleName = nullptr;
    DllProcInfo m_procs[kMaxProcs];
    void* m_context;
};

class SerialDllWrapper : public DllWrapper {
public:
    explicit SerialDllWrapper(const char* path, void* context = nullptr);
    ~SerialDllWrapper() override;

    // SendCommand with own address 14, the peer (or -1 when not wireless) and
    // medium 1 when wireless (else 0)
    [[nodiscard]] int Send(const char* port, signed char wireless, int peer, CUICallback callback, const char* command,
                           char* response, unsigned* responseSize);
    // SendCommands on the batch, addressed the same way
    [[nodiscard]] int Send(const char* port, signed char wireless, int peer, CUICallback callback,
                           CCmdResponseList& batch);
    [[nodiscard]] int DebugArmband(const char* port, CUICallback callback);
    [[nodiscard]] int DebugStream(unsigned a, unsigned char* data, unsigned b, CUICallback callback);

private:
    int SetSendError(int rc);
    void* m_SendCommand = nullptr;
    void* m_SendCommands = nullptr;
    void* m_DebugArmband = nullptr;
    void* m_DebugStream = nullptr;
};

class USBDllWrapper : public DllWrapper {
public:
    USBDllWrapper(const char* path, void* context, unsigned driverMode);
    ~USBDllWrapper() override;

    void SetDriverMode(unsigned mode);
    unsigned DriverMode() const;

    [[nodiscard]] int InstallDriver();
    [[nodiscard]] int RemoveDriver();
    [[nodiscard]] int GetIsInstalled(signed char* out);
    [[nodiscard]] int GetIsCurrent(signed char* out);
    [[nodiscard]] int GetCanInstallDriver(signed char* out);
    [[nodiscard]] int GetArmbandPorts(int* ports, unsigned* count);
    [[nodiscard]] int GetWirelessPorts(int* ports, unsigned* count);
    [[nodiscard]] int GetArmbandPortsAndTypes(int* ports, int* types, unsigned* count);
    [[nodiscard]] int GetWirelessPortsAndTypes(int* ports, int* types, unsigned* count);
    [[nodiscard]] int GetPortType(int comNumber);
    [[nodiscard]] int GetPortTypeAndDevice(int comNumber, int* type, int* device);
    [[nodiscard]] int GetIsArmbandDriverLoaded(signed char* out);
    [[nodiscard]] int GetIsWirelessDriverLoaded(signed char* out);
    [[nodiscard]] int GetIsArmbandDriverZombied(signed char* out);
    [[nodiscard]] int GetIsWirelessDriverZombied(signed char* out);
    [[nodiscard]] int RemoveArmbandDriverZombie();
    [[nodiscard]] int RemoveWirelessDriverZombie();

private:
    int Query(void* fn, signed char* out);
    int ModeCall(void* fn, const char* name);
    void* m_InstallDriver = nullptr;
    void* m_RemoveDriver = nullptr;
    void* m_IsDriverInstalled = nullptr;
    void* m_IsDriverCurrent = nullptr;
    void* m_CanInstallDriver = nullptr;
    void* m_GetArmbandPorts = nullptr;
    void* m_GetWirelessPorts = nullptr;
    void* m_GetPortsAndTypes = nullptr;
    void* m_GetPortType = nullptr;
    void* m_GetPortTypeAndDevice = nullptr;
    void* m_IsArmbandDriverLoaded = nullptr;
    void* m_IsWirelessDriverLoaded = nullptr;
    void* m_IsArmbandDriverZombied = nullptr;
    void* m_IsWirelessDriverZombied = nullptr;
    void* m_RemoveArmbandDriverZombie = nullptr;
    void* m_RemoveWirelessDriverZombie = nullptr;
    std::atomic<unsigned> m_driverMode;
};

typedef void (*FirmwareProgress)(int percent);

class UpgradeDllWrapper : public DllWrapper {
public:
    explicit UpgradeDllWrapper(const char* path);
    ~UpgradeDllWrapper() override;

    [[nodiscard]] int DoUpgrade(const char* port, FirmwareProgress progress, unsigned char* image, unsigned long length,
                                const char* key);
    // mode 0 is DoUpgrade; otherwise doUpgradeEx, or -101 when the library
    // has none
    [[nodiscard]] int DoUpgradeEx(unsigned mode, const char* port, FirmwareProgress progress, unsigned char* image,
                                  unsigned long length, const char* key);
    [[nodiscard]] int GetDefaultVersion(const char* port, CStr& version);
    [[nodiscard]] int GetImageVersion(unsigned char* image, unsigned long length, CStr& version);
    [[nodiscard]] int DoRestart(const char* port);
    [[nodiscard]] int DoRestartEx(unsigned mode, const char* port);

private:
    int Failed(int rc, const char* what);
    void* m_doUpgrade = nullptr;
    void* m_getDefaultVersion = nullptr;
    void* m_getImageVersion = nullptr;
    void* m_doRestart = nullptr;
    void* m_doUpgradeEx = nullptr;
    void* m_doRestartEx = nullptr;
};

// SDK error objects with a formatted reason.
class ErrorUtil {
public:
    // the SDK error of code with {failure reason: the formatted text};
    // nullopt for code 0
    static std::optional<qvp::Error> errorWithCode(unsigned code, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
};

// true exactly for firmware 9.2.22, which needs the merge-boot upgrade mode
bool ArmbandHasMergeError(unsigned major, unsigned minor, unsigned revision, unsigned serialNumber);

#endif
