// DeviceLibraries: the device libraries the registry keeps loaded, a row
// each in load order, and the wrappers made on their paths (one serial and
// one upgrade wrapper per armband model, the USB port library's wrapper).
//
// Thread rules: load() and clear() run on the creating thread only. A row's
// wrappers are in place before the next library is opened, so the arrivals
// that the USB port library's load reports (its load starts the device
// maintainer, whose handlers run meanwhile) find every serial and upgrade
// wrapper; the lookups read wrappers that no longer change after that.
#ifndef QVSDK_DEVICELIBRARIES_H
#define QVSDK_DEVICELIBRARIES_H

#include "ArmbandModels.h"
#include "DllWrapper.h"
#include "LibFunctions.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

inline constexpr const char* kQVMissingLibraryException = "QVMissingLibraryException";

// the models with wrappers of their own
inline constexpr size_t kWrappedModelCount = [] {
    size_t n = 0;
    for (const auto& m : qvdll::kArmbandModels) n += qvdll::hasOwnWrappers(m) ? 1 : 0;
    return n;
}();

class DeviceLibraries {
public:
    // a library id's path: the library-name table's, by default
    using PathSource = std::function<std::string(unsigned libraryId)>;
    static std::string libraryPath(unsigned libraryId);

    DeviceLibraries();
    ~DeviceLibraries();
    DeviceLibraries(const DeviceLibraries&) = delete;
    DeviceLibraries& operator=(const DeviceLibraries&) = delete;

    // Opens the libraries of the model table's loader steps in order (serial
    // 24, 25, 26, upgrade 24, 25, 26, USB), logging "Attempting open on
    // {%s}" for each, and makes each one's wrappers after its load (the RX720
    // and the RX710 get two of a kind on one path). The first that does not
    // open logs
    // "Can't load lib: %s" and throws qvp::NamedException
    // "QVMissingLibraryException" ("Unable to load %s"); the rows loaded
    // before stay until clear(). (The first two steps spell "Can_t".)
    void load(const PathSource& paths = libraryPath);
    // Makes every wrapper on its path without opening anything (wrappers
    // bind on first use); for tests of the parts that only hand them out.
    void makeWrappers(const PathSource& paths);
    // the wrappers, then the handles
    void clear();

    // the wrappers that serve a family (the model table's binding model: the
    // communicator's 22 and any other family get the Wisplet's); null before
    // their library loaded
    SerialDllWrapper* serialWrapperForFamily(uint32_t family) const;
    UpgradeDllWrapper* upgradeWrapperForFamily(uint32_t family) const;
    USBDllWrapper* usbWrapper() const { return usb_.get(); }
    // the paths of the libraries opened, in order
    std::vector<std::string> loadedPaths() const;

private:
    struct Loaded {
        unsigned libraryId;
        std::string path;
        LoadedLibrary handle;
    };
    // the wrappers of a model that has its own (the communicator binds as
    // the Wisplet)
    struct ModelWrappers {
        const qvdll::ArmbandModel* model = nullptr;
        std::unique_ptr<SerialDllWrapper> serial;
        std::unique_ptr<UpgradeDllWrapper> upgrade;
    };
    void makeWrappersOf(const qvdll::LoaderStep& step, const std::string& path);
    const ModelWrappers& model(uint32_t family) const;

    std::vector<Loaded> loaded_;
    std::array<ModelWrappers, kWrappedModelCount> models_;
    std::unique_ptr<USBDllWrapper> usb_;
};

#endif
