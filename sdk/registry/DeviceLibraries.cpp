/*
 * Opens the device libraries in the order of the loader steps and keeps, for each armband model
 * with wrappers of its own, a serial and an upgrade wrapper, plus one USB wrapper for all
 * families. load opens each library and makes its wrappers before going on to the next;
 * makeWrappers makes the wrappers alone. The family getters find a model's wrappers through its
 * binding model and lend out plain pointers, which end with clear or when the wrappers are made
 * anew.
 */
#include "DeviceLibraries.h"

#include "LibFunctions.h"
#include "ArmbandModels.h"
#include "LibNames.h"
#include "LogDriver.h"

#include <qvplatform/Error.h>

namespace {

// the error line of a load step: the first two have always been spelt so
const char* failText(size_t step) { return step < 2 ? "Can_t load lib: %s" : "Can't load lib: %s"; }

}  // namespace

std::string DeviceLibraries::libraryPath(unsigned libraryId) {
    // Zeroed, so the result is an empty text if nothing gets written.
    char path[QVDLL_LIBPATH_CSTR_SIZE] = {};
    LoadString(nullptr, libraryId, path, sizeof path);
    return path;
}

DeviceLibraries::DeviceLibraries() {
    size_t k = 0;
    for (const auto& m : qvdll::kArmbandModels)
        if (qvdll::hasOwnWrappers(m)) models_[k++].model = &m;
    // Room for every step up front, so that recording a library just opened need not allocate the
    // list anew.
    loaded_.reserve(qvdll::kLoaderStepCount);
}

DeviceLibraries::~DeviceLibraries() { clear(); }

void DeviceLibraries::load(const PathSource& paths) {
    for (size_t i = 0; i < qvdll::kLoaderSteps.size(); ++i) {
        const auto& step = qvdll::kLoaderSteps[i];
        const std::string path = paths(step.library);
        CLogDriver::Instance()->Info("Attempting open on {%s}", path.c_str());
        void* handle = MyLoadLibrary(nullptr, path.c_str());
        if (!handle) {
            CLogDriver::Instance()->Error(failText(i), path.c_str());
            // Libraries opened by earlier steps stay loaded with their wrappers until clear or the
            // destructor.
            throw qvp::NamedException(kQVMissingLibraryException, "Unable to load " + path);
        }
        loaded_.push_back(Loaded{step.library, path, LoadedLibrary(handle)});
        makeWrappersOf(step, path);
    }
}

void DeviceLibraries::makeWrappers(const PathSource& paths) {
    for (const auto& step : qvdll::kLoaderSteps) makeWrappersOf(step, paths(step.library));
}

void DeviceLibraries::makeWrappersOf(const qvdll::LoaderStep& step, const std::string& path) {
    // the USB wrapper comes after its load: the arrivals during the load need
    // only the serial and upgrade wrappers
    if (step.role == qvdll::LibraryRole::Usb)
        usb_ = std::make_unique<USBDllWrapper>(path.c_str(), nullptr, qvdll::kAllArmbandFamilies);
    for (auto& m : models_) {
        // One step can serve several models; each then gets a wrapper of its own on the same path.
        if (!qvdll::stepServes(step, *m.model)) continue;
        if (step.role == qvdll::LibraryRole::Serial) m.serial = std::make_unique<SerialDllWrapper>(path.c_str());
        if (step.role == qvdll::LibraryRole::Upgrade) m.upgrade = std::make_unique<UpgradeDllWrapper>(path.c_str());
    }
}

void DeviceLibraries::clear() {
    // Wrappers go before the library entries, so none outlives the entry of its library. The model
    // pointers stay, which lets load run again.
    usb_.reset();
    for (auto& m : models_) {
        m.serial.reset();
        m.upgrade.reset();
    }
    loaded_.clear();
}

const DeviceLibraries::ModelWrappers& DeviceLibraries::model(uint32_t family) const {
    const qvdll::ArmbandModel& binding = qvdll::bindingModelForFamily(family);
    for (const auto& m : models_)
        if (m.model == &binding) return m;
    return models_[0];  // every binding model has wrappers of its own
}

SerialDllWrapper* DeviceLibraries::serialWrapperForFamily(uint32_t family) const { return model(family).serial.get(); }

UpgradeDllWrapper* DeviceLibraries::upgradeWrapperForFamily(uint32_t family) const {
    return model(family).upgrade.get();
}

std::vector<std::string> DeviceLibraries::loadedPaths() const {
    std::vector<std::string> out;
    for (const auto& l : loaded_) out.push_back(l.path);
    return out;
}
