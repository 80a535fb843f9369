// The armband steps end to end: the framework's object interface and the
// real device libraries against the emulated armband on a umockdev test
// bed, the processing stand-in as the data-processing service and the
// partner stand-in for the upload.
#include "ArmbandController.h"
#include "ControllerLog.h"
#include "QuendraBackendController.h"
#include "SyncFlow.h"

#include "MovelynService.h"
#include "PartnerStandIn.h"
#include "ProcessingReplyParts.h"
#include "ProcessingStandIn.h"
#include "UploadDecoder.h"

#include <DeviceList.h>
#include <QVDevice.h>
#include <QVSessionManager.h>

#include <libpacket/maintainer.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/PluggedArmband.h>
#include <qvemu/UsbTestbed.h>
#include <qv_settings.h>
#include <qvplatform/Log.h>
#include <qvplatform/RunLoop.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace movelyn;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kCapabilitiesParam = 108;
constexpr std::uint16_t kOffBodyDelayParam = 58;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

using movelyntest::el;
using movelyntest::responseHead;

// What the delegate was told, in order.
class Recorder : public ArmbandDelegate {
public:
    void firmwareUpgradeNotNeeded() override { add("firmwareUpgradeNotNeeded"); }
    void firmwareUpgraded() override { add("firmwareUpgraded"); }
    void firmwareWillUpgrade() override { add("firmwareWillUpgrade"); }
    void didSetClock() override { add("didSetClock"); }
    void dataDidClear() override { add("dataDidClear"); }
    void gotArmbandData(const qvp::Dict& d) override {
        std::lock_guard<std::mutex> l(m);
        note();
        data = d;
        events.push_back("gotArmbandData");
    }
    void remindersDidUpdate() override { add("remindersDidUpdate"); }
    void displayDidUpdate() override { add("displayDidUpdate"); }
    void userInfoDidUpdate() override { add("userInfoDidUpdate"); }
    void gotArmbandConfig(const qvp::Dict& d) override {
        std::lock_guard<std::mutex> l(m);
        note();
        armbandConfig = d;
        events.push_back("gotArmbandConfig");
    }
    void gotSubjectConfig(const qvp::Dict& d) override {
        std::lock_guard<std::mutex> l(m);
        note();
        subjectConfig = d;
        events.push_back("gotSubjectConfig");
    }
    void armbandNotFound() override { add("armbandNotFound"); }
    void armbandFound() override { add("armbandFound"); }
    void armbandError(const std::optional<qvp::Error>& e) override {
        std::lock_guard<std::mutex> l(m);
        note();
        error = e;
        events.push_back("armbandError");
    }
    bool respondsToUpdatePercentDone() const override { return true; }
    void updatePercentDone(double p) override {
        std::lock_guard<std::mutex> l(m);
        percents.push_back(p);
        onMain.push_back(qvp::RunLoop::isMainThread());
    }

    // The one event since the last call.
    std::string last() {
        std::lock_guard<std::mutex> l(m);
        std::string all;
        for (auto& e : events) all += (all.empty() ? "" : ",") + e;
        events.clear();
        return all;
    }
    std::string errorText() {
        std::lock_guard<std::mutex> l(m);
        if (!error) return "(null)";
        return error->domain() + " " + std::to_string(error->code()) + " " + error->localizedDescription();
    }

    std::mutex m;
    std::vector<std::string> events;
    std::optional<qvp::Error> error;
    qvp::Dict data, armbandConfig, subjectConfig;
    std::vector<double> percents;
    std::vector<bool> onMain;
    bool allOnMain = true;

private:
    void note() { allOnMain = allOnMain && qvp::RunLoop::isMainThread(); }
    void add(const char* e) {
        std::lock_guard<std::mutex> l(m);
        note();
        events.push_back(e);
    }
};

// The processing stand-in's answers, by SOAP action.
struct Processing {
    std::mutex m;
    int pingStatus = 200;
    std::string dataReply;  // the DataResponse element
    std::chrono::milliseconds dataDelay{0};
    std::string firmwareReply;  // the FirmwareResponse element
    int firmwareStatus = 200;
    std::chrono::milliseconds firmwareDelay{0};

    qvtest::HttpReply reply(const qvtest::HttpRequest& r) {
        std::lock_guard<std::mutex> l(m);
        qvtest::HttpReply out;
        const std::string action = r.header("soapaction");
        if (action.find("ping") != std::string::npos) {
            out.drop = pingStatus != 200;
            out.body = qvtest::soapEnvelope("<ns2:PingResponse>" + responseHead(0) + "</ns2:PingResponse>", false);
        } else if (action.find("processData") != std::string::npos) {
            out.body = qvtest::soapEnvelope(dataReply, false);
            out.delay = dataDelay;
        } else if (action.find("getFirmware") != std::string::npos) {
            out.status = firmwareStatus;
            out.body = qvtest::soapEnvelope(firmwareReply, false);
            out.delay = firmwareDelay;
        } else if (action.find("clearData") != std::string::npos) {
            out.body = qvtest::soapEnvelope(
                "<ns2:ClearResponse>" + responseHead(0) + el("requestId", "0") + "</ns2:ClearResponse>", false);
        } else {
            out.status = 500;
        }
        return out;
    }
};

std::string seriesXml(int start, int end, int type, int session, const std::vector<double>& values) {
    std::string s = el("start", std::to_string(start)) + el("end", std::to_string(end)) + el("period", "60") +
                    el("type", std::to_string(type)) + el("size", std::to_string(values.size())) +
                    el("sessionNum", std::to_string(session));
    for (double v : values) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        s += el("values", buf);
    }
    return el("series", s);
}

}  // namespace

class ArmbandSteps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!qvemu::UsbTestbed::available()) return;
        bed_ = new qvemu::UsbTestbed();
        // the maintainer thread meets the preload's dlsym once before any
        // library initialiser holds the loader lock
        bed_->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();

        processing_ = new qvtest::ProcessingStandIn();
        processing_->setResponder([](const qvtest::HttpRequest& r) { return answers_.reply(r); });
        confDir_ = std::make_unique<qvtest::TempDir>("movelyn-steps");
        std::ofstream(confDir_->file("qvserver.conf"))
            << "[Server]\nURI=" << processing_->uri() << "\n[Network]\nSPEED=fast\n";
    }
    static void TearDownTestSuite() {
        unplugArmband();
        delete processing_;
        processing_ = nullptr;
        delete bed_;
        bed_ = nullptr;
        confDir_.reset();
    }

    void SetUp() override { ASSERT_TRUE(qvemu::UsbTestbed::available()) << "run under umockdev-wrapper"; }
    void TearDown() override {
        controller_.reset();
        {
            std::lock_guard<std::mutex> l(answers_.m);
            answers_.pingStatus = 200;
            answers_.firmwareStatus = 200;
            answers_.dataReply.clear();
            answers_.dataDelay = {};
            answers_.firmwareDelay = {};
            answers_.firmwareReply.clear();
        }
        if (model_) {
            model_->clearFaults();
            model_->setParamU32(kCapabilitiesParam, qvemu::modelInfo(model_->kind()).capabilities);
        }
    }

    // Plugs the emulated armband (only while no session listens for
    // devices) and waits for the registry to list it.
    static void plugArmband() {
        if (model_) return;
        id_ = bed_->plug(static_cast<std::uint16_t>(qvemu::ArmbandKind::GR24), "1");
        model_ = new qvemu::ArmbandModel(qvemu::ArmbandKind::GR24);
        link_ = new qvemu::ArmbandLink(bed_->masterFd(id_), qvemu::ArmbandLink::Options{false, 921600});
        link_->setHandler(model_->handler());
        link_->start();
        if (DeviceList* list = DeviceList::existingDeviceList()) {
            ASSERT_TRUE(waitFor([&] { return list->allDevices().size() == 1; }));
        }
    }
    static void unplugArmband() {
        if (!model_) return;
        link_->stop();
        delete link_;
        link_ = nullptr;
        bed_->unplug(id_);
        delete model_;
        model_ = nullptr;
    }

    // A controller with its steps' results delivered on the calling thread.
    ArmbandController& controller() {
        if (!controller_) {
            controller_ = std::make_unique<ArmbandController>();
            controller_->setConfigFilePath(confDir_->file("qvserver.conf"));
            controller_->setMainThreadPerformer([](std::function<void()> fn, bool) { fn(); });
            controller_->setDelegate(&recorder_);
        }
        return *controller_;
    }
    // A controller with the armband found.
    void found() {
        plugArmband();
        controller().find();
        ASSERT_EQ(recorder_.last(), "armbandFound");
    }

    static qvemu::UsbTestbed* bed_;
    static qvemu::ArmbandModel* model_;
    static qvemu::ArmbandLink* link_;
    static qvemu::UsbTestbed::Id id_;
    static qvtest::ProcessingStandIn* processing_;
    static Processing answers_;
    static std::unique_ptr<qvtest::TempDir> confDir_;

    Recorder recorder_;
    std::unique_ptr<ArmbandController> controller_;
};
qvemu::UsbTestbed* ArmbandSteps::bed_ = nullptr;
qvemu::ArmbandModel* ArmbandSteps::model_ = nullptr;
qvemu::ArmbandLink* ArmbandSteps::link_ = nullptr;
qvemu::UsbTestbed::Id ArmbandSteps::id_ = 0;
qvtest::ProcessingStandIn* ArmbandSteps::processing_ = nullptr;
Processing ArmbandSteps::answers_;
std::unique_ptr<qvtest::TempDir> ArmbandSteps::confDir_;

TEST_F(ArmbandSteps, A_NoArmbandIsNotFoundAndTryAgainListsAgain) {
    qvp::LogCapture log;
    controller().find();
    EXPECT_EQ(recorder_.last(), "armbandNotFound");
    EXPECT_TRUE(log.contains("found 0 devices! expected 1"));
    EXPECT_TRUE(log.contains("error opening armband: "));
    ASSERT_TRUE(controller().session());
    EXPECT_TRUE(controller().session()->registeredForNotification());  // the delegate of a new session
    log.clear();
    controller().find();
    EXPECT_EQ(recorder_.last(), "armbandNotFound");
    EXPECT_TRUE(log.contains("found 0 devices! expected 1"));
    EXPECT_FALSE(controller().armband());
}

TEST_F(ArmbandSteps, B_NoSessionIsReported) {
    auto& c = controller();
    c.setConfigFilePath(confDir_->file("missing.conf"));
    qvp::LogCapture log;
    c.find();
    EXPECT_EQ(recorder_.last(), "armbandError");
    ASSERT_TRUE(recorder_.error);
    EXPECT_EQ(recorder_.error->domain(), kQVSessionNotCreated);
    EXPECT_EQ(recorder_.error->code(), 0);
    EXPECT_TRUE(recorder_.error->userInfo().empty());
    EXPECT_TRUE(log.contains("-- can't do anything!"));
}

TEST_F(ArmbandSteps, C_FailingSessionIsReplacedAndGoodOneReused) {
    auto* manager = QVSessionManager::sharedQVSessionManager();
    // a session left in the manager's list whose ping fails
    {
        qvp::Error e;
        auto left = manager->sessionWithKey(QV_MOVELYN_SDK_KEY, confDir_->file("qvserver.conf"), 0, &e);
        ASSERT_TRUE(left) << e.localizedDescription();
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.pingStatus = 500;
    }
    auto before = manager->sessions();
    ASSERT_EQ(before.size(), 1u);
    qvp::LogCapture log;
    auto s = controller().session();
    ASSERT_TRUE(s);
    EXPECT_NE(s, before[0]);
    EXPECT_TRUE(log.contains("-- closing and creating a new one."));
    EXPECT_EQ(manager->sessions().size(), 1u);
    EXPECT_TRUE(s->registeredForNotification());
    EXPECT_EQ(controller().session(), s);  // no second test
    controller_.reset();                   // closes it
    EXPECT_EQ(manager->sessionCount(), 0);

    // a good one is reused without the delegate
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.pingStatus = 200;
    }
    qvp::Error e;
    auto good = manager->sessionWithKey(QV_MOVELYN_SDK_KEY, confDir_->file("qvserver.conf"), 0, &e);
    ASSERT_TRUE(good);
    EXPECT_EQ(controller().session(), good);
    EXPECT_FALSE(good->registeredForNotification());
    controller_.reset();
    EXPECT_EQ(manager->sessionCount(), 0);
}

// A second armband of another member, attached beside the first.
constexpr std::uint32_t kSecondSerial = 4200999;

// Two armbands attached at the search: the member could not tell which is
// theirs, so none is opened or asked anything, and "Try Again" lists again;
// with the other one gone the member's is found.
TEST_F(ArmbandSteps, D_TwoArmbandsAttachedAreNotChosenBetween) {
    plugArmband();
    ASSERT_TRUE(controller().session());  // the registry is made with it
    DeviceList* list = DeviceList::existingDeviceList();
    ASSERT_TRUE(list);
    {
        qvemu::PluggedArmband second(*bed_, "2", qvemu::ArmbandKind::Wisplet, kSecondSerial);
        ASSERT_TRUE(waitFor([&] { return list->allDevices().size() == 2; }));
        const std::size_t before = model_->requestCount();
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            qvp::LogCapture log;
            controller().find();
            EXPECT_EQ(recorder_.last(), "armbandNotFound");
            EXPECT_TRUE(controller().moreThanOneArmband());
            EXPECT_FALSE(controller().armbandInUse());
            EXPECT_TRUE(log.contains("found 2 devices! expected 1"));
            EXPECT_FALSE(log.contains("error opening armband"));
        }
        EXPECT_FALSE(controller().armband());
        for (auto& d : list->allDevices()) EXPECT_TRUE(d->isClosed());
        EXPECT_EQ(model_->requestCount(), before);
        EXPECT_EQ(second.model().requestCount(), 0u);
    }
    ASSERT_TRUE(waitFor([&] { return list->allDevices().size() == 1; }));
    controller().find();
    EXPECT_EQ(recorder_.last(), "armbandFound");
    EXPECT_FALSE(controller().moreThanOneArmband());
    controller().fetchArmbandConfig();
    EXPECT_EQ(recorder_.last(), "gotArmbandConfig");
    EXPECT_EQ(recorder_.armbandConfig.get("QVSerialNumber").asString(), std::to_string(model_->serial()));
    auto a = controller().armband();
    controller_.reset();
    EXPECT_TRUE(a->isClosed());
}

// Once the armband is held, an armband plugged in beside it is not looked
// at: the steps go on with the first.
TEST_F(ArmbandSteps, D2_AnArmbandPluggedInAfterTheSearchIsIgnored) {
    ASSERT_NO_FATAL_FAILURE(found());
    DeviceList* list = DeviceList::existingDeviceList();
    const auto held = controller().armband();
    {
        qvemu::PluggedArmband second(*bed_, "4", qvemu::ArmbandKind::Wisplet, kSecondSerial);
        ASSERT_TRUE(waitFor([&] { return list->allDevices().size() == 2; }));
        controller().fetchArmbandConfig();
        EXPECT_EQ(recorder_.last(), "gotArmbandConfig");
        EXPECT_EQ(recorder_.armbandConfig.get("QVSerialNumber").asString(), std::to_string(model_->serial()));
        controller().find();
        EXPECT_EQ(recorder_.last(), "armbandFound");
        EXPECT_EQ(controller().armband(), held);
        EXPECT_EQ(second.model().requestCount(), 0u);
    }
    ASSERT_TRUE(waitFor([&] { return list->allDevices().size() == 1; }));
}

// A wireless communicator beside the one armband is no second armband: the
// armband is opened, whichever the registry listed last.
TEST_F(ArmbandSteps, D3_AWirelessCommunicatorBesideTheArmbandIsNoSecondArmband) {
    plugArmband();
    ASSERT_TRUE(controller().session());
    DeviceList* list = DeviceList::existingDeviceList();
    ASSERT_TRUE(list);
    const auto com = bed_->plug(6, "3");
    ASSERT_TRUE(waitFor([&] { return list->allDevices().size() == 2; }));
    qvp::LogCapture log;
    controller().find();
    EXPECT_EQ(recorder_.last(), "armbandFound");
    EXPECT_TRUE(log.contains("found 2 devices! expected 1"));
    controller().fetchArmbandConfig();
    EXPECT_EQ(recorder_.armbandConfig.get("QVSerialNumber").asString(), std::to_string(model_->serial()));
    controller_.reset();
    bed_->unplug(com);
    ASSERT_TRUE(waitFor([&] { return list->allDevices().size() == 1; }));
}

TEST_F(ArmbandSteps, E_ReadsAndSubject) {
    ASSERT_NO_FATAL_FAILURE(found());  // no armband: nothing below may run
    auto& c = controller();
    c.fetchSubjectConfig();
    EXPECT_EQ(recorder_.last(), "gotSubjectConfig");
    EXPECT_TRUE(recorder_.subjectConfig.contains("QVSubject"));
    c.fetchArmbandConfig();
    EXPECT_EQ(recorder_.last(), "gotArmbandConfig");
    EXPECT_EQ(recorder_.armbandConfig.get("QVSerialNumber").asString(), std::to_string(model_->serial()));

    qvp::Dict subject{{kQVSubject, "member1"}, {kQVDob, "19900906"}, {kQVHeight, 181.0}, {kQVWeight, 77.5},
                      {kQVGender, 1u},         {kQVHanded, 2u},      {kQVSmoker, 1u}};
    c.updateUserInfo(subject);
    EXPECT_EQ(recorder_.last(), "userInfoDidUpdate") << recorder_.errorText();
    c.fetchSubjectConfig();
    EXPECT_EQ(recorder_.last(), "gotSubjectConfig");
    EXPECT_EQ(recorder_.subjectConfig.get("QVSubject").asString(), "member1");

    // an incomplete subject is not written
    const std::size_t before = model_->requestCount();
    qvp::Dict incomplete = subject;
    incomplete.set(kQVGender, 0u);
    c.updateUserInfo(incomplete);
    EXPECT_EQ(recorder_.last(), "armbandError");
    EXPECT_EQ(recorder_.error->domain(), kSubjectConfigNotAvailable);
    EXPECT_EQ(model_->requestCount(), before);
}

TEST_F(ArmbandSteps, F_DisplayKindFromCapabilities) {
    ASSERT_NO_FATAL_FAILURE(found());  // no armband: nothing below may run
    auto& c = controller();
    QuendraBackendController q;
    auto info = std::make_shared<tns1_UserInfo>();
    auto d = std::make_shared<tns1_DisplayConfig>();
    d->setCalorieTarget(2500.0);
    d->setStepsTarget(9000.0);
    d->setModerateTarget(30.0);
    d->setModerateThreshold(3.0);
    d->setVigorousTarget(20.0);
    d->setVigorousThreshold(6.0);
    d->setWelcomeMessage(std::string("Hello"));
    auto bins = std::make_shared<tns3_ArrayOfint>();
    for (int i = 0; i < 24; ++i) bins->addInt_(100.0 + i);
    d->setBinValue(bins);
    d->setBinValuesValid(true);
    info->setDisplayConfig(d);
    q.setUserInfo(info);
    const auto display = q.displayConfig();
    ASSERT_TRUE(display);

    struct Case {
        std::uint32_t caps;
        bool written;
    };
    for (const Case& k : {Case{2 | 8, true}, Case{32 | 8, true}, Case{8, false}, Case{0, false}}) {
        SCOPED_TRACE(k.caps);
        model_->setParamU32(kCapabilitiesParam, k.caps);
        c.armband()->clearArmbandCache();
        const std::size_t before = model_->requestCount();
        qvp::LogCapture log;
        c.updateDisplay(*display);
        EXPECT_EQ(recorder_.last(), "displayDidUpdate") << recorder_.errorText();
        EXPECT_FALSE(log.contains("Unrecognized nDevice value"));
        if (!k.written) {
            EXPECT_TRUE(log.contains("armband has no display"));
        } else {
            EXPECT_GT(model_->requestCount(), before + 8);
            EXPECT_EQ(model_->bins().size() >= 24 ? model_->bins()[23] : 0, 123);
            std::optional<qvp::Dict> back = c.armband()->readDisplayConfig(nullptr);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->get("QVStepsTarget").asUInt32(), 9000u);
        }
    }
}

TEST_F(ArmbandSteps, G_Reminders) {
    ASSERT_NO_FATAL_FAILURE(found());  // no armband: nothing below may run
    auto& c = controller();
    auto entries = [](int n) {
        qvp::Array a;
        for (int i = 0; i < n; ++i) a.push_back(qvp::Dict{{kQVReminderTime, i == 0 ? "0705" : "1330"}});
        return a;
    };
    for (int n : {4, 6, 1}) {
        SCOPED_TRACE(n);
        c.updateReminders(entries(n));
        EXPECT_EQ(recorder_.last(), "remindersDidUpdate") << recorder_.errorText();
        for (int slot = 0; slot < 6; ++slot) {
            const auto r = model_->tables().reminder(slot);
            const std::uint16_t want = slot >= n ? 0xFFFF : slot == 0 ? 705 : 1330;
            EXPECT_EQ(r.time, want) << slot;
        }
    }
    // the empty list goes to the armband as six cancelled reminders
    c.updateReminders({});
    EXPECT_EQ(recorder_.last(), "remindersDidUpdate");
    EXPECT_EQ(model_->tables().reminder(0).time, 0xFFFF);
}

TEST_F(ArmbandSteps, H_ClockWithAndWithoutDaylightSaving) {
    ASSERT_NO_FATAL_FAILURE(found());  // no armband: nothing below may run
    auto& c = controller();
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    ArmbandController::ClockSource clock;
    clock.now = [now] { return now; };
    clock.utcOffsetAt = [now](std::int64_t when) { return when < now + 86400 ? 19800L : 23400L; };  // +5:30, +6:30
    clock.nextTransitionAfter = [now](std::int64_t) { return std::optional<std::int64_t>(now + 86400); };
    c.setClockSource(clock);
    model_->dataFile().setFile({});  // a cleared armband

    model_->setParamU32(kCapabilitiesParam, 2 | 8);
    c.armband()->clearArmbandCache();
    qvp::LogCapture log;
    c.setClock();
    const std::string withDst = recorder_.last();
    EXPECT_EQ(withDst, "didSetClock") << recorder_.errorText();
    auto config = c.armband()->readArmbandConfig(nullptr);
    ASSERT_TRUE(config);
    EXPECT_NEAR(config->get("QVTime").asDouble(), static_cast<double>(now), 5.0);
    EXPECT_EQ(config->get("QVTimeZoneOffset").asInt32(), 6);
    EXPECT_EQ(config->get("QVDSTTime").asUInt32(), static_cast<std::uint32_t>(now + 86400));
    EXPECT_EQ(config->get("QVDSTOffset").asInt32(), 7);
    EXPECT_FALSE(log.contains("no daylight-saving change"));

    // without capability 8 the change is not written and the step succeeds
    model_->setParamU32(kCapabilitiesParam, 2);
    c.armband()->clearArmbandCache();
    log.clear();
    c.setClock();
    EXPECT_EQ(recorder_.last(), "didSetClock") << recorder_.errorText();
    EXPECT_TRUE(log.contains("armband keeps no daylight-saving change"));

    // a zone without transitions writes the change with time 0
    model_->setParamU32(kCapabilitiesParam, 2 | 8);
    c.armband()->clearArmbandCache();
    clock.nextTransitionAfter = [](std::int64_t) { return std::optional<std::int64_t>(); };
    clock.utcOffsetAt = [](std::int64_t) { return -12600L; };
    c.setClockSource(clock);
    c.setClock();
    EXPECT_EQ(recorder_.last(), "didSetClock") << recorder_.errorText();
    config = c.armband()->readArmbandConfig(nullptr);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->get("QVTimeZoneOffset").asInt32(), -4);
    EXPECT_EQ(config->get("QVDSTTime").asUInt32(), 0u);  // no change pending

    // a computer's clock months behind the service's: the clock is set to
    // the computer's time, the change before the service's time is refused,
    // and the error holds both clocks and what was set
    const std::int64_t service = now + 200 * 86400;
    QVArmband::setServerTimeSource([service] { return service; });
    clock.nextTransitionAfter = [now](std::int64_t) { return std::optional<std::int64_t>(now + 86400); };
    clock.utcOffsetAt = [](std::int64_t) { return 3600L; };
    c.setClockSource(clock);
    c.setClock();
    QVArmband::setServerTimeSource(nullptr);
    EXPECT_EQ(recorder_.last(), "armbandError");
    std::optional<qvp::Error> refused;
    {
        std::lock_guard<std::mutex> l(recorder_.m);
        refused = recorder_.error;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->localizedDescription(), "Invalid adjust time: " + std::to_string(now + 86400));
    EXPECT_EQ(refused->userInfo().get(kQVServiceTime).asInt64(), service);
    EXPECT_EQ(refused->userInfo().get(kQVAdjustTime).asInt64(), now + 86400);
    EXPECT_EQ(refused->userInfo().get(kArmbandClockSetTime).asInt64(), now);
    EXPECT_EQ(refused->userInfo().get(kArmbandClockSetOffset).asInt32(), 1);
    config = c.armband()->readArmbandConfig(nullptr);
    ASSERT_TRUE(config);
    EXPECT_NEAR(config->get("QVTime").asDouble(), static_cast<double>(now), 5.0);
}

TEST_F(ArmbandSteps, I_FirmwareUpToDateOrRequestFailedGoesToTheClock) {
    ASSERT_NO_FATAL_FAILURE(found());  // no armband: nothing below may run
    auto& c = controller();
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.firmwareReply =
            "<ns2:FirmwareResponse>" + responseHead(16) + el("requestId", "1") + "</ns2:FirmwareResponse>";
    }
    c.upgradeFirmware();
    EXPECT_EQ(recorder_.last(), "firmwareUpgradeNotNeeded") << recorder_.errorText();
    // the request: id 1, flags 0, the armband configuration read again
    bool seen = false;
    for (const auto& r : processing_->requests()) {
        if (r.element != "FirmwareRequest") continue;
        seen = true;
        EXPECT_NE(r.body.find("<ns2:requestId>1</ns2:requestId>"), std::string::npos);
        EXPECT_NE(r.body.find("<ns2:flags>0</ns2:flags>"), std::string::npos);
        EXPECT_NE(r.body.find("<ns2:boardSeries>14</ns2:boardSeries>"), std::string::npos);
    }
    EXPECT_TRUE(seen);
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.firmwareStatus = 500;
    }
    c.upgradeFirmware();
    EXPECT_EQ(recorder_.last(), "firmwareUpgradeNotNeeded");
}

TEST_F(ArmbandSteps, J_FirmwareImageIsWritten) {
    ASSERT_NO_FATAL_FAILURE(found());  // no armband: nothing below may run
    auto& c = controller();
    const std::string image = qvtest::scrambledFirmwareHex("8.2.0", std::string(64, 'x'), QV_MOVELYN_SDK_KEY);
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.firmwareReply = "<ns2:FirmwareResponse>" + responseHead(0) + el("requestId", "1") +
                                 el("boardSeries", "14") + el("major", "8") + el("minor", "2") + el("revision", "0") +
                                 el("firmwareImage", image) + "</ns2:FirmwareResponse>";
    }
    c.upgradeFirmware();
    const std::string events = recorder_.last();
    // announced before the write; the emulated armband has no bootloader
    // behind the real upgrade library, so the transfer itself fails there
    if (events == "firmwareWillUpgrade,armbandError") {
        ASSERT_TRUE(recorder_.error);
        EXPECT_EQ(recorder_.error->code(), 15) << recorder_.errorText();
    } else {
        EXPECT_EQ(events, "firmwareWillUpgrade,firmwareUpgraded");
    }

    // an image for another model is refused before any transfer
    const std::string other = qvtest::scrambledFirmwareHex("9.2.22", std::string(64, 'y'), QV_MOVELYN_SDK_KEY);
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.firmwareReply = "<ns2:FirmwareResponse>" + responseHead(0) + el("requestId", "1") +
                                 el("boardSeries", "17") + el("major", "9") + el("minor", "2") + el("revision", "22") +
                                 el("firmwareImage", other) + "</ns2:FirmwareResponse>";
    }
    c.upgradeFirmware();
    EXPECT_EQ(recorder_.last(), "firmwareWillUpgrade,armbandError");
    ASSERT_TRUE(recorder_.error);
    EXPECT_EQ(recorder_.error->code(), 2) << recorder_.errorText();
}

TEST_F(ArmbandSteps, K_DataReadProcessedAndUploaded) {
    ASSERT_NO_FATAL_FAILURE(found());  // no armband: nothing below may run
    auto& c = controller();
    const std::vector<double> ee = {1.5, 2.25, 0.0004}, mets = {1.25, 1.0, 10.9996}, lying = {0, 1, 0},
                              sleep = {1, 0, 0}, steps = {12, 0, 1000000};
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.dataReply =
            "<ns2:DataResponse>" + responseHead(0) + el("requestId", "0") + el("start", "1768478400") +
            el("end", "1768478580") + el("sessionCount", "1") + el("seriesCount", "5") + el("calculations", "31") +
            seriesXml(1768478400, 1768478580, 1, 0, ee) + seriesXml(1768478400, 1768478580, 2, 0, sleep) +
            seriesXml(1768478400, 1768478580, 4, 0, lying) + seriesXml(1768478400, 1768478580, 8, 0, steps) +
            seriesXml(1768478400, 1768478580, 16, 0, mets) + "</ns2:DataResponse>";
    }
    processing_->clearRequests();
    model_->dataFile().setFile(qvemu::DataFileBuilder::pattern(3000, 7));
    model_->tables().setCalibration(0, {120, 340, 0x7F, 0});
    model_->setParamU32(kOffBodyDelayParam, 5);
    c.fetchArmbandData();
    const std::string events = recorder_.last();
    if (events == "armbandError" && recorder_.error &&
        recorder_.error->localizedDescription() == "Data read not available.")
        GTEST_SKIP() << "the framework has no data read yet";
    ASSERT_EQ(events, "gotArmbandData") << recorder_.errorText();
    EXPECT_FALSE(recorder_.percents.empty());
    for (double p : recorder_.percents) EXPECT_TRUE(p >= 0 && p <= 100) << p;
    EXPECT_EQ(model_->paramU32(kOffBodyDelayParam), 160u);  // the read writes the off-body delay
    bool asked = false;
    for (const auto& r : processing_->requests()) {
        if (r.element != "DataRequest") continue;
        asked = true;
        EXPECT_NE(r.body.find("<ns2:calculations>31</ns2:calculations>"), std::string::npos);
        EXPECT_NE(r.body.find("<ns2:requestId>0</ns2:requestId>"), std::string::npos);
    }
    EXPECT_TRUE(asked);

    // the upload carries the processing service's series, decoded by the partner
    qvtest::PartnerStandIn partner;
    MovelynService::setEndpointProvider([&] { return std::optional<std::string>(partner.baseURL()); });
    qvtest::PartnerBehaviour ok;
    ok.body =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><UploadDataResponse xmlns=\"" QV_PARTNER_SERVICE_NAMESPACE
        "\"/></s:Body></s:Envelope>";
    partner.enqueue("UploadData", ok);
    QuendraBackendController q;
    q.setSecurityToken(std::string("T"));
    EXPECT_TRUE(q.uploadData(recorder_.data));
    MovelynService::setEndpointProvider(nullptr);
    ASSERT_EQ(partner.requests().size(), 1u);
    auto pkg = qvtest::decodeUpload(partner.requests()[0]);
    ASSERT_TRUE(pkg);
    ASSERT_EQ(pkg->sessions.size(), 1u);
    EXPECT_EQ(pkg->sessions[0].text,
              "1.500|1.250|False|True|12?2.250|1.000|True|False|0?0.000|11.000|False|False|1000000");
}

TEST_F(ArmbandSteps, L_DataRequestFailureIsAnArmbandError) {
    ASSERT_NO_FATAL_FAILURE(found());  // no armband: nothing below may run
    auto& c = controller();
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.dataReply = "<ns2:DataResponse>" + responseHead(24) + el("requestId", "0") + el("calculations", "31") +
                             "</ns2:DataResponse>";
    }
    c.fetchArmbandData();
    EXPECT_EQ(recorder_.last(), "armbandError");
}

TEST_F(ArmbandSteps, M_ClearData) {
    ASSERT_NO_FATAL_FAILURE(found());  // no armband: nothing below may run
    auto& c = controller();
    c.clearData();
    const std::string events = recorder_.last();
    if (events == "armbandError" && recorder_.error &&
        recorder_.error->localizedDescription() == "Data clear not available.")
        GTEST_SKIP() << "the framework has no data clear yet";
    EXPECT_EQ(events, "dataDidClear") << recorder_.errorText();

    // the debug reset: the held armband cleared with every reset, from the
    // main thread
    model_->dataFile().setFile(std::vector<std::uint8_t>(512, 0x11));
    auto a = c.armband();
    ASSERT_TRUE(a);
    qvp::Error e;
    EXPECT_TRUE(a->clearArmbandData(31, &e)) << e.localizedDescription();
    EXPECT_TRUE(model_->dataFile().file().empty());
}

TEST_F(ArmbandSteps, N_ResultsComeOnTheMainThread) {
    plugArmband();
    auto c = std::make_unique<ArmbandController>();
    c->setConfigFilePath(confDir_->file("qvserver.conf"));
    c->setDelegate(&recorder_);
    // the default performer: the main run loop, which this thread runs
    auto& loop = qvp::RunLoop::main();
    ASSERT_TRUE(loop.isCurrent());
    const auto keepAlive = loop.addTimer(
        20ms, [] {}, 20ms);
    std::atomic<bool> done{false};
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.dataReply = "<ns2:DataResponse>" + responseHead(0) + el("requestId", "0") + el("start", "1768478400") +
                             el("end", "1768478460") + el("sessionCount", "1") + el("seriesCount", "1") +
                             el("calculations", "31") + seriesXml(1768478400, 1768478460, 1, 0, {1.0}) +
                             "</ns2:DataResponse>";
    }
    model_->dataFile().setFile(qvemu::DataFileBuilder::pattern(1000, 3));
    model_->tables().setCalibration(0, {120, 340, 0x7F, 0});
    std::thread worker([&] {
        c->find();
        c->fetchArmbandConfig();
        // the debug reset of an earlier case took the subject away
        c->updateUserInfo(qvp::Dict{{kQVSubject, "member1"},
                                    {kQVDob, "19900906"},
                                    {kQVHeight, 181.0},
                                    {kQVWeight, 77.5},
                                    {kQVGender, 1u},
                                    {kQVHanded, 2u},
                                    {kQVSmoker, 1u}});
        c->fetchArmbandData();
        done = true;
    });
    loop.runUntil([&] { return done.load(); }, qvp::RunLoop::now() + 30s);
    worker.join();
    loop.removeSource(keepAlive);
    EXPECT_EQ(recorder_.last(), "armbandFound,gotArmbandConfig,userInfoDidUpdate,gotArmbandData")
        << recorder_.errorText();
    EXPECT_TRUE(recorder_.allOnMain);
    // the progress of the read, relayed to the main thread
    ASSERT_FALSE(recorder_.percents.empty());
    EXPECT_EQ(recorder_.percents.back(), 100.0);
    for (bool m : recorder_.onMain) EXPECT_TRUE(m);
}

namespace {

// Another program that holds an armband's lock file the way a second
// framework process does (an flock on it), through the system's flock(1):
// for the whole run, or taking and giving it up over and over.
class OtherProgram {
public:
    OtherProgram(const std::string& lock, bool loop) : lock_(lock) {
        const std::string hold = loop ? "while :; do flock -o '" + lock + "' sleep 0.03; sleep 0.02; done"
                                      : "exec flock -o '" + lock + "' sleep 120";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", hold.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return;
        }
        setpgid(pid_, pid_);
    }
    ~OtherProgram() {
        // without a child, -pid_ would name every process the test may signal
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // true once the lock is held by it
    bool holds() const {
        const int fd = open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);  // gives up what it took
        return !free;
    }

private:
    std::string lock_;
    pid_t pid_ = -1;
};

}  // namespace

// Another program holds the armband: every step ends with the registry's
// busy result (the opening's "Security violation."), never a crash or a hang.
// Then the other program opens and closes it over and over: each step gets
// the armband or the busy result.
TEST_F(ArmbandSteps, O_ArmbandHeldByAnotherProgramIsBusyOnEveryStep) {
    plugArmband();
    std::string why;
    ASSERT_TRUE(qvp::DistributedLock::prepareDirectory(QVDevice::lockDirectory(), &why)) << why;
    controller().find();  // the registry lists the armband
    ASSERT_EQ(recorder_.last(), "armbandFound");
    controller_.reset();
    const auto devices = DeviceList::sharedDeviceList()->allDevices();
    ASSERT_EQ(devices.size(), 1u);
    // an armband by cable is locked by its location
    const std::string lock = QVDevice::lockDirectory() + "locID" + std::to_string(devices[0]->locationID());
    const qvp::Dict subject{{kQVSubject, "member1"}, {kQVDob, "19900906"}, {kQVHeight, 181.0}, {kQVWeight, 77.5},
                            {kQVGender, 1u},         {kQVHanded, 2u},      {kQVSmoker, 1u}};
    auto everyStep = [&](ArmbandController& c, bool held) {
        std::vector<std::string> seen;
        auto step = [&](const std::function<void()>& run) {
            run();
            seen.push_back(recorder_.last());
            if (held && seen.back() == "armbandError") {
                const int code = recorder_.error ? static_cast<int>(recorder_.error->code()) : -1;
                EXPECT_EQ(code, 6) << recorder_.errorText();
            }
        };
        step([&] { c.find(); });
        step([&] { c.fetchSubjectConfig(); });
        step([&] { c.fetchArmbandConfig(); });
        step([&] { c.updateUserInfo(subject); });
        step([&] { c.updateDisplay(qvp::Dict{}); });
        step([&] { c.fetchArmbandData(); });
        step([&] { c.clearData(); });
        step([&] { c.setClock(); });
        return seen;
    };
    {
        OtherProgram other(lock, false);
        ASSERT_TRUE(waitFor([&] { return other.holds(); }));
        qvp::LogCapture log;
        const size_t before = model_->requestCount();
        const auto seen = everyStep(controller(), true);
        EXPECT_EQ(seen.front(), "armbandNotFound");
        EXPECT_TRUE(log.contains("error opening armband: Security violation."));
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], "armbandError") << i;
        EXPECT_EQ(model_->requestCount(), before) << "nothing reached the armband";
    }
    controller_.reset();
    {
        OtherProgram other(lock, true);
        for (int round = 0; round < 5; ++round) {
            controller_.reset();
            for (const std::string& e : everyStep(controller(), false)) EXPECT_FALSE(e.empty()) << "every step reports";
        }
    }
    controller_.reset();
    // once the other program has gone, the armband is found
    ASSERT_NO_FATAL_FAILURE(found());
}

namespace {

// The partner calls of a member whose armband it is: the record's settings,
// and an upload that is taken (or refused). No service is asked.
class MemberPartner : public PartnerCalls {
public:
    explicit MemberPartner(bool uploads) : uploads_(uploads) {}
    std::optional<std::string> userId() const override { return std::string("member1"); }
    std::optional<Association> isAssociated(const std::string&) override {
        return Association{true, std::string("member1")};
    }
    bool associate(const std::string&) override { return false; }
    bool uploadData(const qvp::Dict&) override { return uploads_; }
    std::optional<qvp::Dict> subjectConfig() const override {
        return qvp::Dict{{kQVSubject, "member1"}, {kQVDob, "19900906"}, {kQVHeight, 181.0}, {kQVWeight, 77.5},
                         {kQVGender, 1u},         {kQVHanded, 2u},      {kQVSmoker, 1u}};
    }
    std::optional<qvp::Dict> displayConfig() const override { return qvp::Dict{}; }
    std::optional<qvp::Array> reminders() const override { return qvp::Array{}; }
    const std::optional<ServiceFailure>& lastFailure() const override { return failure_; }

private:
    bool uploads_;
    std::optional<ServiceFailure> failure_;
};

// The program's flow on the calling thread: each step runs once the one
// before it has returned, as on the program's queue.
class InlineHost : public SyncHost {
public:
    explicit InlineHost(ArmbandController& c) : c_(c) {}
    void syncChanged() override {}
    void runStep(ArmbandStep step, const qvp::Value& argument) override {
        work_.push_back([this, step, argument] { runArmbandStep(c_, step, argument); });
    }
    void cancelQueuedSteps() override { work_.clear(); }
    void post(std::function<void()> fn) override { work_.push_back(std::move(fn)); }
    void run() {
        while (!work_.empty()) {
            auto fn = std::move(work_.front());
            work_.pop_front();
            fn();
        }
    }

private:
    ArmbandController& c_;
    std::deque<std::function<void()>> work_;
};

// One whole sync, from the search to its end screen: the state it ended in,
// and its error.
std::string wholeSync(ArmbandController& c, bool uploads) {
    MemberPartner partner(uploads);
    InlineHost host(c);
    SyncFlow flow(host, partner, c);
    ArmbandDelegate* before = c.delegate();
    c.setDelegate(&flow);
    flow.start();
    host.run();
    c.setDelegate(before);
    std::string ended = syncStateName(flow.state());
    if (const auto& e = flow.failure().error)
        ended += " (" + e->domain() + " " + std::to_string(e->code()) + ": " + e->localizedDescription() + ")";
    return ended;
}

// This test program again, as a second program of another desktop session
// (a runtime directory of its own, so lock files of its own) that looks for
// the armband: what its search told (SecondProgram.Searches), or how its
// whole sync ended (SecondProgram.Syncs).
std::string secondProgram(const std::string& conf, const char* test = "Searches") {
    qvtest::TempDir runtime("second-session");
    const std::string out = runtime.file("told");
    // made before the fork: the child of a process with threads only execs
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(), "MOVELYN_SECOND_PROGRAM_CONF=" + conf,
                                    "MOVELYN_SECOND_PROGRAM_OUT=" + out};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string filter = std::string("--gtest_filter=SecondProgram.") + test;
    const pid_t pid = fork();
    if (pid == 0) {
        execle("/proc/self/exe", "second", filter.c_str(), static_cast<char*>(nullptr), envp.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "(the second program failed)";
    std::ifstream in(out);
    std::string told, why;
    std::getline(in, told);
    std::getline(in, why);
    std::fprintf(stderr, "the second program: %s (%s)\n", told.c_str(), why.c_str());
    return told;
}

}  // namespace

// Run only as the second program.
TEST(SecondProgram, Searches) {
    const char* conf = std::getenv("MOVELYN_SECOND_PROGRAM_CONF");
    if (!conf) GTEST_SKIP() << "the second program of ArmbandSteps.P_*";
    Recorder recorder;
    ArmbandController c;
    c.setConfigFilePath(conf);
    c.setMainThreadPerformer([](std::function<void()> fn, bool) { fn(); });
    c.setDelegate(&recorder);
    // the registry lists the armband a moment after its start
    ASSERT_TRUE(c.session());
    ASSERT_TRUE(waitFor([] { return DeviceList::existingDeviceList()->allDevices().size() == 1; }, 5000ms));
    c.find();
    const qvp::Error why = c.noArmbandError();
    std::ofstream(std::getenv("MOVELYN_SECOND_PROGRAM_OUT"))
        << recorder.last() << (c.armbandInUse() ? " in use" : "") << "\n"
        << why.localizedDescription() << " " << describe(why.userInfo()) << "\n";
}

// Run only as the second program.
TEST(SecondProgram, Syncs) {
    const char* conf = std::getenv("MOVELYN_SECOND_PROGRAM_CONF");
    if (!conf) GTEST_SKIP() << "the second program of ArmbandSteps.P_*";
    ArmbandController c;
    c.setConfigFilePath(conf);
    c.setMainThreadPerformer([](std::function<void()> fn, bool) { fn(); });
    ASSERT_TRUE(c.session());
    ASSERT_TRUE(waitFor([] { return DeviceList::existingDeviceList()->allDevices().size() == 1; }, 5000ms));
    std::ofstream(std::getenv("MOVELYN_SECOND_PROGRAM_OUT")) << wholeSync(c, true) << "\n\n";
}

// Two desktop sessions on one computer: while the first program's sync waits
// for the processing service, the second one's search is told that another
// program uses the armband; once the first has closed it, the second finds it.
TEST_F(ArmbandSteps, P_TheArmbandIsHeldForTheWholeSyncAgainstAnotherSession) {
    ASSERT_NO_FATAL_FAILURE(found());
    EXPECT_EQ(secondProgram(confDir_->file("qvserver.conf")), "armbandNotFound in use");
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.dataReply = "<ns2:DataResponse>" + responseHead(0) + el("requestId", "0") + "</ns2:DataResponse>";
        answers_.dataDelay = 3000ms;
    }
    processing_->clearRequests();
    model_->dataFile().setFile(qvemu::DataFileBuilder::pattern(300, 7));
    model_->tables().setCalibration(0, {120, 340, 0x7F, 0});
    model_->setParamU32(kOffBodyDelayParam, 5);
    std::thread sync([&] { controller().fetchArmbandData(); });
    const bool processing = waitFor(
        [&] {
            for (const auto& r : processing_->requests())
                if (r.element == "DataRequest") return true;
            return false;
        },
        20s);
    const std::string during = secondProgram(confDir_->file("qvserver.conf"));
    sync.join();
    ASSERT_TRUE(processing) << recorder_.last() << ": " << recorder_.errorText();
    EXPECT_EQ(during, "armbandNotFound in use");
    (void)recorder_.last();
    controller().closeArmband();
    EXPECT_EQ(secondProgram(confDir_->file("qvserver.conf")), "armbandFound");
}

// Two desktop sessions on one computer: a sync that has ended, on its success
// screen or on an error screen, has let the armband go, so that the program
// of the other session syncs it; this program's next sync opens it again.
TEST_F(ArmbandSteps, P2_AnEndedSyncLetsTheArmbandGoToAnotherSession) {
    ASSERT_NO_FATAL_FAILURE(found());
    {
        std::lock_guard<std::mutex> l(answers_.m);
        answers_.dataReply = "<ns2:DataResponse>" + responseHead(0) + el("requestId", "0") + el("start", "1768478400") +
                             el("end", "1768478460") + el("sessionCount", "1") + el("seriesCount", "5") +
                             el("calculations", "31");
        for (int type : {1, 2, 4, 8, 16}) answers_.dataReply += seriesXml(1768478400, 1768478460, type, 0, {1});
        answers_.dataReply += "</ns2:DataResponse>";
    }
    model_->tables().setCalibration(0, {120, 340, 0x7F, 0});
    const std::string conf = confDir_->file("qvserver.conf");
    for (const bool uploads : {true, false}) {
        SCOPED_TRACE(uploads ? "on the success screen" : "on the error screen");
        model_->dataFile().setFile(qvemu::DataFileBuilder::pattern(300, 7));
        EXPECT_EQ(wholeSync(controller(), uploads), uploads ? "done" : "failed (QuendraUploadFailed 0: )");
        model_->dataFile().setFile(qvemu::DataFileBuilder::pattern(300, 7));
        EXPECT_EQ(secondProgram(conf, "Syncs"), "done");
        model_->dataFile().setFile(qvemu::DataFileBuilder::pattern(300, 7));
        EXPECT_EQ(wholeSync(controller(), true), "done");
    }
}

// A quit ends the running step at its next exchange with the armband: a
// display read that walks every bin index of an armband that answers them
// all, and a silent armband. Nothing reaches the armband after the quit but
// the exchange that was on its way, and the step ends within one exchange's
// time-out.
TEST_F(ArmbandSteps, Q_AQuitEndsTheRunningStepAtItsNextExchange) {
    ASSERT_NO_FATAL_FAILURE(found());
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "a silent armband" : "an armband that answers every bin index");
        model_->clearFaults();
        model_->setEndlessBins(!silent);
        model_->dataFile().setFile(qvemu::DataFileBuilder::pattern(300, 7));
        const std::size_t before = model_->requestCount();
        std::atomic<bool> ended{false};
        std::thread step([&] {
            controller().fetchArmbandData();
            ended = true;
        });
        // well into the read (the bins of the display, or the silence)
        ASSERT_TRUE(waitFor([&] { return model_->requestCount() > before + 40; }, 20s));
        if (silent) model_->dropNext(1 << 30);
        std::this_thread::sleep_for(300ms);
        const auto quit = std::chrono::steady_clock::now();
        const std::size_t atQuit = model_->requestCount();
        controller().requestStop();
        step.join();
        const auto took = std::chrono::steady_clock::now() - quit;
        EXPECT_TRUE(ended);
        // one exchange: three sends of five receives of 0.8 s
        EXPECT_LT(took, 13s);
        EXPECT_LE(model_->requestCount(), atQuit + 1);
        std::this_thread::sleep_for(200ms);
        EXPECT_LE(model_->requestCount(), atQuit + 1);
        EXPECT_EQ(recorder_.last(), "armbandError");
        // and nothing later reaches it either
        const std::size_t after = model_->requestCount();
        controller().setClock();
        EXPECT_EQ(recorder_.last(), "armbandError");
        EXPECT_EQ(model_->requestCount(), after);
        model_->setEndlessBins(false);
        model_->clearFaults();
        controller_.reset();
        ASSERT_NO_FATAL_FAILURE(found());
    }
}

// A quit gives up the service calls that write nothing: the data request
// and the firmware request, each held by the service for 30 s, and never
// answered. The step ends at once without telling the window, no firmware
// write is begun, and nothing reaches the service after the quit.
TEST_F(ArmbandSteps, R_AQuitGivesUpTheServiceCallsThatWriteNothing) {
    ASSERT_NO_FATAL_FAILURE(found());
    const std::string image = qvtest::scrambledFirmwareHex("8.2.0", std::string(64, 'x'), QV_MOVELYN_SDK_KEY);
    struct Case {
        const char* name;
        const char* element;
        std::chrono::milliseconds delay;
        bool firmware;
    } cases[] = {
        {"data request held 30 s", "DataRequest", 30s, false},
        {"data request never answered", "DataRequest", 3600s, false},
        {"firmware request held 30 s", "FirmwareRequest", 30s, true},
        {"firmware request never answered", "FirmwareRequest", 3600s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> l(answers_.m);
            answers_.dataReply = "<ns2:DataResponse>" + responseHead(0) + el("requestId", "0") + "</ns2:DataResponse>";
            answers_.dataDelay = c.delay;
            answers_.firmwareReply = "<ns2:FirmwareResponse>" + responseHead(0) + el("requestId", "1") +
                                     el("boardSeries", "14") + el("major", "8") + el("minor", "2") +
                                     el("revision", "0") + el("firmwareImage", image) + "</ns2:FirmwareResponse>";
            answers_.firmwareDelay = c.delay;
        }
        processing_->clearRequests();
        model_->dataFile().setFile(qvemu::DataFileBuilder::pattern(300, 7));
        std::thread step([&] { c.firmware ? controller().upgradeFirmware() : controller().fetchArmbandData(); });
        const bool asked = waitFor(
            [&] {
                for (const auto& r : processing_->requests())
                    if (r.element == c.element) return true;
                return false;
            },
            20s);
        const auto quit = std::chrono::steady_clock::now();
        controller().requestStop();
        step.join();
        ASSERT_TRUE(asked) << recorder_.errorText();
        // the call ends with the quit, not with the service's answer
        EXPECT_LT(std::chrono::steady_clock::now() - quit, 5s);
        EXPECT_EQ(recorder_.last(), "");
        // nothing reaches the service after the quit
        const std::size_t seen = processing_->requests().size();
        controller().fetchArmbandData();
        controller().upgradeFirmware();
        (void)recorder_.last();
        EXPECT_EQ(processing_->requests().size(), seen);
        controller_.reset();
        ASSERT_NO_FATAL_FAILURE(found());
    }
}
