// The session configuration file: the INI reader on any bytes, then every
// getter of the configuration read from the same bytes as a file.
#include "FuzzInput.h"

#include <ConfigFile.h>
#include <INIFile.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        INIFile ini(bytes);
        qvp::Error error;
        if (const INIFile::Sections* all = ini.dictionaryWithError(&error)) {
            for (const auto& [name, keys] : *all)
                for (const auto& [key, value] : keys) {
                    auto back = ini.privateProfileStringWithSection(name, key);
                    if (!back || *back != value) fz::fail("a stored key does not read back", name + "/" + key);
                }
        }
        (void)ini.privateProfileStringWithSection("Server", "URI", "none");
    }
    fz::MemFile file(bytes);
    ConfigFile config(file.path());
    std::string uri, host, user, password;
    int speed = 0, port = -1;
    (void)config.getURI(&uri);
    (void)config.getNetworkSpeed(&speed);
    if (config.getProxyServer(&host, &port) == 0 && port != -1 && (port < 1 || port > 65535))
        fz::fail("proxy port out of range");
    (void)config.getProxyAuth(&user, &password);
    (void)config.getURI(nullptr);
    return 0;
}
