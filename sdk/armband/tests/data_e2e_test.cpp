// The data read, the data clear and the firmware write entry end to end: the
// real device libraries talk to emulated armbands on a umockdev test bed, and
// the clear reports to the local stand-in of the data-processing service.
#include "Confoodler.h"
#include "DeviceList.h"
#include "DeviceUtils.h"
#include "LogDriver.h"
#include "ProcessingStandIn.h"
#include "QVArmband.h"
#include "QVError.h"
#include "QVSessionManager.h"
#include "WebServices.h"

#include <libpacket/maintainer.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>
#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>
#include <qv_settings.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvemu::ArmbandKind;
using qvp::Array;
using qvp::Dict;
using qvp::Error;
using qvp::Value;

// Session key of the suite. Tests also hand it to CConfoodler to undo the scrambling of the sensor
// data.
constexpr const char* kKey = "0123456789ABCDEF0123456789ABCDEF";
constexpr uint16_t kOffBodyDelay = 58;
// This and the next two are request codes: the emulator's log holds them in byte 0 of a record,
// and faults are injected by them.
constexpr uint8_t kCrbFile = 0x89;
constexpr uint8_t kCrbParamGet = 0x87;
constexpr uint8_t kCrbParamSet = 0x86;

// One emulated armband with the SDK device that talks to it. The link is declared after the model
// whose handler it calls, so it is destroyed first.
struct Band {
    ArmbandKind kind;
    std::string port;
    uint32_t serial;
    qvemu::UsbTestbed::Id id = 0;
    std::unique_ptr<qvemu::ArmbandModel> model;
    std::unique_ptr<qvemu::ArmbandLink> link;
    std::shared_ptr<QVArmband> device;
};

// Fills in the identity only; the suite setup adds the port id, model, link and device once the
// armband is plugged in.
Band makeBand(ArmbandKind kind, const std::string& port, uint32_t serial) {
    Band b;
    b.kind = kind;
    b.port = port;
    b.serial = serial;
    return b;
}

// Progress as a delegate sees it, with the threads it ran on.
struct Progress : QVProgressDelegate {
    // Guards seen and threads, because reports can arrive on another thread than the one that
    // reads them.
    std::mutex m;
    std::vector<double> seen;
    std::vector<std::thread::id> threads;
    // Runs on the reporting thread after the value is recorded. Tests use it to inject a fault at
    // a known point of a read.
    std::function<void(double)> onReport;
    void progressPercent(double percent, uint64_t) override {
        {
            std::lock_guard<std::mutex> l(m);
            seen.push_back(percent);
            threads.push_back(std::this_thread::get_id());
        }
        // Called with the lock released, so the hook may call values() without blocking itself on
        // a mutex that is not recursive.
        if (onReport) onReport(percent);
    }
    std::vector<double> values() {
        std::lock_guard<std::mutex> l(m);
        return seen;
    }
    // Also true when nothing was reported, so callers check values() as well.
    bool allOn(std::thread::id id) {
        std::lock_guard<std::mutex> l(m);
        for (auto t : threads)
            if (t != id) return false;
        return true;
    }
};

// "file init": the data-file request with op 2
bool sawFileInit(const qvemu::ArmbandModel& model) {
    for (const auto& r : model.requests())
        if (r.record[0] == kCrbFile && r.record[2] == 2 && r.record[3] == 0) return true;
    return false;
}

std::vector<uint8_t> unhex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Two digits make one byte, and a lone digit at the end is ignored: "0A1" gives the single
    // byte 0x0A.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A sealed image of board series for the dictionary form.
qvp::Bytes imageBytes(uint32_t boardSeries, const std::string& body, bool seal = true) {
    // Header and body share one block, with the body directly behind the header, where the copy
    // below puts it.
    qvp::Bytes b(QV_SIZE_FIRMWAREIMAGE + body.size());
    auto* img = reinterpret_cast<tagQVFIRMWAREIMAGE*>(b.data());
    InitFirmwareImage(img);
    img->uBoardSeries = boardSeries;
    img->uLength = static_cast<uint32_t>(body.size());
    std::memcpy(b.data() + QV_SIZE_FIRMWAREIMAGE, body.data(), body.size());
    // Sealing comes after the series, the length and the body have been filled in.
    HashFirmwareImage(img);
    // Flipping one bit of the finished hash gives an image that is well formed except for its
    // seal.
    if (!seal) img->dwHash ^= 1;
    return b;
}

// Describes firmware 9.3.1, the version that the expected refusal texts name. A minimum of 101
// percent makes the battery test fail whatever the charge.
Dict firmwareDict(const qvp::Bytes& image, uint32_t batteryMinimum = 10) {
    Dict d;
    d.set(kQVFWRequestId, uint32_t{7});
    d.set(kQVFWMajor, uint32_t{9});
    d.set(kQVFWMinor, uint32_t{3});
    d.set(kQVFWRevision, uint32_t{1});
    d.set(kQVFWBatteryMinimum, batteryMinimum);
    d.set(kQVFWImage, Value(image));
    return d;
}

struct Lines {
    Lines() { (void)CLogDriver::Instance()->SetLogging(4, 10000, nullptr); }
    qvp::LogCapture capture;
    bool has(const std::string& s) const { return capture.contains(s); }
    // index of the first record holding s, -1 when none
    long at(const std::string& s) const {
        auto r = capture.records();
        for (size_t i = 0; i < r.size(); ++i)
            if (r[i].text.find(s) != std::string::npos) return static_cast<long>(i);
        return -1;
    }
};

}  // namespace

// Runs three emulated armbands, one of each model, with one session and one server for the whole
// suite, because plugging in and opening them is costly to repeat. SetUp puts the key, faults,
// files, calibrations and request logs back before each test. Other parameters keep their values,
// so a test that depends on one sets it itself.
class ArmbandData : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        // set for the whole process: removed at exit
        static qvtest::TempDir dir("qvarmdata");
        lockDir_ = dir.path();
        QVDevice::setLockDirectory(lockDir_ + "/quovera/");
        bed_ = std::make_unique<qvemu::UsbTestbed>();
        // the maintainer thread meets the preload's dlsym once before any
        // library initialiser holds the loader lock
        bed_->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();
        bands_.push_back(makeBand(ArmbandKind::GR24, "1", 4200117));
        bands_.push_back(makeBand(ArmbandKind::Wisplet, "2", 4200118));
        bands_.push_back(makeBand(ArmbandKind::RX720, "3", 4200119));
        for (Band& b : bands_) {
            b.id = bed_->plug(static_cast<std::uint16_t>(b.kind), b.port);
            b.model = std::make_unique<qvemu::ArmbandModel>(b.kind, b.serial);
            // Delays asked of the model are slept for real, so a test can make one request overlap
            // another.
            b.model->setSleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
            b.link =
                std::make_unique<qvemu::ArmbandLink>(bed_->masterFd(b.id), qvemu::ArmbandLink::Options{false, 921600});
            // The handler is installed before the link starts, so the first request already finds
            // someone to answer it.
            b.link->setHandler(b.model->handler());
            b.link->start();
        }
        server_ = std::make_unique<qvtest::ProcessingStandIn>();
        // The responder looks up the current code on each request, so setServerCode takes effect
        // without installing a new one.
        server_->setResponder([](const qvtest::HttpRequest& r) { return responder_(r); });
        std::string conf = lockDir_ + "/qvserver.conf";
        // The stream is a temporary and closes here, which completes the file before the session
        // is created from it.
        std::ofstream(conf) << "[Server]\nURI=" << server_->uri() << "\n[Network]\n";
        Error err;
        session_ = QVSessionManager::sharedQVSessionManager()->sessionWithKey(kKey, conf, 0, &err);
        ASSERT_TRUE(session_) << err.localizedDescription();
        DeviceList* list = DeviceList::sharedDeviceList();
        list->setCurrentSession(session_);
        for (Band& b : bands_) {
            // one armband of each model
            for (auto& d : list->allDevices())
                if (d->className() == expectedClass(b.kind)) b.device = std::dynamic_pointer_cast<QVArmband>(d);
            ASSERT_TRUE(b.device) << expectedClass(b.kind);
            Error oe;
            ASSERT_TRUE(list->openDeviceByDeviceID(b.device->deviceID(), &oe)) << oe.localizedDescription();
            // Besides checking that the armband answers, the query stores the product code in the
            // device.
            ASSERT_TRUE(b.device->productCode(&oe)) << oe.localizedDescription();
        }
    }
    // Devices are closed while their links still answer. The bands, whose links use descriptors of
    // the test bed, are destroyed before the bed itself.
    static void TearDownTestSuite() {
        for (Band& b : bands_) {
            if (b.device) b.device->close();
            b.device.reset();
            b.link->stop();
        }
        // The session is still null if the setup stopped early, since this teardown runs even
        // then.
        if (session_) session_->close();
        session_.reset();
        bands_.clear();
        server_.reset();
        bed_.reset();
    }
    // Class name the device list gives for a model; this is how the setup matches each device to
    // its emulator.
    static std::string expectedClass(ArmbandKind k) {
        switch (k) {
            case ArmbandKind::GR24: return "QVGR24";
            case ArmbandKind::Wisplet: return "QVWisplet";
            default: return "QVRX720";
        }
    }

    void SetUp() override {
        ASSERT_TRUE(qvemu::UsbTestbed::available()) << "run under umockdev-wrapper";
        setServerCode(0);
        server_->clearRequests();
        // One test replaces the key with unusable ones, so it is restored here for the next.
        session_->setKey(kKey);
        for (Band& b : bands_) {
            b.model->clearFaults();
            b.model->dataFile().clearFaults();
            // An armband is empty unless the test gives it a file.
            b.model->dataFile().setFile({});
            b.model->clearLog();
            // two channel calibrations in use
            b.model->tables().setCalibration(0, {120, 340, 0x7F, 0});
            b.model->tables().setCalibration(1, {-5, 77, 0x7F, 2});
        }
    }

    // Returns a reference, so a kind that is not in the list falls back to the first armband.
    static Band& band(ArmbandKind k) {
        for (Band& b : bands_)
            if (b.kind == k) return b;
        return bands_.front();
    }

    // the stand-in answers clearData with this result code; -1 drops the
    // connection
    static void setServerCode(int code) {
        std::lock_guard<std::mutex> l(replyMutex_);
        serverCode_ = code;
    }
    static qvtest::HttpReply responder_(const qvtest::HttpRequest& request) {
        // A data request gets a fixed result of two series with two values each; serverCode_
        // affects only the answer to a clear.
        if (request.element == "DataRequest") {
            auto el = [](const std::string& n, const std::string& t) {
                return "<ns2:" + n + ">" + t + "</ns2:" + n + ">";
            };
            std::string series;
            for (int i = 0; i < 2; ++i)
                series += el("series", el("start", "1765800000") + el("end", "1765800120") + el("period", "60") +
                                           el("type", std::to_string(i + 1)) + el("size", "2") + el("sessionNum", "0") +
                                           el("values", "1.5") + el("values", "2.5"));
            qvtest::HttpReply r;
            r.body = qvtest::soapEnvelope(
                el("DataResponse", el("responseCode", "0") + el("responseTime", "1765900000") + el("requestId", "7") +
                                       el("start", "1765800000") + el("end", "1765800120") + el("sessionCount", "1") +
                                       el("seriesCount", "2") + el("calculations", "31") + series));
            return r;
        }
        int code;
        {
            // The code is copied under the lock and the reply is built after its release, so a
            // test setting the code never waits for that work.
            std::lock_guard<std::mutex> l(replyMutex_);
            code = serverCode_;
        }
        qvtest::HttpReply r;
        if (code < 0) {
            r.drop = true;
            return r;
        }
        r.body = qvtest::soapEnvelope("<ns2:ClearResponse><ns2:responseCode>" + std::to_string(code) +
                                      "</ns2:responseCode><ns2:responseTime>1765900000</ns2:responseTime>"
                                      "<ns2:requestId>0</ns2:requestId></ns2:ClearResponse>");
        return r;
    }

    static std::string lockDir_;
    static std::unique_ptr<qvemu::UsbTestbed> bed_;
    static std::vector<Band> bands_;
    static std::unique_ptr<qvtest::ProcessingStandIn> server_;
    static std::shared_ptr<QVSession> session_;
    static std::mutex replyMutex_;
    // Written by the test and read while the server answers a request, so it is accessed only with
    // replyMutex_ held.
    static int serverCode_;
};
std::string ArmbandData::lockDir_;
std::unique_ptr<qvemu::UsbTestbed> ArmbandData::bed_;
std::vector<Band> ArmbandData::bands_;
std::unique_ptr<qvtest::ProcessingStandIn> ArmbandData::server_;
std::shared_ptr<QVSession> ArmbandData::session_;
std::mutex ArmbandData::replyMutex_;
int ArmbandData::serverCode_ = 0;

// ------------------------------------------------------------------ read

TEST_F(ArmbandData, ReadGivesTheDictionaryAndASealedDumpOfTheArmbandsFile) {
    struct Case {
        ArmbandKind kind;
        size_t fileSize;
        bool diagnostics;  // the model has capability bit 0x10
        bool bluetooth;
    } cases[] = {{ArmbandKind::GR24, 9000, false, false},
                 {ArmbandKind::Wisplet, 300, true, false},
                 {ArmbandKind::RX720, 200, true, true},
                 // a dump long enough to be taken over from its reply
                 {ArmbandKind::Wisplet, 600000, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(expectedClass(c.kind));
        Band& b = band(c.kind);
        const auto file = qvemu::DataFileBuilder::pattern(c.fileSize, static_cast<uint32_t>(c.fileSize));
        b.model->dataFile().setFile(file);
        Lines lines;
        Progress progress;
        Error err(qvp::kGeneralErrorDomain, 4242);  // a success leaves it as it was
        auto data = b.device->readArmbandDataWithDelegate(&progress, 9, &err);
        ASSERT_TRUE(data) << err.localizedDescription();
        EXPECT_EQ(err.code(), 4242);
        // The list is exact, because other tests hook faults onto some of these values. Moving a
        // report means moving the fault points in those tests too.
        EXPECT_EQ(progress.values(), (std::vector<double>{0, 2, 4, 8, 11, 14, 17, 96, 100}));
        for (const char* k : {kQVArmbandConfigKey, kQVDisplayConfigKey, kQVSubjectConfigKey, kQVReminderKey,
                              kQVBluetoothConfigKey, kQVOpaqueData})
            EXPECT_TRUE(data->contains(k)) << k;
        // The key is present even on a model without Bluetooth; it then holds the empty
        // configuration.
        if (!c.bluetooth) {
            EXPECT_EQ(data->get(kQVBluetoothConfigKey).asDict(), DeviceUtils::emptyBluetoothConfigDict());
        }

        const qvp::Bytes& block = data->get(kQVOpaqueData).asData();
        // Fatal on failure, since the casts and field reads below need at least a full header.
        ASSERT_GE(block.size(), QV_SIZE_DATADUMP_HEADER);
        // the dump is read as the service would: copied, re-pointed, checked
        std::vector<uint8_t> copy(block.begin(), block.end());
        auto* dump = reinterpret_cast<tagQVDATADUMP*>(copy.data());
        // Pointers inside the dump cannot survive a copy. This sets them to addresses within the
        // copy, and it has to run before any of them is followed.
        FixupDataDump(dump);
        EXPECT_EQ(dump->lStructSize, block.size());
        EXPECT_TRUE(ValidateDataDump(dump));
        EXPECT_EQ(dump->dwProductCode, qvemu::modelInfo(c.kind).productCode);
        ASSERT_EQ(dump->uCalibrationCount, 2u);
        // Two records of 24 bytes each.
        EXPECT_EQ(dump->uCalibrationBytes, 48u);
        EXPECT_STREQ(dump->pCalibrations[0].szName, "HF");
        EXPECT_EQ(dump->pCalibrations[0].nInput, 120);
        EXPECT_EQ(dump->pCalibrations[1].nOutput, 77);
        // the sensor part is the scrambled file as hex; unscrambled with the
        // session key it is the armband's file exactly
        ASSERT_EQ(dump->uSensorBytes, 2 * c.fileSize + 1);
        // Each file byte takes two digits and a zero ends the text: a file of 300 bytes gives
        // uSensorBytes 601, of which 600 are digits. The terminator is left out of the string and
        // checked by itself.
        std::string hex(reinterpret_cast<const char*>(dump->pSensorData), dump->uSensorBytes - 1);
        EXPECT_EQ(dump->pSensorData[dump->uSensorBytes - 1], 0);
        std::vector<uint8_t> bytes = unhex(hex);
        CConfoodler k(kKey);
        // Works in place and returns 0 on success, so bytes holds the plain file afterwards.
        ASSERT_EQ(k.Deconfoodle(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
        EXPECT_TRUE(bytes == file);
        if (c.diagnostics) {
            // A length of 1 would be a terminator without any text.
            ASSERT_GT(dump->uDiagnosticBytes, 1u);
            ASSERT_NE(dump->pDiagnostics, nullptr);
            EXPECT_EQ(std::strlen(dump->pDiagnostics) + 1, dump->uDiagnosticBytes);
            EXPECT_NE(std::string(dump->pDiagnostics).find("beef"), std::string::npos) << dump->pDiagnostics;
        } else {
            EXPECT_EQ(dump->uDiagnosticBytes, 0u);
            EXPECT_EQ(dump->pDiagnostics, nullptr);
            // With no diagnostics the size is fully accounted for: header, 48 bytes of
            // calibrations and the sensor text, with nothing in between.
            EXPECT_EQ(dump->lStructSize, QV_SIZE_DATADUMP_HEADER + 48 + dump->uSensorBytes);
        }
        // the off-body delay is back to its normal value
        EXPECT_EQ(b.model->paramU32(kOffBodyDelay), 160u);
        // the key is never written to the log
        EXPECT_TRUE(lines.has("Retrieving armband data."));
        EXPECT_FALSE(lines.has(kKey));
        // The retrieval command has the key as its argument, so the command line itself must stay
        // out of the log too.
        EXPECT_FALSE(lines.has("ret X"));
        // the dictionary converts into the flat record
        tagQVARMBANDDATA* record = nullptr;
        ASSERT_TRUE(DeviceUtils::armbandDataDict(&*data, &record));
        EXPECT_TRUE(ValidateDataDump(QVArmbandDataDump(record)));
        // The record belongs to the caller, who returns it through the matching free function.
        EXPECT_TRUE(DeviceUtils::freeArmbandDataStruct(record));
    }
}

// Follows the data all the way: the dictionary read from the armband goes into a request
// dictionary, that becomes a flat record, and the record is sent. The result that comes back is
// one object which owns its series.
TEST_F(ArmbandData, TheReadDataGoesToTheServiceAndItsSeriesAreNeverFreedAsResults) {
    Band& b = band(ArmbandKind::Wisplet);
    b.model->dataFile().setFile(qvemu::DataFileBuilder::pattern(700));
    Error err;
    auto data = b.device->readArmbandData(&err);
    ASSERT_TRUE(data) << err.localizedDescription();
    Dict request;
    request.set(kQVDataRequestId, uint32_t{7});
    request.set(kQVDataRequestCalculations, uint32_t{31});
    request.set(kQVArmbandData, *data);
    tagQVDATAREQUEST* record = nullptr;
    ASSERT_TRUE(DeviceUtils::dataRequestDict(&request, &record));
    tagQVDATARESULT* result = nullptr;
    ASSERT_EQ(WS_SendDataRequest(WS_Session(session_.get()), record, &result), 0);
    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].element, "DataRequest");
    EXPECT_TRUE(reqs[0].schemaValid) << reqs[0].schemaError;
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->uSeriesCount, 2u);
    tagQVDATASERIES* first = QVDataResultsSeries(result)[0];
    EXPECT_EQ(first->uValueCount, 2u);
    // A series pointer is not a result: the free function refuses it and returns false. The result
    // stays intact and is freed by the next call.
    EXPECT_FALSE(DeviceUtils::freeDataResultsStruct(reinterpret_cast<tagQVDATARESULT*>(first)));
    EXPECT_TRUE(DeviceUtils::freeDataResultsStruct(result));
    EXPECT_TRUE(DeviceUtils::freeDataRequestStruct(record));
}

TEST_F(ArmbandData, AnEmptyArmbandGivesTheScrambledPlaceholder) {
    Band& b = band(ArmbandKind::GR24);
    Error err;
    auto data = b.device->readArmbandData(&err);
    ASSERT_TRUE(data) << err.localizedDescription();
    const qvp::Bytes& block = data->get(kQVOpaqueData).asData();
    std::vector<uint8_t> copy(block.begin(), block.end());
    auto* dump = reinterpret_cast<tagQVDATADUMP*>(copy.data());
    FixupDataDump(dump);
    // Eight bytes as sixteen hex digits plus the terminator. The file is empty because SetUp left
    // it so.
    ASSERT_EQ(dump->uSensorBytes, 17u);
    std::vector<uint8_t> bytes = unhex(std::string(reinterpret_cast<const char*>(dump->pSensorData), 16));
    CConfoodler k(kKey);
    ASSERT_EQ(k.Deconfoodle(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0xFF));
}

TEST_F(ArmbandData, AnUnusableSessionKeyIsRefusedBeforeAnythingIsSent) {
    Band& b = band(ArmbandKind::GR24);
    b.model->setParamU32(kOffBodyDelay, 160);
    // Each key is empty or holds something besides hex digits: a blank, a semicolon with more
    // text, other letters or a tab.
    for (const char* key : {"", "01 23", "0123;get serial", "XYZ", "01\t23"}) {
        SCOPED_TRACE(key);
        session_->setKey(key);
        b.model->clearLog();
        Lines lines;
        Error err;
        EXPECT_FALSE(b.device->readArmbandData(&err));
        EXPECT_EQ(err.code(), 25);
        EXPECT_EQ(err.localizedDescription(), "Error while querying sssion key");
        // Not even the off-body delay is written, so a refused key leaves nothing to restore.
        EXPECT_EQ(b.model->requestCount(), 0u);
        // An empty string is found in any text, so the search would say nothing about the empty
        // key.
        if (*key) {
            EXPECT_FALSE(lines.has(key));
        }
    }
    EXPECT_EQ(b.model->paramU32(kOffBodyDelay), 160u);
}

// Breaks the read at each of its stages in turn. Whatever stage fails, the caller gets code 15,
// the delay is back at 160 and the armband's file has not been wiped.
TEST_F(ArmbandData, EveryFailedReadSetsTheShortOffBodyDelayAgain) {
    Band& b = band(ArmbandKind::GR24);
    using qvemu::BulkFault;
    using Model = qvemu::ArmbandModel;
    // faults set after a progress report of the read
    using Step = std::pair<double, std::function<void(Model&)>>;
    // Queues five faults, numbered 0 to 4, so that repeated bulk requests go unanswered as well.
    auto noAnswer = [](Model& m) {
        for (int r = 0; r < 5; ++r) m.dataFile().addFault({BulkFault::Kind::NoAnswer, r, 0, 0});
    };
    struct Case {
        const char* what;
        // Each step pairs a progress value with the fault to set when it is reported. The first
        // case has a second step that lifts the refusal at 2; otherwise the write that restores
        // the delay would be refused too.
        std::vector<Step> steps;
        const char* logged;
    } cases[] = {
        {"the long delay is refused",
         {{0, [](Model& m) { m.failStatus(kCrbParamSet, kOffBodyDelay, -1); }},
          {2, [](Model& m) { m.clearFailStatus(); }}},
         "Error while setting armband offbody"},
        {"the configuration read is refused",
         {{2, [](Model& m) { m.failStatus(kCrbParamGet, 29, -1); }}},
         "Error while querying armband"},
        {"the subject read is refused",
         {{8, [](Model& m) { m.failStatus(kCrbParamGet, -1, -1); }}},
         "Error while querying armband"},
        {"the product code of the retrieval is refused",
         {{17, [](Model& m) { m.failStatus(kCrbParamGet, -1, -1); }}},
         "Error while querying armband"},
        {"the retrieve's size request is refused",
         {{17, [](Model& m) { m.dataFile().setSizeStatus(-1); }}},
         "Error while querying armband"},
        {"the bulk requests go unanswered", {{17, noAnswer}}, "Error while querying armband"},
        {"the bulk stream hangs up mid-file",
         {{17,
           [](Model& m) {
               m.dataFile().addFault({BulkFault::Kind::HangUp, 1, BulkFault::kMiddle, 0});
           }}},
         "Error while querying armband"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        b.model->clearFaults();
        // The forced size status is lifted for each case, or the one set by an earlier case would
        // fail the later ones too soon.
        b.model->dataFile().setSizeStatus(std::nullopt);
        b.model->dataFile().setFile(qvemu::DataFileBuilder::pattern(20000));
        // 1234 is not the normal value, so finding 160 afterwards shows that the read itself wrote
        // the delay.
        b.model->setParamU32(kOffBodyDelay, 1234);
        b.model->clearLog();
        Progress progress;
        size_t next = 0;
        // Steps are used up in order, one for each matching report. Comparing doubles with ==
        // works here because the reports are whole numbers.
        progress.onReport = [&](double percent) {
            if (next < c.steps.size() && percent == c.steps[next].first) c.steps[next++].second(*b.model);
        };
        Lines lines;
        Error err;
        EXPECT_FALSE(b.device->readArmbandDataWithDelegate(&progress, 0, &err));
        // Shows that the read got as far as each fault point; without this, a read that failed
        // earlier for another reason would pass.
        EXPECT_EQ(next, c.steps.size());
        EXPECT_EQ(err.code(), 15) << err.localizedDescription();
        EXPECT_TRUE(lines.has(c.logged));
        EXPECT_EQ(b.model->paramU32(kOffBodyDelay), 160u);
        EXPECT_FALSE(sawFileInit(*b.model));
    }
    b.model->clearFaults();
    b.model->dataFile().setSizeStatus(std::nullopt);
    b.model->dataFile().clearFaults();
}

TEST_F(ArmbandData, AFileLargerThanTheReplyBufferIsRefusedByNameAndKept) {
    Band& b = band(ArmbandKind::GR24);
    constexpr uint32_t kSeed = 11;
    // 3145728 is 3 * 1024 * 1024 and the largest file that is accepted; the second size is one
    // byte over it.
    for (uint32_t size : {3145728u, 3145729u, 4194304u}) {
        SCOPED_TRACE(size);
        // The content is computed from the index and the seed, so the check further down needs no
        // second copy of a file of several megabytes.
        b.model->dataFile().setGeneratedFile(size, kSeed);
        b.model->setParamU32(kOffBodyDelay, 1234);
        b.model->clearLog();
        Lines lines;
        Error err;
        auto data = b.device->readArmbandData(&err);
        EXPECT_EQ(b.model->paramU32(kOffBodyDelay), 160u);
        EXPECT_EQ(b.model->dataFile().usedSize(), size);
        EXPECT_FALSE(sawFileInit(*b.model));
        if (size <= 3145728u) {
            ASSERT_TRUE(data) << err.localizedDescription();
            const qvp::Bytes& block = data->get(kQVOpaqueData).asData();
            std::vector<uint8_t> copy(block.begin(), block.end());
            auto* dump = reinterpret_cast<tagQVDATADUMP*>(copy.data());
            FixupDataDump(dump);
            // For the accepted size this is 2 * 3145728 + 1 = 6291457 bytes of text.
            ASSERT_EQ(dump->uSensorBytes, 2 * size + 1);
            std::vector<uint8_t> bytes = unhex(std::string(reinterpret_cast<const char*>(dump->pSensorData), 2 * size));
            CConfoodler k(kKey);
            ASSERT_EQ(k.Deconfoodle(bytes.data(), static_cast<unsigned>(bytes.size())), 0);
            // The loop stops at the first difference and makes a single check, instead of one
            // expectation for each of three million bytes.
            bool same = true;
            for (uint32_t i = 0; i < size && same; ++i)
                same = bytes[i] == qvemu::DataFileServer::generatedByte(i, kSeed);
            EXPECT_TRUE(same);
            // The accepted size ends here; what follows applies to the two refused sizes.
            continue;
        }
        EXPECT_FALSE(data);
        EXPECT_EQ(err.code(), 15);
        const std::string want = "the armband holds " + std::to_string(size) + " bytes of data, more than the 3145728";
        EXPECT_NE(err.localizedDescription().find(want), std::string::npos) << err.localizedDescription();
        EXPECT_TRUE(lines.has(want));
        // refused before any of the file was asked for
        EXPECT_TRUE(b.model->dataFile().bulkRequests().empty());
    }
    b.model->dataFile().setFile({});
}

// ------------------------------------------------------------------ clear

TEST_F(ArmbandData, TheClearNeverWipesWhenTheServiceRefusesOrIsDown) {
    Band& b = band(ArmbandKind::GR24);
    // A nonzero answer from the service is reported as 24 with its number in the text, and a
    // dropped connection as 23. For the latter the table leaves the number open, so only the start
    // of the text is compared.
    struct Case {
        int server;
        int code;
        const char* text;
    } cases[] = {{5, 24, "Error while clearing armband: Server Error 5"},
                 {-1, 23, "Error while clearing armband: Server Error "}};
    const auto file = qvemu::DataFileBuilder::pattern(400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        setServerCode(c.server);
        b.model->dataFile().setFile(file);
        b.model->clearLog();
        Error err;
        // The flags also ask for the optional wipes, none of which may happen once the report has
        // failed.
        EXPECT_FALSE(b.device->clearArmbandData(0x0F, &err));
        EXPECT_EQ(err.code(), c.code);
        EXPECT_EQ(err.localizedDescription().rfind(c.text, 0), 0u) << err.localizedDescription();
        EXPECT_FALSE(sawFileInit(*b.model));
        EXPECT_EQ(b.model->dataFile().file(), file);
    }
}

TEST_F(ArmbandData, TheClearWipesAndRewritesInItsFixedOrder) {
    struct Case {
        ArmbandKind kind;
        // 0x1F sets all five bits; 0x17 leaves out 0x08, the diagnostic wipe. The GR24 has no
        // Bluetooth, so its line must be absent even with every bit set.
        uint32_t flags;
        std::vector<const char*> order;  // the info lines, in order
        std::vector<const char*> absent;
    } cases[] = {
        {ArmbandKind::GR24,
         0,
         {"Clearing armband data."},
         {"Clearing display config data.", "Clearing subject config data.", "Clearing reminders."}},
        // no diagnostic capability: neither the diagnostic wipe nor the reboot
        {ArmbandKind::GR24,
         0x1F,
         {"Clearing display config data.", "Clearing subject config data.", "Clearing reminders."},
         {"Clearing bluetooth config data."}},
        {ArmbandKind::RX720,
         0x17,
         {"Clearing display config data.", "Clearing bluetooth config data.", "Clearing subject config data.",
          "Clearing reminders."},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + expectedClass(c.kind));
        Band& b = band(c.kind);
        b.model->dataFile().setFile(qvemu::DataFileBuilder::pattern(400));
        b.model->setParamText(48, "Avery");
        Error pre;
        // Fills the cache, so that the clear has something to drop.
        ASSERT_TRUE(b.device->readArmbandConfig(&pre)) << pre.localizedDescription();
        ASSERT_TRUE(b.device->armbandCache());
        server_->clearRequests();
        Lines lines;
        Error err(qvp::kGeneralErrorDomain, 4242);
        EXPECT_TRUE(b.device->clearArmbandData(c.flags, &err)) << err.localizedDescription();
        EXPECT_EQ(err.code(), 4242);
        EXPECT_TRUE(sawFileInit(*b.model));
        EXPECT_TRUE(b.model->dataFile().file().empty());
        // the configuration cached before the wipe is gone; a rewrite may
        // have read the wiped armband's since
        if (auto cache = b.device->armbandCache()) {
            EXPECT_EQ(cache->get(kQVMemoryFreePct).asUInt32(), 100u);
        } else {
            // Without flags nothing is rewritten, so nothing reads the configuration again and the
            // cache stays empty.
            EXPECT_EQ(c.flags, 0u);
        }
        auto reqs = server_->requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].element, "ClearRequest");
        // at() returns -1 for a line that was not logged, so starting from -1 makes a missing line
        // fail just as one out of order does.
        long last = -1;
        for (const char* line : c.order) {
            long at = lines.at(line);
            EXPECT_GT(at, last) << line;
            last = at;
        }
        for (const char* line : c.absent) EXPECT_FALSE(lines.has(line)) << line;
        // Bit 0x02 is the subject rewrite, after which the armband gives back an empty subject.
        if (c.flags & 2) {
            Error se;
            auto subject = b.device->readSubjectConfig(&se);
            ASSERT_TRUE(subject) << se.localizedDescription();
            EXPECT_EQ(subject->get(kQVSubject).asString(), "");
        }
    }
}

TEST_F(ArmbandData, ClearFlagsAboveTheFiveBitsAreRefusedBeforeAnythingIsSent) {
    Band& b = band(ArmbandKind::GR24);
    Error err;
    // 0x20 is the lowest bit above 0x1F. The flags are tested before the report to the service, so
    // no request arrives there either.
    EXPECT_FALSE(b.device->clearArmbandData(0x20, &err));
    EXPECT_EQ(err.code(), 4);
    EXPECT_EQ(err.localizedDescription(), "Invalid dwFlags value: 0x20");
    EXPECT_EQ(b.model->requestCount(), 0u);
    EXPECT_TRUE(server_->requests().empty());
}

// ------------------------------------------------------------------ firmware

TEST_F(ArmbandData, FirmwareRefusalsBeforeTheTransferStarts) {
    Band& gr24 = band(ArmbandKind::GR24);
    const std::string body(64, '\x5A');
    // A valid record for 9.3.1 except that it has no image. The cases that alter it work on a
    // copy, so one case cannot affect the next.
    tagQVFIRMWARE good{};
    InitFirmware(&good);
    good.uMajor = 9;
    good.uMinor = 3;
    good.uRevision = 1;
    // Kept outside the table because one case stores a pointer into it, which must stay valid
    // while that case runs.
    qvp::Bytes rx720Image = imageBytes(17, body);
    struct Case {
        const char* name;
        // The write is wrapped in a function so that it runs inside the loop, after the log has
        // been cleared and the delegate set, and not while the table is built.
        std::function<bool(Error*)> write;
        uint32_t code;
        // Bad flags and a null dictionary are reported in the general domain, the other refusals
        // in QVErrorDomain.
        const char* domain;
        const char* text;
    } cases[] = {
        {"wrong family",
         [&](Error* e) {
             Dict d = firmwareDict(rx720Image);
             return gr24.device->writeFirmware(&d, 0, e);
         },
         2, QVErrorDomain, "Firmware 9.3.1 not appropriate for device family 0x2."},
        {"board series 15",
         [&](Error* e) {
             Dict d = firmwareDict(imageBytes(15, body));
             return gr24.device->writeFirmware(&d, 0, e);
         },
         2, QVErrorDomain, "Firmware 9.3.1 not appropriate for device family 0x2."},
        {"bad seal",
         [&](Error* e) {
             Dict d = firmwareDict(imageBytes(14, body, false));
             return gr24.device->writeFirmware(&d, 0, e);
         },
         4, QVErrorDomain, "Firmware image validation failed."},
        {"short image",
         [&](Error* e) {
             qvp::Bytes img = imageBytes(14, body);
             // One byte is cut off the end, so the header still announces 64 bytes of body while
             // 63 are there.
             if (!img.empty()) img.pop_back();
             Dict d = firmwareDict(img);
             return gr24.device->writeFirmware(&d, 0, e);
         },
         4, QVErrorDomain, "Invalid firmware dictionary contents."},
        {"flags",
         [&](Error* e) {
             Dict d = firmwareDict(imageBytes(14, body));
             return gr24.device->writeFirmware(&d, 1, e);
         },
         4, qvp::kGeneralErrorDomain, "Unsupported/invalid flags value 0x1"},
        {"nil dictionary", [&](Error* e) { return gr24.device->writeFirmware(nullptr, 0, e); }, 4,
         qvp::kGeneralErrorDomain, "firmware is nil."},
        {"null record", [&](Error* e) { return gr24.device->writeFirmwareFromStruct(nullptr, 0, e); }, 4, QVErrorDomain,
         "No firmware"},
        // tag and image come before the family, whose check reads the image
        {"record tag",
         [&](Error* e) {
             tagQVFIRMWARE f = good;
             f.lStructSize = 47;
             f.pImage = reinterpret_cast<tagQVFIRMWAREIMAGE*>(rx720Image.data());
             return gr24.device->writeFirmwareFromStruct(&f, 0, e);
         },
         4, QVErrorDomain, "Invalid QVFIRMWARE struct size: 47."},
        {"no image",
         [&](Error* e) {
             tagQVFIRMWARE f = good;
             return gr24.device->writeFirmwareFromStruct(&f, 0, e);
         },
         4, QVErrorDomain, "No firmware image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gr24.model->clearLog();
        Lines lines;
        Progress progress;
        // Installed on the device itself, so a report from a transfer thread would be caught too.
        // It is removed after the call because progress lives only for this pass of the loop.
        gr24.device->setProgressDelegate(&progress, 1);
        Error err;
        EXPECT_FALSE(c.write(&err));
        gr24.device->setProgressDelegate(nullptr, 0);
        EXPECT_EQ(err.code(), c.code);
        EXPECT_EQ(err.domain(), c.domain);
        EXPECT_EQ(err.localizedDescription(), c.text);
        EXPECT_TRUE(lines.has(c.text));
        // no thread: nothing reached the armband, no progress
        EXPECT_EQ(gr24.model->requestCount(), 0u);
        EXPECT_TRUE(progress.values().empty());
    }
}

TEST_F(ArmbandData, FirmwareTransferRefusals) {
    Band& gr24 = band(ArmbandKind::GR24);
    struct Case {
        const char* name;
        size_t file;       // bytes of unread data
        // No charge reaches 101 percent, so that case fails for certain; 10 is low enough to let
        // the other case get as far as the data check.
        uint32_t battery;  // minimum charge
        uint32_t code;
        const char* text;
    } cases[] = {
        {"unread data", 600, 10, 10, "Armband has data."},
        {"low battery", 0, 101, 20, "Battery level ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = qvemu::DataFileBuilder::pattern(c.file);
        gr24.model->dataFile().setFile(file);
        gr24.model->clearLog();
        Progress progress;
        Dict d = firmwareDict(imageBytes(14, std::string(64, 'x')), c.battery);
        Error err;
        // This form takes the delegate for one call and returns only when the transfer has ended,
        // so err already holds the outcome.
        EXPECT_FALSE(gr24.device->writeFirmware(&d, 0, &progress, 3, &err));
        EXPECT_EQ(err.code(), c.code);
        EXPECT_EQ(err.domain(), QVErrorDomain);
        EXPECT_EQ(err.localizedDescription().rfind(c.text, 0), 0u) << err.localizedDescription();
        // the data is never wiped, the armband never leaves its firmware
        EXPECT_FALSE(sawFileInit(*gr24.model));
        EXPECT_EQ(gr24.model->dataFile().file(), file);
        EXPECT_EQ(progress.values(), std::vector<double>{0});
        // reports reach the waiting caller's thread
        EXPECT_TRUE(progress.allOn(std::this_thread::get_id()));
        // the delegate was installed for the call only
        Error pe;
        // The outcome of this read does not matter. It is there to cause progress reports, which
        // would show up in the list if the delegate were still installed.
        EXPECT_TRUE(gr24.device->readArmbandData(&pe) || true);
        EXPECT_EQ(progress.values(), std::vector<double>{0});
    }
}

TEST_F(ArmbandData, AFirmwareWriteOnASecondThreadWithoutARunLoopReturns) {
    Band& gr24 = band(ArmbandKind::GR24);
    Progress progress;
    // The minimum of 101 percent ends the transfer at the battery test, after a single report.
    Dict d = firmwareDict(imageBytes(14, std::string(32, 'y')), 101);
    // launch::async forces a new thread, and that thread has no run loop turning when it makes the
    // call.
    auto done = std::async(std::launch::async, [&] {
        Error err;
        const bool ok = gr24.device->writeFirmware(&d, 0, &progress, 5, &err);
        // The thread's id is passed back so the test can check that the reports arrived on the
        // thread that was waiting.
        return std::make_tuple(ok, err.code(), std::this_thread::get_id());
    });
    // bounded: one report and a failed battery test take well under this
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [ok, code, thread] = done.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, 20);
    EXPECT_EQ(progress.values(), std::vector<double>{0});
    EXPECT_TRUE(progress.allOn(thread));
}

TEST_F(ArmbandData, ASecondFirmwareWriteWhileOneRunsIsBusy) {
    Band& gr24 = band(ArmbandKind::GR24);
    // Unread data makes the first transfer end in a refusal, so it never gets as far as writing
    // firmware.
    gr24.model->dataFile().setFile(qvemu::DataFileBuilder::pattern(600));
    Progress first;
    std::promise<void> started;
    // A promise accepts one value and throws on a second, while the delegate may be called more
    // than once.
    std::atomic<bool> once{false};
    first.onReport = [&](double) {
        if (!once.exchange(true)) started.set_value();
    };
    // the first transfer's settings read is answered late
    gr24.model->delayNext(std::chrono::milliseconds(400), 3);
    Dict d = firmwareDict(imageBytes(14, std::string(32, 'z')));
    auto a = std::async(std::launch::async, [&] {
        Error err;
        (void)gr24.device->writeFirmware(&d, 0, &first, 1, &err);
        return err.code();
    });
    auto s = started.get_future();
    // The first report proves that the first transfer is running, so the second write is certain
    // to meet it.
    ASSERT_EQ(s.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Error err;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(gr24.device->writeFirmware(&d, 0, &err));
    // The second caller is turned away at once and does not queue behind the first.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(err.code(), 21);
    EXPECT_EQ(err.localizedDescription(), "Another firmware transfer is in progress. Try again later.");
    // The first write uses locals of this test by reference, so it is waited for before they go
    // away.
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(a.get(), 0);
    // Drops any answer delay that was not used up.
    gr24.model->clearFaults();
}

// ------------------------------------------------------------------ queries

TEST_F(ArmbandData, TheQueriesReadAndStoreTheirValues) {
    Band& b = band(ArmbandKind::Wisplet);
    Error err(qvp::kGeneralErrorDomain, 4242);
    auto caps = b.device->capabilities(&err);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->get(kQVCapabilities).asUInt32(), qvemu::modelInfo(ArmbandKind::Wisplet).capabilities);
    // The query also stores its answer in the device under the same key.
    EXPECT_EQ(b.device->valueForKey(kQVCapabilities).asUInt32(), qvemu::modelInfo(ArmbandKind::Wisplet).capabilities);
    auto code = b.device->productCode(&err);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->get(kQVProductCode).asUInt32(), 175u);
    // The qualified name reaches the base class's accessor, which returns the stored code; the
    // call with an error argument above is the one that asks the armband.
    EXPECT_EQ(b.device->QVDevice::productCode(), 175);
    EXPECT_TRUE(b.device->setLastDataUpdate(1765000000u, &err));
    EXPECT_EQ(b.device->valueForKey(kQVLastDataUpdate).asUInt32(), 1765000000u);
    EXPECT_EQ(err.code(), 4242);
}

// The command lock is the registry's, process-wide: a read meeting another
// armband's retrieval fails at once with 15, the registry's 21 in its text,
// and the running read is not disturbed.
TEST_F(ArmbandData, AReadMeetingABusyRegistryFailsWithFifteen) {
    Band& slow = band(ArmbandKind::Wisplet);
    Band& other = band(ArmbandKind::GR24);
    // Large enough that the retrieval is still running when the second read starts.
    const auto file = qvemu::DataFileBuilder::pattern(88000);
    slow.model->dataFile().setFile(file);
    Progress progress;
    std::promise<void> retrieving;
    std::atomic<bool> once{false};
    progress.onReport = [&](double p) {
        // 17 is the last report before the retrieval, and the next one, 96, comes only after it.
        // The exchange keeps the promise from being set twice.
        if (p == 17 && !once.exchange(true)) retrieving.set_value();
    };
    auto first = std::async(std::launch::async, [&] {
        Error e;
        auto d = slow.device->readArmbandDataWithDelegate(&progress, 1, &e);
        return d.has_value();
    });
    auto r = retrieving.get_future();
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The report comes just before the command is run, so this leaves time for the command lock to
    // be taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.model->clearLog();
    Error err;
    EXPECT_FALSE(other.device->readArmbandData(&err));
    EXPECT_EQ(err.code(), 15);
    EXPECT_NE(err.localizedDescription().find("21, Another command  is in execution."), std::string::npos)
        << err.localizedDescription();
    // The lock is tested before anything is sent, so the refused armband has seen no request.
    EXPECT_EQ(other.model->requestCount(), 0u);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The running read still delivers its data, which shows that the refused one did not release
    // or disturb the lock.
    EXPECT_TRUE(first.get());
}
