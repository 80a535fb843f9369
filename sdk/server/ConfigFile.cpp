/*
 * Reads the session settings from an INI file and hands them out as checked values with an error
 * code. The file is read once, in the constructor, so later changes to it are not seen; the
 * INIFile parses that text at a lookup. Lookups can change the INIFile's state, so one ConfigFile
 * must not be used by two threads at once.
 */
#include "ConfigFile.h"

#include "SdkErrors.h"
#include "SdkLog.h"

#include <qvplatform/Log.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

using namespace qvsdk;

std::unique_ptr<ConfigFile> ConfigFile::configFileWithPath(const std::string& path) {
    return std::make_unique<ConfigFile>(path);
}

ConfigFile::ConfigFile(const std::string& path) : m_csConfigFile(path) {
    // An empty path does not stop construction; the getters report it, each testing the stored
    // path first.
    if (path.empty()) logWarn("pConfigFile is NULL");
    configFile = INIFile::INIFileWithContentsOfFile(path);
}

int ConfigFile::getURI(std::string* uri) {
    if (m_csConfigFile.empty()) return QV_ERROR_INVALID_PARAMETER;
    auto v = configFile->privateProfileStringWithSection("Server", "URI");
    if (!v || v->empty()) {
        logWarn("Could not read URI from file %s", m_csConfigFile.c_str());
        return QV_ERROR_INVALID_PARAMETER;
    }
    if (uri) *uri = *v;
    return QV_SUCCESS;
}

int ConfigFile::getNetworkSpeed(int* speed) {
    if (m_csConfigFile.empty()) return QV_ERROR_INVALID_PARAMETER;
    auto v = configFile->privateProfileStringWithSection("Network", "SPEED");
    if (!v || v->empty()) {
        // An unset speed is a success and is written as 0, whereas an unset proxy leaves the
        // caller's variables alone.
        if (speed) *speed = 0;
        return QV_SUCCESS;
    }
    std::string lower = *v;
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes above 0x7F can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int value;
    if (lower == "slow") {
        value = 1;
    } else if (lower == "medium") {
        value = 2;
    } else if (lower == "fast") {
        value = 3;
    } else {
        logWarn("Invalid network value (speed=%s) from file %s", qvp::loggable(*v).c_str(), m_csConfigFile.c_str());
        return QV_ERROR_INVALID_PARAMETER;
    }
    if (speed) *speed = value;
    return QV_SUCCESS;
}

int ConfigFile::getProxyServer(std::string* host, int* port) {
    if (m_csConfigFile.empty()) return QV_ERROR_INVALID_PARAMETER;
    auto h = configFile->privateProfileStringWithSection("Network", "PROXYHOST");
    // Without a host the port is not looked at, so a bad PROXYPORT alone is no error. The caller
    // recognises "no proxy" by its host staying unchanged.
    if (!h || h->empty()) return QV_SUCCESS;
    std::string portText = configFile->privateProfileStringWithSection("Network", "PROXYPORT", "80");
    // leading decimal integer, as atoi reads it, without its overflow
    errno = 0;
    // "8080x" reads as 8080, while "x" reads as 0 and is refused below.
    long value = std::strtol(portText.c_str(), nullptr, 10);
    if (errno == ERANGE) value = value < 0 ? LONG_MIN : LONG_MAX;
    // Tested before the cast to int: with a 64-bit long, 4294967376 would otherwise narrow to 80.
    if (value < 1 || value > 65535) {
        logWarn("Invalid PROXYPORT from file %s: %s", m_csConfigFile.c_str(), qvp::loggable(portText).c_str());
        return QV_ERROR_INVALID_PARAMETER;
    }
    if (host) *host = *h;
    if (port) *port = static_cast<int>(value);
    return QV_SUCCESS;
}

int ConfigFile::getProxyAuth(std::string* username, std::string* password) {
    if (m_csConfigFile.empty()) return QV_ERROR_INVALID_PARAMETER;
    auto u = configFile->privateProfileStringWithSection("Network", "PROXYUSERNAME");
    if (!u || u->empty()) return QV_SUCCESS;
    auto p = configFile->privateProfileStringWithSection("Network", "PROXYPASSWORD");
    // A user name without a password is an error, and neither output is written then.
    if (!p || p->empty()) {
        logWarn("Could not read PROXYPASSWORD from file %s", m_csConfigFile.c_str());
        return QV_ERROR_INVALID_PARAMETER;
    }
    if (username) *username = *u;
    if (password) *password = *p;
    return QV_SUCCESS;
}
