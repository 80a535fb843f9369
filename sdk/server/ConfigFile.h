// The session configuration file: section Server (URI) and section Network
// (SPEED, PROXYHOST, PROXYPORT, PROXYUSERNAME, PROXYPASSWORD).
//
// Each getter returns an SDK error code: 0, or 4 for any failure (logged at
// warning level). Outputs are written only on success and only where an out
// place is given; a getter that finds no optional setting writes nothing.
#ifndef QVSDK_CONFIGFILE_H
#define QVSDK_CONFIGFILE_H

#include "INIFile.h"

#include <memory>
#include <string>

class ConfigFile {
public:
    static std::unique_ptr<ConfigFile> configFileWithPath(const std::string& path);
    // initWithPath: copies the path and reads the file at once.
    explicit ConfigFile(const std::string& path);

    [[nodiscard]] int getURI(std::string* uri);
    // 0 unset, 1 slow, 2 medium, 3 fast
    [[nodiscard]] int getNetworkSpeed(int* speed);
    // PROXYPORT defaults to "80" and must be 1 to 65535.
    [[nodiscard]] int getProxyServer(std::string* host, int* port);
    [[nodiscard]] int getProxyAuth(std::string* username, std::string* password);

private:
    std::string m_csConfigFile;
    std::shared_ptr<INIFile> configFile;
};

#endif
