// The data clear over the scripted serial library, with its report to the
// local processing stand-in: the wipe batch with the diagnostic line, the
// reboot, and a wipe whose second line fails.
#include "DeviceList.h"
#include "DeviceUtils.h"
#include "ProcessingStandIn.h"
#include "QVArmband.h"
#include "QVSessionManager.h"

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qvp::Error;

const std::string kLib = std::string(QVARM_DIR) + "/lib/";
// Location ID by which the suite finds its armband in the device list; the same number appears in
// QVSTUB_ATTACHED.
constexpr uint32_t kGR24 = 4096;

// Gives a test access to the scripted serial library: it sets the replies and reads back what was
// run. dlopen does not load a library twice, so replies set here reach device code that uses the
// same file.
struct Serial {
    Serial() : handle(dlopen((kLib + "libqvserialorvio24.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Serial() {
        if (handle) dlclose(handle);
    }
    // The caller must name the exact function type, because dlsym returns an untyped address and
    // the cast cannot check it.
    template <typename F>
    F fn(const char* name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    // A nonzero fail makes the command fail instead of answering with the text.
    void reply(const std::string& cmd, const std::string& text, int fail = 0) {
        fn<void (*)(const char*, const char*, int)>("stubarm_set_reply")(cmd.c_str(), text.c_str(), fail);
    }
    // the runs, each the lines it carried
    std::vector<std::vector<std::string>> runs() {
        // The first call, without a buffer, asks for the length; the second fills a buffer with
        // one more byte for the terminator.
        int n = fn<int (*)(char*, int)>("stubarm_log")(nullptr, 0);
        std::string buf(static_cast<size_t>(n) + 1, '\0');
        fn<int (*)(char*, int)>("stubarm_log")(buf.data(), n + 1);
        // One run is open from the start, so lines before the first separator have a place to go.
        std::vector<std::vector<std::string>> out(1);
        std::istringstream in(buf.c_str());
        for (std::string l; std::getline(in, l);) {
            if (l == "--")
                out.emplace_back();
            else if (l != "(caps)")
                out.back().push_back(l);
        }
        // Each "--" ends a run and opens the next, so the last one opened is empty: two finished
        // runs give three entries before this line and two after it.
        out.pop_back();
        return out;
    }
    void* handle;
};

}  // namespace

// Shares one session, one server and one armband across the suite, while the scripted replies are
// set afresh for each test. A test that changes a reply therefore need not put it back.
class ClearStub : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // Writing to a connection the other side has closed would otherwise end the process
        // instead of returning an error.
        std::signal(SIGPIPE, SIG_IGN);
        // set for the whole process: removed at exit
        static qvtest::TempDir dir("qvarmclear");
        dir_ = dir.path();
        QVDevice::setLockDirectory(dir_ + "/quovera/");
        // The attached armband is described through the environment, so this comes before the
        // session and the device list are first used.
        setenv("QVSTUB_ATTACHED", "5:4096:1", 1);
        server_ = new qvtest::ProcessingStandIn();
        // Each report is answered with response code 0, the success that lets a clear go on to the
        // wipe.
        server_->setResponder([](const qvtest::HttpRequest&) {
            qvtest::HttpReply r;
            r.body = qvtest::soapEnvelope(
                "<ns2:ClearResponse><ns2:responseCode>0</ns2:responseCode><ns2:responseTime>1765900000"
                "</ns2:responseTime><ns2:requestId>0</ns2:requestId></ns2:ClearResponse>");
            return r;
        });
        const std::string conf = dir_ + "/qvserver.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the session reads it.
        std::ofstream(conf) << "[Server]\nURI=" << server_->uri() << "\n";
        Error err;
        session_ = QVSessionManager::sharedQVSessionManager()->sessionWithKey("00112233445566778899AABBCCDDEEFF", conf,
                                                                              0, &err);
        ASSERT_TRUE(session_) << err.localizedDescription();
        for (auto& d : DeviceList::sharedDeviceList()->allDevices())
            if (d->locationID() == kGR24) band_ = std::dynamic_pointer_cast<QVArmband>(d);
        ASSERT_NE(band_, nullptr);
        ASSERT_TRUE(band_->takeOwnership(QVDevice::kMainThreadOwner));
        ASSERT_TRUE(band_->linkWithSession(session_));
        band_->setProductCode(200);
    }
    // The armband is closed before the session it is linked to, and the server goes last.
    static void TearDownTestSuite() {
        band_->close();
        band_.reset();
        session_->close();
        session_.reset();
        delete server_;
    }

protected:
    void SetUp() override {
        // The library keeps its state between tests. This must come before the replies below, and
        // it lets a test count runs from zero.
        serial.fn<void (*)()>("stubarm_reset")();
        // 2 | 16 is 18, the number the "get capabilities" reply gives; the two must agree. Bit 16
        // is the diagnostic capability.
        serial.fn<void (*)(unsigned)>("stubarm_set_capabilities")(2 | 16);
        serial.reply("get serial", "Serial number: 4200117\r\n");
        serial.reply("get version", "Version: 8.01.05\r\n");
        serial.reply("get battery", "Battery voltage: 4.100  Max voltage: 4.200 Charged to 77%\r\n");
        serial.reply("file size", "FILE: 9000 bytes of 4194304, 0 percent used\r\n");
        serial.reply("get boardseries", "Series: 14\r\n");
        serial.reply("get capabilities", "Capabilities: 18\r\n");
        serial.reply("diag state", "Diagnostic state: 0\r\n");
        serial.reply("get epoch", "There have been 1300000000 seconds since the epoch.  Time zone -5.\r\n");
        serial.reply("get subject", "Subject: Avery\r\n");
        serial.reply("get birth", "birth: 03/15/1970\r\n");
        serial.reply("get height", "Height: 70\r\n");
        serial.reply("get weight", "Weight: 160\r\n");
        serial.reply("get sex", "Sex: Female\r\n");
        serial.reply("get handed", "Handed: Right \r\n");
        serial.reply("get smoker", "Smoker: Non-smoker \r\n");
        server_->clearRequests();
    }

    Serial serial;
    static std::string dir_;
    static qvtest::ProcessingStandIn* server_;
    static std::shared_ptr<QVSession> session_;
    static std::shared_ptr<QVArmband> band_;
};
std::string ClearStub::dir_;
qvtest::ProcessingStandIn* ClearStub::server_ = nullptr;
std::shared_ptr<QVSession> ClearStub::session_;
std::shared_ptr<QVArmband> ClearStub::band_;

TEST_F(ClearStub, FlagEightWipesTheDiagnosticLogInTheSameBatchAndReboots) {
    Error err;
    // Flag 0x08 asks for the diagnostic log to be wiped along with the data.
    ASSERT_TRUE(band_->clearArmbandData(0x08, &err)) << err.localizedDescription();
    ASSERT_EQ(server_->requests().size(), 1u);
    auto runs = serial.runs();
    ASSERT_EQ(runs.size(), 4u);
    // armband read, subject read, the wipe, the reboot of a family-2 armband
    EXPECT_EQ(runs[2], (std::vector<std::string>{"file init", "diag clear all"}));
    EXPECT_EQ(runs[3], (std::vector<std::string>{"reboot"}));
}

TEST_F(ClearStub, AWipeWhoseSecondLineFailsStillDropsTheCache) {
    serial.reply("diag clear all", "", 1);
    Error err;
    EXPECT_FALSE(band_->clearArmbandData(0x08, &err));
    EXPECT_EQ(err.code(), 15);
    // rfind with position 0 returns 0 only when the text starts with the prefix; what follows it
    // is left open.
    EXPECT_EQ(err.localizedDescription().rfind("Error while clearing armband: ", 0), 0u) << err.localizedDescription();
    // the file was wiped by the first line: what was cached is gone
    EXPECT_FALSE(band_->armbandCache());
    auto runs = serial.runs();
    // Three runs instead of four: no reboot follows a wipe that failed.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2], (std::vector<std::string>{"file init", "diag clear all"}));
}

// An armband without display capability answers the display read with code
// 2: the read still gives the whole dictionary, with the empty display
// settings, and no diagnostic line is run.
TEST_F(ClearStub, ADisplayReadOfCodeTwoGivesTheEmptyDisplaySettings) {
    // The library's own capability setting and the scripted reply are lowered together, so both
    // say that the armband has neither display nor diagnostics.
    serial.fn<void (*)(unsigned)>("stubarm_set_capabilities")(0);
    serial.reply("get capabilities", "Capabilities: 0\r\n");
    std::string list;
    for (int i = 0; i < 6; ++i) list += "Reminder  " + std::to_string(i) + " not set [         0]\n";
    serial.reply("remind list", list);
    serial.reply("get productcode", "Product code: 200\r\n");
    serial.reply("cal dump",
                 " 0:       HF INUSE   input: 120 output: 340\r\n 1:      GSR INUSE   input: -5 output: 77\r\n");
    serial.reply("ret X 00112233445566778899AABBCCDDEEFF", "SECURE-ADDRESS00000000\r\nSECURE-HEXDUMP0A1B2C3D\r\n");
    Error err;
    auto data = band_->readArmbandData(&err);
    ASSERT_TRUE(data) << err.localizedDescription();
    EXPECT_EQ(data->get("QVDisplayConfig").asDict(), DeviceUtils::emptyDisplayConfigDict());
    const qvp::Bytes& block = data->get("QVOpaqueData").asData();
    auto* dump = reinterpret_cast<const tagQVDATADUMP*>(block.data());
    EXPECT_EQ(dump->dwProductCode, 200u);
    EXPECT_EQ(dump->uCalibrationCount, 2u);
    // The eight characters after SECURE-HEXDUMP in the reply plus a terminating zero.
    EXPECT_EQ(dump->uSensorBytes, 9u);
    EXPECT_EQ(dump->uDiagnosticBytes, 0u);
    // The two channels of "cal dump" take 24 bytes each, which makes 48; the sensor part adds 9
    // and there is no diagnostic part.
    EXPECT_EQ(block.size(), QV_SIZE_DATADUMP_HEADER + 48u + 9u);
    for (auto& run : serial.runs())
        for (auto& line : run) EXPECT_NE(line, "diag log");
}
