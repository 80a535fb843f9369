#include "DeviceLibraries.h"

#include "LibFunctions.h"
#include "LibNames.h"
#include "LogDriver.h"

#include <qvplatform/Error.h>

#include <dlfcn.h>

namespace {

// the load order, with each step's error line
struct LoadStep {
    unsigned libraryId;
    const char* failText;
};

constexpr LoadStep kLoadOrder[] = {
    {kLibSerialOrvio24, "Can_t load lib: %s"},  {kLibSerialOrvio25, "Can_t load lib: %s"},
    {kLibSerialOrvio26, "Can't load lib: %s"},  {kLibUpgradeOrvio24, "Can't load lib: %s"},
    {kLibUpgradeOrvio25, "Can't load lib: %s"}, {kLibUpgradeOrvio26, "Can't load lib: %s"},
    {kLibUsbOrvio5, "Can't load lib: %s"},
};

// which libraries serve each armband model; the RX720 and RX710 share theirs
struct ModelLibraries {
    uint32_t family;
    unsigned serialLibrary;
    unsigned upgradeLibrary;
};

constexpr ModelLibraries kModelLibraries[] = {
    {2, kLibSerialOrvio24, kLibUpgradeOrvio24},
    {4, kLibSerialOrvio25, kLibUpgradeOrvio25},
    {8, kLibSerialOrvio26, kLibUpgradeOrvio26},
    {16, kLibSerialOrvio26, kLibUpgradeOrvio26},
};

// the family whose wrappers serve any other family
constexpr uint32_t kFallbackFamily = 4;

}  // namespace

DeviceLibraries::LibraryHandle::~LibraryHandle() {
    if (handle) dlclose(handle);
}

std::string DeviceLibraries::libraryPath(unsigned libraryId) {
    char path[QVDLL_LIBPATH_CSTR_SIZE] = {};
    LoadString(nullptr, libraryId, path, sizeof path);
    return path;
}

DeviceLibraries::DeviceLibraries() {
    for (size_t i = 0; i < models_.size(); ++i) models_[i].family = kModelLibraries[i].family;
    loaded_.reserve(std::size(kLoadOrder));
}

DeviceLibraries::~DeviceLibraries() { clear(); }

void DeviceLibraries::load(const PathSource& paths) {
    for (const auto& step : kLoadOrder) {
        const std::string path = paths(step.libraryId);
        CLogDriver::Instance()->Info("Attempting open on {%s}", path.c_str());
        void* handle = MyLoadLibrary(nullptr, path.c_str());
        if (!handle) {
            CLogDriver::Instance()->Error(step.failText, path.c_str());
            throw qvp::NamedException(kQVMissingLibraryException, "Unable to load " + path);
        }
        loaded_.push_back(Loaded{step.libraryId, path, LibraryHandle(handle)});
        makeWrappersOf(step.libraryId, path);
    }
}

void DeviceLibraries::makeWrappers(const PathSource& paths) {
    for (const auto& step : kLoadOrder) makeWrappersOf(step.libraryId, paths(step.libraryId));
}

void DeviceLibraries::makeWrappersOf(unsigned libraryId, const std::string& path) {
    // the USB wrapper comes after its load: the arrivals during the load need
    // only the serial and upgrade wrappers
    if (libraryId == kLibUsbOrvio5) usb_ = std::make_unique<USBDllWrapper>(path.c_str(), nullptr, 30);
    for (size_t i = 0; i < models_.size(); ++i) {
        if (kModelLibraries[i].serialLibrary == libraryId)
            models_[i].serial = std::make_unique<SerialDllWrapper>(path.c_str());
        if (kModelLibraries[i].upgradeLibrary == libraryId)
            models_[i].upgrade = std::make_unique<UpgradeDllWrapper>(path.c_str());
    }
}

void DeviceLibraries::clear() {
    usb_.reset();
    for (auto& m : models_) {
        m.serial.reset();
        m.upgrade.reset();
    }
    loaded_.clear();
}

const DeviceLibraries::ModelWrappers& DeviceLibraries::model(uint32_t family) const {
    const ModelWrappers* fallback = nullptr;
    for (const auto& m : models_) {
        if (m.family == family) return m;
        if (m.family == kFallbackFamily) fallback = &m;
    }
    return *fallback;
}

SerialDllWrapper* DeviceLibraries::serialWrapperForFamily(uint32_t family) const {
    return model(family).serial.get();
}

UpgradeDllWrapper* DeviceLibraries::upgradeWrapperForFamily(uint32_t family) const {
    return model(family).upgrade.get();
}

std::vector<std::string> DeviceLibraries::loadedPaths() const {
    std::vector<std::string> out;
    for (const auto& l : loaded_) out.push_back(l.path);
    return out;
}
