/*
 * Binds the serial, USB and firmware libraries at run time and calls them through pointers found
 * by name. Each subclass constructor sets a library name and registers its symbols with the
 * members that receive them; nothing is loaded until a call runs Init, which binds all required
 * symbols or none. Call methods then cast the stored pointer to its real signature, pass the
 * arguments on and return the library's code, or kErrorNotBound when Init fails. Failure texts go
 * into one buffer per wrapper, cleared by the next Init, so read GetErrorMessage before making
 * another call. The mutex guards the binding, the name and that buffer, but is not held during
 * library calls.
 */
#include "DllWrapper.h"

#include "LibFunctions.h"
#include "QVError.h"

#include <libcui/cui.h>
#include <qvupgrade/UpgradeApi.h>
#include <qvusb/USBAPITypes.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Allocates with malloc, so the copies are released with std::free; returns null when memory runs
// out. The n + 1 bytes include the terminator: "abc" takes 4.
char* copyText(const char* text) {
    size_t n = std::strlen(text);
    auto* p = static_cast<char*>(std::malloc(n + 1));
    if (p) std::memcpy(p, text, n + 1);
    return p;
}

// Cast to long to match the %ld in the message formats.
long lastErrorValue() { return static_cast<long>(::GetLastError()); }

}  // namespace

// --- DllWrapper ---

DllWrapper::DllWrapper(void* context) : m_context(context) {}

// The registered targets are not reset here: they are members of the derived wrapper, which is
// already destroyed when this destructor runs.
DllWrapper::~DllWrapper() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_hLibrary) dlclose(m_hLibrary);
    m_hLibrary = nullptr;
    m_lastError[0] = '\0';
    std::free(m_moduleName);
    for (int i = 0; i < m_nProcCount; ++i) std::free(m_procs[i].name);
    (void)m_context;
}

void DllWrapper::InitLibraryName(const char* path) {
    // A null or empty path keeps the name chosen by the constructor, whereas setModuleName with
    // null clears it.
    if (path && *path) setModuleName(path);
}

void DllWrapper::setModuleName(const char* path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Compares addresses, not text: the stored buffer itself, or null when no name is stored,
    // needs no work. A new name does not affect a library that is already bound, because Init
    // returns early then.
    if (path == m_moduleName) return;
    char* copy = path ? copyText(path) : nullptr;
    std::free(m_moduleName);
    m_moduleName = copy;
}

std::string DllWrapper::moduleName() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returned as a copy, since the stored buffer may be freed by a later setModuleName.
    return m_moduleName ? m_moduleName : "";
}

// Registers a symbol for Init to find. The target must stay valid as long as Init can run, and
// registration has to come before the first successful Init, which later calls do not repeat.
void DllWrapper::AddProcInfo(const char* name, void** target, uint32_t flags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bad arguments and a full table are ignored silently; GetProcInfoCount shows whether an entry
    // went in.
    if (!name || !target || m_nProcCount >= kMaxProcs) return;
    char* copy = copyText(name);
    if (!copy) return;
    m_procs[m_nProcCount++] = DllProcInfo{copy, target, flags};
}

int DllWrapper::GetProcInfoCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nProcCount;
}

const DllProcInfo* DllWrapper::GetProcInfo(int index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointer leads into the wrapper's own table and is valid as long as the wrapper; an index
    // out of range gives null.
    return index >= 0 && index < m_nProcCount ? &m_procs[index] : nullptr;
}

void DllWrapper::SetLastError(const char* text) {
    if (!text) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Longer text is cut to the buffer's size less one and still terminated. The text is an
    // argument rather than the format, so percent signs in it are harmless.
    std::snprintf(m_lastError, sizeof m_lastError, "%s", text);
}

// Formats into a local buffer without the lock and leaves locking to SetLastError. It must not be
// called with m_mutex held, because the mutex is not recursive.
void DllWrapper::SetLastErrorFormat(const char* format, ...) {
    char text[kLastErrorSize];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    SetLastError(text);
}

std::string DllWrapper::GetErrorMessage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

// Ignores the code and gives one fixed text. The returned pointer belongs to out and lasts only
// while out is alive and unchanged.
const char* DllWrapper::GetFormatError(unsigned, CStr& out) {
    out = "unknown error";
    return out.Buffer();
}

bool DllWrapper::IsBound() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hLibrary != nullptr;
}

// Cheap to call before each use: once bound it just clears the error text and returns true. After
// a failure the handle stays null, so the next call tries to load again. The lock is held
// throughout, so two threads cannot bind at the same time.
bool DllWrapper::Init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastError[0] = '\0';
    if (m_hLibrary) return true;
    const char* name = m_moduleName ? m_moduleName : "";
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so libraries exporting equal
    // names do not satisfy each other's lookups. Without a name dlopen is not called, since an
    // empty name could yield the main program.
    void* handle = *name ? dlopen(name, RTLD_LAZY | RTLD_LOCAL) : nullptr;
    if (!handle) {
        const char* why = dlerror();
        // Written straight into the buffer because SetLastError would lock m_mutex again.
        std::snprintf(m_lastError, sizeof m_lastError, "Error: LoadLibrary(%s) returned error code: %s)", name,
                      why ? why : "no library name");
        return false;
    }
    for (int i = 0; i < m_nProcCount; ++i) {
        // Clears any earlier error, so that the text read after a failed dlsym belongs to this
        // symbol.
        dlerror();
        void* fn = dlsym(handle, m_procs[i].name);
        *m_procs[i].target = fn;
        // A missing optional symbol leaves its target null and binding goes on; the methods that
        // use it test the pointer first.
        if (fn || (m_procs[i].flags & kProcOptional)) continue;
        const char* why = dlerror();
        std::snprintf(m_lastError, sizeof m_lastError, "Error: GetProcAddress(%s) returned error code: %s",
                      m_procs[i].name, why ? why : "symbol is null");
        // nothing half-bound stays behind
        for (int j = 0; j < m_nProcCount; ++j) *m_procs[j].target = nullptr;
        dlclose(handle);
        return false;
    }
    // Stored only after the whole loop has passed, so a non-null handle means that all required
    // symbols were found.
    m_hLibrary = handle;
    return true;
}

// --- SerialDllWrapper ---

namespace {
constexpr unsigned kOwnAddress = 14;
// the peer address of a cable call (-1 as the libraries take it)
constexpr unsigned kNoPeer = static_cast<unsigned>(-1);
}  // namespace

// All four symbols are required: a library lacking one of them is not bound, even for calls that
// do not need it.
SerialDllWrapper::SerialDllWrapper(const char* path, void* context) : DllWrapper(context) {
    setModuleName(path ? path : "mvcomm4.dll");
    AddProcInfo("SendCommand", &m_SendCommand, 0);
    AddProcInfo("SendCommands", &m_SendCommands, 0);
    AddProcInfo("DebugArmband", &m_DebugArmband, 0);
    AddProcInfo("DebugStream", &m_DebugStream, 0);
}

SerialDllWrapper::~SerialDllWrapper() = default;

// Passes the code through unchanged and adds a text only for failures; zero and positive results
// leave the error text empty.
int SerialDllWrapper::SetSendError(int rc) {
    // Tested before the general case so that a port that did not open gets its own message.
    if (rc == kErrorPortNotOpened)
        SetLastErrorFormat("Could not communicate with the Armband, error code %d.", rc);
    else if (rc < 0)
        SetLastErrorFormat("Error sending command to armband, error code %d.", rc);
    return rc;
}

// Sends one command line. The peer counts only when wireless is nonzero; a cable call passes
// kNoPeer whatever the caller gave.
int SerialDllWrapper::Send(const char* port, signed char wireless, int peer, CUICallback callback, const char* command,
                           char* response, unsigned* responseSize) {
    if (!Init()) return kErrorNotBound;
    auto fn = reinterpret_cast<CuiSendCommandFn>(m_SendCommand);
    // the library takes a writable line (it never writes to it)
    std::string line = command ? command : "";
    // The line's buffer lives only for this call. A null command is passed on as null, not as an
    // empty line. The response capacity goes by value, so *responseSize is not updated, and a null
    // pointer gives capacity 0.
    return SetSendError(fn(port, kOwnAddress, wireless ? static_cast<unsigned>(peer) : kNoPeer, wireless ? 1 : 0,
                           callback, command ? line.data() : nullptr, response, responseSize ? *responseSize : 0));
}

// Replies come back inside the batch, which the library receives by reference; peer and wireless
// work as in the single-command form.
int SerialDllWrapper::Send(const char* port, signed char wireless, int peer, CUICallback callback,
                           CCmdResponseList& batch) {
    if (!Init()) return kErrorNotBound;
    auto fn = reinterpret_cast<CuiSendCommandsFn>(m_SendCommands);
    return SetSendError(
        fn(port, kOwnAddress, wireless ? static_cast<unsigned>(peer) : kNoPeer, wireless ? 1 : 0, callback, batch));
}

// Cable only: no peer address can be given.
int SerialDllWrapper::DebugArmband(const char* port, CUICallback callback) {
    if (!Init()) return kErrorNotBound;
    return SetSendError(reinterpret_cast<CuiDebugArmbandFn>(m_DebugArmband)(port, kOwnAddress, kNoPeer, callback));
}

// Takes no port and hands its arguments on as they are; failures get the same texts as the send
// calls.
int SerialDllWrapper::DebugStream(unsigned a, unsigned char* data, unsigned b, CUICallback callback) {
    if (!Init()) return kErrorNotBound;
    return SetSendError(reinterpret_cast<CuiDebugStreamFn>(m_DebugStream)(a, data, b, callback));
}

// --- USBDllWrapper ---

namespace {
using ModeFn = QvUsbModeCall*;
using QueryFn = QvUsbModeQuery*;
using PortsFn = QvUsbPorts*;
using PortsAndTypesFn = QvUsbPortsAndTypes*;
using PortTypeFn = QvUsbPortType*;
using PortTypeAndDeviceFn = QvUsbPortTypeAndDevice*;
}  // namespace

// The mode is only stored here; it becomes the first argument of the mode-dependent library calls,
// so SetDriverMode acts on those that follow.
USBDllWrapper::USBDllWrapper(const char* path, void* context, unsigned driverMode)
    : DllWrapper(context), m_driverMode(driverMode) {
    setModuleName(path ? path : "mvusb4.dll");
    AddProcInfo("InstallDriver", &m_InstallDriver, 0);
    AddProcInfo("RemoveDriver", &m_RemoveDriver, 0);
    AddProcInfo("IsDriverInstalled", &m_IsDriverInstalled, 0);
    AddProcInfo("IsDriverCurrent", &m_IsDriverCurrent, 0);
    AddProcInfo("CanInstallDriver", &m_CanInstallDriver, 0);
    AddProcInfo("GetArmbandPorts", &m_GetArmbandPorts, 0);
    AddProcInfo("GetWirelessPorts", &m_GetWirelessPorts, 0);
    AddProcInfo("GetPortsAndTypes", &m_GetPortsAndTypes, 0);
    AddProcInfo("GetPortType", &m_GetPortType, 0);
    AddProcInfo("GetPortTypeAndDevice", &m_GetPortTypeAndDevice, 0);
    AddProcInfo("IsArmbandDriverLoaded", &m_IsArmbandDriverLoaded, 0);
    AddProcInfo("IsWirelessDriverLoaded", &m_IsWirelessDriverLoaded, 0);
    AddProcInfo("IsArmbandDriverZombied", &m_IsArmbandDriverZombied, 0);
    AddProcInfo("IsWirelessDriverZombied", &m_IsWirelessDriverZombied, 0);
    AddProcInfo("RemoveArmbandDriverZombie", &m_RemoveArmbandDriverZombie, 0);
    AddProcInfo("RemoveWirelessDriverZombie", &m_RemoveWirelessDriverZombie, 0);
}

USBDllWrapper::~USBDllWrapper() = default;

void USBDllWrapper::SetDriverMode(unsigned mode) { m_driverMode = mode; }
unsigned USBDllWrapper::DriverMode() const { return m_driverMode; }

// Runs a yes-or-no query whose answer goes to out, if given; the return value 0 means that the
// call was made, not that the answer is no. Callers must have run Init, since fn is called
// unchecked.
int USBDllWrapper::Query(void* fn, signed char* out) {
    signed char answer = reinterpret_cast<QueryFn>(fn)(m_driverMode);
    if (out) *out = answer;
    return 0;
}

// Shared by calls that take just the mode. The text holds the value of GetLastError, which may
// differ from the returned rc. Needs a successful Init first.
int USBDllWrapper::ModeCall(void* fn, const char* name) {
    int rc = reinterpret_cast<ModeFn>(fn)(m_driverMode);
    if (rc != 0) SetLastErrorFormat("Error: %s returned error code %ld.", name, lastErrorValue());
    return rc;
}

// Init is tested before the member is read, because the pointer is filled in only by binding. The
// same pattern holds for the one-line methods below.
int USBDllWrapper::InstallDriver() { return Init() ? ModeCall(m_InstallDriver, "InstallDriver") : kErrorNotBound; }
int USBDllWrapper::RemoveDriver() { return Init() ? ModeCall(m_RemoveDriver, "RemoveDriver") : kErrorNotBound; }
int USBDllWrapper::GetIsInstalled(signed char* out) {
    return Init() ? Query(m_IsDriverInstalled, out) : kErrorNotBound;
}
int USBDllWrapper::GetIsCurrent(signed char* out) { return Init() ? Query(m_IsDriverCurrent, out) : kErrorNotBound; }
int USBDllWrapper::GetCanInstallDriver(signed char* out) {
    return Init() ? Query(m_CanInstallDriver, out) : kErrorNotBound;
}
int USBDllWrapper::GetIsArmbandDriverLoaded(signed char* out) {
    return Init() ? Query(m_IsArmbandDriverLoaded, out) : kErrorNotBound;
}
int USBDllWrapper::GetIsWirelessDriverLoaded(signed char* out) {
    return Init() ? Query(m_IsWirelessDriverLoaded, out) : kErrorNotBound;
}
int USBDllWrapper::GetIsArmbandDriverZombied(signed char* out) {
    return Init() ? Query(m_IsArmbandDriverZombied, out) : kErrorNotBound;
}
int USBDllWrapper::GetIsWirelessDriverZombied(signed char* out) {
    return Init() ? Query(m_IsWirelessDriverZombied, out) : kErrorNotBound;
}

// Buffer and count go to the library untouched, so their meaning and limits are those of its
// GetArmbandPorts; any nonzero result counts as a failure.
int USBDllWrapper::GetArmbandPorts(int* ports, unsigned* count) {
    if (!Init()) return kErrorNotBound;
    int rc = reinterpret_cast<PortsFn>(m_GetArmbandPorts)(m_driverMode, ports, count);
    if (rc != 0) SetLastErrorFormat("Error: GetArmbandPorts returned error code %ld.", lastErrorValue());
    return rc;
}

int USBDllWrapper::GetWirelessPorts(int* ports, unsigned* count) {
    if (!Init()) return kErrorNotBound;
    int rc = reinterpret_cast<PortsFn>(m_GetWirelessPorts)(m_driverMode, ports, count);
    if (rc != 0) SetLastErrorFormat("Error: GetWirelessPorts returned error code %ld.", lastErrorValue());
    return rc;
}

int USBDllWrapper::GetArmbandPortsAndTypes(int* ports, int* types, unsigned* count) {
    if (!Init()) return kErrorNotBound;
    // One library function serves both kinds of device: the last argument is 1 for armbands here
    // and 0 in GetWirelessPortsAndTypes. The error texts name the wrapper's method instead, which
    // tells the two apart.
    int rc = reinterpret_cast<PortsAndTypesFn>(m_GetPortsAndTypes)(m_driverMode, ports, types, count, 1);
    if (rc != 0) SetLastErrorFormat("Error: GetArmbandPortsAndTypes returned error code %ld.", lastErrorValue());
    return rc;
}

int USBDllWrapper::GetWirelessPortsAndTypes(int* ports, int* types, unsigned* count) {
    if (!Init()) return kErrorNotBound;
    int rc = reinterpret_cast<PortsAndTypesFn>(m_GetPortsAndTypes)(m_driverMode, ports, types, count, 0);
    if (rc != 0) SetLastErrorFormat("Error: GetWirelessPortsAndTypes returned error code %ld.", lastErrorValue());
    return rc;
}

int USBDllWrapper::GetPortType(int comNumber) {
    if (!Init()) return kErrorNotBound;
    int rc = reinterpret_cast<PortTypeFn>(m_GetPortType)(comNumber);
    // The result doubles as the port type, so only -1 is treated as a failure; other values are
    // returned without an error text.
    if (rc == -1)
        SetLastErrorFormat("Error: GetPortType(%d) returned error code %d (%lu).", comNumber, rc,
                           static_cast<unsigned long>(lastErrorValue()));
    return rc;
}

int USBDllWrapper::GetPortTypeAndDevice(int comNumber, int* type, int* device) {
    if (!Init()) return kErrorNotBound;
    int rc = reinterpret_cast<PortTypeAndDeviceFn>(m_GetPortTypeAndDevice)(comNumber, type, device);
    // Here type and device come back through pointers, so the result is a plain status and any
    // nonzero value is a failure.
    if (rc != 0)
        SetLastErrorFormat("Error: GetPortTypeAndDevice(%d) returned error code %d (%lu).", comNumber, rc,
                           static_cast<unsigned long>(lastErrorValue()));
    return rc;
}

int USBDllWrapper::RemoveArmbandDriverZombie() {
    if (!Init()) return kErrorNotBound;
    int rc = reinterpret_cast<ModeFn>(m_RemoveArmbandDriverZombie)(m_driverMode);
    // Both 0 and 1 pass without an error text and are returned as they are, so callers can tell
    // them apart; a result of 2, for example, sets the text.
    if (rc != 0 && rc != 1)
        SetLastErrorFormat("Error: RemoveArmbandDriverZombie returned error code %d,%ld.", rc, lastErrorValue());
    return rc;
}

int USBDllWrapper::RemoveWirelessDriverZombie() {
    if (!Init()) return kErrorNotBound;
    int rc = reinterpret_cast<ModeFn>(m_RemoveWirelessDriverZombie)(m_driverMode);
    // Same rule as for the armband driver: 0 and 1 are not failures.
    if (rc != 0 && rc != 1)
        SetLastErrorFormat("Error: RemoveWirelessDriverZombie returned error code %d,%ld.", rc, lastErrorValue());
    return rc;
}

// --- UpgradeDllWrapper ---

namespace {
constexpr unsigned long kVersionCapacity = 100;
}  // namespace

// The two Ex entry points are optional, so a library without them still binds and serves the plain
// calls.
UpgradeDllWrapper::UpgradeDllWrapper(const char* path) : DllWrapper(nullptr) {
    setModuleName(path ? path : "mvfirmware4.dll");
    AddProcInfo("doUpgrade", &m_doUpgrade, 0);
    AddProcInfo("getDefaultVersion", &m_getDefaultVersion, 0);
    AddProcInfo("getImageVersion", &m_getImageVersion, 0);
    AddProcInfo("doRestart", &m_doRestart, 0);
    AddProcInfo("doUpgradeEx", &m_doUpgradeEx, kProcOptional);
    AddProcInfo("doRestartEx", &m_doRestartEx, kProcOptional);
}

UpgradeDllWrapper::~UpgradeDllWrapper() = default;

// Sets a text naming the library and the function for a nonzero code, and returns the code so that
// callers can wrap the library call in one expression.
int UpgradeDllWrapper::Failed(int rc, const char* what) {
    if (rc != 0)
        SetLastErrorFormat("%s::%s() returned error code %d, %ld.", moduleName().c_str(), what, rc, lastErrorValue());
    return rc;
}

int UpgradeDllWrapper::DoUpgrade(const char* port, FirmwareProgress progress, unsigned char* image,
                                 unsigned long length, const char* key) {
    if (!Init()) return kErrorNotBound;
    // The library takes the key first and the port after the image, unlike this method's own
    // parameter order.
    return Failed(reinterpret_cast<QvDoUpgradeFn>(m_doUpgrade)(key, image, length, port, progress), "doUpgrade");
}

int UpgradeDllWrapper::DoUpgradeEx(unsigned mode, const char* port, FirmwareProgress progress, unsigned char* image,
                                   unsigned long length, const char* key) {
    // Mode 0 goes through the plain entry point, so it works even when the library lacks
    // doUpgradeEx.
    if (mode == 0) return DoUpgrade(port, progress, image, length, key);
    if (!Init()) return kErrorNotBound;
    // The optional pointer means something only after Init; null then shows that the library does
    // not export the symbol.
    if (!m_doUpgradeEx) {
        SetLastErrorFormat("%s::doUpgradeEx() not supported.", moduleName().c_str());
        return kErrorNotSupported;
    }
    int rc = reinterpret_cast<QvDoUpgradeExFn>(m_doUpgradeEx)(mode, key, image, length, port, progress);
    if (rc != 0)
        SetLastErrorFormat("%s::doUpgradeEx(0x%X) returned error code %d, %ld.", moduleName().c_str(), mode, rc,
                           lastErrorValue());
    return rc;
}

int UpgradeDllWrapper::GetDefaultVersion(const char* port, CStr& version) {
    if (!Init()) return kErrorNotBound;
    char text[kVersionCapacity] = {};
    // A fresh variable for each call, because the library gets its address and may change it.
    unsigned long capacity = kVersionCapacity;
    int rc = reinterpret_cast<QvGetDefaultVersionFn>(m_getDefaultVersion)(port, text, &capacity);
    if (rc == 0) {
        // Ends the text at the last of the 100 bytes in case the library filled the whole buffer.
        // On failure version keeps its previous value.
        text[kVersionCapacity - 1] = '\0';
        version = text;
    }
    return Failed(rc, "getDefaultVersion");
}

int UpgradeDllWrapper::GetImageVersion(unsigned char* image, unsigned long length, CStr& version) {
    if (!Init()) return kErrorNotBound;
    char text[kVersionCapacity] = {};
    unsigned long capacity = kVersionCapacity;
    int rc = reinterpret_cast<QvGetImageVersionFn>(m_getImageVersion)(image, length, text, &capacity);
    if (rc == 0) {
        // Same handling as in GetDefaultVersion, but the version is read from an image in memory,
        // so no port is involved.
        text[kVersionCapacity - 1] = '\0';
        version = text;
    }
    return Failed(rc, "getImageVersion");
}

int UpgradeDllWrapper::DoRestart(const char* port) {
    if (!Init()) return kErrorNotBound;
    return Failed(reinterpret_cast<QvDoRestartFn>(m_doRestart)(port), "doRestart");
}

int UpgradeDllWrapper::DoRestartEx(unsigned mode, const char* port) {
    // As with the upgrade, mode 0 takes the plain call and needs no optional symbol.
    if (mode == 0) return DoRestart(port);
    if (!Init()) return kErrorNotBound;
    if (!m_doRestartEx) {
        SetLastErrorFormat("%s::doRestartEx() not supported.", moduleName().c_str());
        return kErrorNotSupported;
    }
    int rc = reinterpret_cast<QvDoRestartExFn>(m_doRestartEx)(mode, port);
    if (rc != 0)
        SetLastErrorFormat("%s::doRestartEx(0x%X) returned error code %d, %ld.", moduleName().c_str(), mode, rc,
                           lastErrorValue());
    return rc;
}

// --- ErrorUtil, ArmbandHasMergeError ---

std::optional<qvp::Error> ErrorUtil::errorWithCode(unsigned code, const char* format, ...) {
    // Formats the arguments first, then hands the text over as the localized failure reason of an
    // SDK error with the given code.
    CStr text;
    va_list ap;
    va_start(ap, format);
    text.FormatV(format, ap);
    va_end(ap);
    qvp::Dict info;
    info.set(qvp::kLocalizedFailureReasonKey, std::string(text.Buffer()));
    return QVError::errorWithQVErrorCode(code, &info);
}

bool ArmbandHasMergeError(unsigned major, unsigned minor, unsigned revision, unsigned) {
    // Matches exactly one version: 9.2.22 gives true, 9.2.23 and 9.3.22 give false. The fourth
    // number is not looked at.
    return major == 9 && minor == 2 && revision == 22;
}
