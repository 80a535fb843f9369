// Shared set-up of the server tests: a session on a configuration file,
// records with a sealed data dump, log capture and the record frees.
#ifndef QVSDK_TESTS_SERVERFIXTURE_H
#define QVSDK_TESTS_SERVERFIXTURE_H

#include "ArmbandDataBlock.h"
#include "DeviceUtils.h"
#include "ProcessingStandIn.h"
#include "QVSessionManager.h"
#include "QVRecords.h"
#include "WebServices.h"

#include "SdkLog.h"

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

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
    qvtest::TempDir dir{"qvserver"};
    std::string path = dir.file("session.conf");
    explicit ConfFile(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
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

// results come from the records' allocators, so the records' free
inline void freeResults(tagQVDATARESULT* r) { EXPECT_TRUE(DeviceUtils::freeDataResultsStruct(r)); }

// A processData request (id 7, every calculation) of the block's data: the
// call's result code; its results in *out, or freed when out is null; the
// answer's status and how a call without one failed, when asked for.
inline int sendDataRequest(QVSession* session, ArmbandDataBlock& block, tagQVDATARESULT** out = nullptr,
                           int* httpStatus = nullptr, WSNoAnswer* noAnswer = nullptr) {
    tagQVDATAREQUEST req;
    InitDataRequest(&req);
    req.dwRequestId = 7;
    req.dwCalculations = 31;
    req.pArmbandData = block.data();
    tagQVDATARESULT* kept = nullptr;
    const int rc = WS_SendDataRequest(WS_Session(session), &req, out ? out : &kept, httpStatus, noAnswer);
    if (kept) freeResults(kept);
    return rc;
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

// text as one word of a shell command
inline std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Certificates of a test CA (make-test-certs.sh, the script at script) made
// once per run in a private directory, trusted through SSL_CERT_FILE and
// removed at exit; a global test environment.
class TestCerts : public ::testing::Environment {
public:
    explicit TestCerts(const char* script) : script_(script) {}
    static inline std::string dir;
    void SetUp() override {
        tmp_ = std::make_unique<qvtest::TempDir>("qvcerts");
        dir = tmp_->path();
        std::string cmd = "bash " + shellQuoted(script_) + " " + shellQuoted(dir);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    }
    void TearDown() override { tmp_.reset(); }

private:
    const char* script_;
    std::unique_ptr<qvtest::TempDir> tmp_;
};

inline int ignoreSigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

}  // namespace qvtest

#endif
