// Shared set-up of the server tests: a session on a configuration file,
// records with a sealed data dump, log capture and the record frees.
#ifndef QVSDK_TESTS_SERVERFIXTURE_H
#define QVSDK_TESTS_SERVERFIXTURE_H

#include "ProcessingStandIn.h"
#include "QVSessionManager.h"
#include "QVTypes.h"
#include "WebServices.h"

#include "common/SdkLog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvtest {

inline const char* kTestKey = "0123456789ABCDEF0123456789ABCDEF";

struct LogCapture {
    struct Line {
        int level;
        std::string text;
    };
    std::vector<Line> lines;
    std::mutex mutex;
    qvsdk::SdkLogTap tap{[this](int level, const std::string& t) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({level, t});
    }};
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& l : lines)
            if (l.text == text) return true;
        return false;
    }
    bool contains(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& l : lines)
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (auto& l : lines) s += std::to_string(l.level) + " " + l.text + "\n";
        return s;
    }
};

struct ConfFile {
    std::string path;
    explicit ConfFile(const std::string& text) {
        char tmpl[] = "/tmp/qvserverXXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            ssize_t n = write(fd, text.data(), text.size());
            (void)n;
            close(fd);
        }
    }
    ~ConfFile() { std::remove(path.c_str()); }
};

inline std::shared_ptr<QVSession> makeSession(const std::string& confText) {
    ConfFile f(confText);
    qvp::Error err;
    auto s = QVSessionManager::sharedQVSessionManager()->sessionWithKey(kTestKey, f.path, 0, &err);
    EXPECT_TRUE(s) << err.localizedFailureReason();
    return s;
}

inline std::string conf(const std::string& uri, const std::string& network = "") {
    return "[Server]\nURI=" + uri + "\n[Network]\n" + network;
}

// An armband data block: valid records, complete subject, sealed dump.
struct ArmbandDataBlock {
    std::vector<unsigned char> bytes;
    tagQVARMBANDDATA* data() { return reinterpret_cast<tagQVARMBANDDATA*>(bytes.data()); }
    tagQVDATADUMP* dump() { return QVArmbandDataDump(data()); }
    void reseal() { HashDataDump(dump()); }

    ArmbandDataBlock(uint32_t calibrations = 2, const std::string& sensor = "A1B2C3D4", const char* diag = nullptr) {
        uint32_t c = calibrations * QV_SIZE_CALIBRATION;
        uint32_t s = static_cast<uint32_t>(sensor.size() + 1);
        uint32_t d = diag ? static_cast<uint32_t>(std::strlen(diag) + 1) : 0;
        uint32_t total = QV_SIZE_DATADUMP_HEADER + c + s + d;
        bytes.assign(QV_SIZE_ARMBANDDATA + total, 0);
        tagQVARMBANDDATA* a = data();
        InitArmbandData(a);
        InitArmbandConfig(&a->armbandConfig);
        std::strcpy(a->armbandConfig.szSerialNumber, "0123456789");
        std::strcpy(a->armbandConfig.szVersion, "9.2.22");
        a->armbandConfig.uMajor = 9;
        a->armbandConfig.uMinor = 2;
        a->armbandConfig.uRevision = 22;
        a->armbandConfig.uBatteryPct = 87;
        a->armbandConfig.uMemoryFreePct = 40;
        a->armbandConfig.uMemoryTotal = 1048576;
        a->armbandConfig.dwArmbandTime = 1700000000;
        a->armbandConfig.dwReferenceTime = 1700000005;
        a->armbandConfig.nTimezoneOffset = -5;
        a->armbandConfig.dwCapabilities = 0x1A;
        a->armbandConfig.uBoardSeries = 16;
        InitDisplayConfig(&a->displayConfig);
        InitSubjectConfig(&a->subjectConfig);
        std::strcpy(a->subjectConfig.szSubject, "member<&>");
        a->subjectConfig.dwDOB = 19800131;
        a->subjectConfig.uHeight = 70;
        a->subjectConfig.uWeight = 160;
        a->subjectConfig.uGender = 1;
        a->subjectConfig.uHanded = 2;
        a->subjectConfig.uSmokerStatus = 1;
        InitReminders(&a->reminders);
        InitBluetoothConfig(&a->bluetoothConfig);
        tagQVDATADUMP* dp = dump();
        InitDataDump(dp, total, c, s, d);
        dp->dwProductCode = 0x70;
        dp->uCalibrationCount = calibrations;
        dp->uCalibrationBytes = c;
        dp->uSensorBytes = s;
        dp->uDiagnosticBytes = d;
        for (uint32_t i = 0; i < calibrations; ++i) {
            tagQVCALIBRATION* cal = dp->pCalibrations + i;
            cal->lStructSize = QV_SIZE_CALIBRATION;
            std::snprintf(cal->szName, sizeof cal->szName, "chan%u", i % 1000u);
            cal->nInput = static_cast<int32_t>(100 + i);
            cal->nOutput = -static_cast<int32_t>(i + 1);
        }
        std::memcpy(dp->pSensorData, sensor.c_str(), s);
        if (d) std::memcpy(dp->pDiagnostics, diag, d);
        reseal();
    }
};

inline void freeResults(tagQVDATARESULT* r) {
    if (!r) return;
    for (uint32_t i = 0; i < r->uSeriesCount; ++i) std::free(QVDataResultsSeries(r)[i]);
    std::free(r);
}

inline void freeFirmware(tagQVFIRMWARE* f) {
    if (!f) return;
    std::free(f->pImage);
    std::free(f);
}

// "<ns2:name>text</ns2:name>"
inline std::string el(const std::string& name, const std::string& text) {
    return "<ns2:" + name + ">" + text + "</ns2:" + name + ">";
}

inline HttpReply okReply(const std::string& bodyXml, bool soap12 = false) {
    HttpReply r;
    r.body = soapEnvelope(bodyXml, soap12);
    return r;
}

// The text of the first element name in an XML text, "" when absent.
inline std::string textOf(const std::string& xml, const std::string& name) {
    std::string open = "<ns2:" + name + ">";
    auto a = xml.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    auto b = xml.find("</ns2:" + name + ">", a);
    return xml.substr(a, b - a);
}

inline int ignoreSigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

}  // namespace qvtest

#endif
