// The armband operations end to end: the registry loads the real USB port
// library and the three serial command libraries, which talk to emulated
// armbands (one per model) on a umockdev test bed. Every test gets fresh
// armbands and checks the records that reached them.
#include "DeviceList.h"
#include "DeviceUtils.h"
#include "ArmbandModelClasses.h"
#include "QVArmband.h"

#include <libcui/crb.h>
#include <libpacket/maintainer.h>
#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>
#include <qv_settings.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvemu::ArmbandKind;
using qvemu::ArmbandModel;
using qvp::Array;
using qvp::Dict;
using qvp::Error;
using qvp::Value;

// The order fixes serials and ports: GR24 gets serial 4200101 on port 1, RX710 gets 4200104 on
// port 4. SetUp hands out the same serials again by walking bands_, which keeps this order.
constexpr ArmbandKind kKinds[] = {ArmbandKind::GR24, ArmbandKind::Wisplet, ArmbandKind::RX720, ArmbandKind::RX710};

// These names are more than trace text: armband() finds a device by comparing them with its
// className(), so they must match the SDK's class names exactly.
const char* className(ArmbandKind k) {
    switch (k) {
        case ArmbandKind::GR24: return "QVGR24";
        case ArmbandKind::Wisplet: return "QVWisplet";
        case ArmbandKind::RX720: return "QVRX720";
        case ArmbandKind::RX710: return "QVRX710";
    }
    return "";
}

// One emulated armband on the test bed; the model behind its link can be
// replaced between tests.
struct Band {
    ArmbandKind kind{};
    qvemu::UsbTestbed::Id id = 0;
    // Guards only the model pointer, which the link's handler reads while a test may be replacing
    // it.
    std::mutex m;
    std::shared_ptr<ArmbandModel> model;
    std::unique_ptr<qvemu::ArmbandLink> link;

    // The caller gets a shared_ptr of its own, so a request that is already being answered keeps
    // its model alive even if fresh() swaps in another one meanwhile.
    std::shared_ptr<ArmbandModel> current() {
        std::lock_guard<std::mutex> l(m);
        return model;
    }
    // Builds the model before taking the lock, so that requests wait only for the pointer swap.
    // Parameters, faults, scripts and the request log of the earlier test go with the old model.
    void fresh(uint32_t serial) {
        auto next = std::make_shared<ArmbandModel>(kind, serial);
        std::lock_guard<std::mutex> l(m);
        model = std::move(next);
    }
};

// Polls every 10 ms, by default 300 times, so for about three seconds. The last look after the
// loop catches a condition that came true during the final sleep.
bool waitFor(const std::function<bool()>& done, int tenMs = 300) {
    for (int i = 0; i < tenMs; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Records are little-endian: the bytes 0x6C 0x00 give 108. The caller must know that pos + 1 lies
// within the record.
uint16_t u16(const qvemu::Record& r, size_t pos) { return static_cast<uint16_t>(r[pos] | (r[pos + 1] << 8)); }
// Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
// bit of an int.
uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The records an armband received, one word each: "get14" (parameter read),
// "set16" (parameter write), "file4", "diag3", and for the indexed lists a
// run of consecutive indexes as "bin2[0-24]" or one index as "remind1:3".
std::vector<std::string> stream(const ArmbandModel& model) {
    // Each item is a name and a list index; -1 marks a record that has no index and so can never
    // be part of a run.
    std::vector<std::pair<std::string, int>> items;
    for (const auto& logged : model.requests()) {
        const qvemu::Record& q = logged.record;
        switch (q[0]) {
            case CRB_PARAMGET: items.push_back({"get" + std::to_string(u16(q, CRB_PARAMGET_ID)), -1}); break;
            case CRB_PARAMSET: items.push_back({"set" + std::to_string(u16(q, CRB_PARAMSET_ID)), -1}); break;
            case CRB_FILE: items.push_back({"file" + std::to_string(u16(q, 2)), -1}); break;
            case CRB_DIAGNOSTIC_STR: items.push_back({"diag" + std::to_string(u16(q, 2)), -1}); break;
            // A bin record has a 16-bit index at byte 4, a reminder record an 8-bit one at byte 3.
            // The kind at byte 2 becomes part of the name, which keeps runs of different kinds
            // apart.
            case CRB_BIN: items.push_back({"bin" + std::to_string(q[2]), u16(q, 4)}); break;
            case CRB_REMIND: items.push_back({"remind" + std::to_string(q[2]), q[3]}); break;
            default: items.push_back({"code" + std::to_string(q[0]), -1}); break;
        }
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < items.size();) {
        // Records without an index are passed on one by one, so a repeated "get108" shows up
        // twice.
        if (items[i].second < 0) {
            out.push_back(items[i++].first);
            continue;
        }
        size_t j = i;
        // A run grows only while the name stays the same and the index rises by exactly one, so
        // the order of arrival is kept. The items remind1 0, remind2 1, remind1 2, remind1 3
        // become "remind1:0 remind2:1 remind1[2-3]".
        while (j + 1 < items.size() && items[j + 1].first == items[i].first &&
               items[j + 1].second == items[j].second + 1)
            ++j;
        const std::string& n = items[i].first;
        if (j == i)
            out.push_back(n + ":" + std::to_string(items[i].second));
        else
            out.push_back(n + "[" + std::to_string(items[i].second) + "-" + std::to_string(items[j].second) + "]");
        i = j + 1;
    }
    return out;
}

// No records give an empty string, which is how the tests state that nothing was sent.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// The value area of the last write of a parameter.
std::vector<uint8_t> lastSet(const ArmbandModel& m, uint16_t id) {
    // A parameter that was not written gives an empty vector; lastSetText shows that as "(none)".
    auto v = m.lastSetValue(id);
    return v ? std::vector<uint8_t>(v->begin(), v->end()) : std::vector<uint8_t>{};
}
// Reads up to the first zero byte or the end of the value, so a text that fills its whole area
// needs no terminator.
std::string lastSetText(const ArmbandModel& m, uint16_t id) {
    auto v = lastSet(m, id);
    if (v.empty()) return "(none)";
    return std::string(reinterpret_cast<const char*>(v.data()),
                       strnlen(reinterpret_cast<const char*>(v.data()), v.size()));
}
// at counts from the first value byte, two less than the positions given to paramU32 and
// setParamU32: the zone offset of parameter 16 is at 4 here and at 6 there. A value too short for
// four bytes at that place gives 0xFFFFFFFF.
uint32_t lastSetU32(const ArmbandModel& m, uint16_t id, size_t at = 0) {
    auto v = lastSet(m, id);
    return v.size() >= at + 4 ? u32(v.data() + at) : 0xFFFFFFFFu;
}

// The moment 2026-03-08 10:00 UTC and the host clock of the tests.
constexpr uint32_t kTen = 1772964000u;
// Serves as server and host clock alike, and is also what a fresh emulated armband reports as its
// own time. The daylight-saving moment 1773000000 used below lies after it, as writeDSTAdjustment
// refuses a moment before the clock.
constexpr uint32_t kNow = 1765843200u;

// An empty text leaves the message key out altogether, so {-1, ""} becomes an entry that holds
// only a time. Times are hhmm numbers, -1 stands for an unset slot, and a write expects six
// entries.
Array reminderArray(const std::vector<std::pair<int32_t, std::string>>& entries) {
    Array a;
    for (const auto& [t, text] : entries) {
        Dict d;
        d.set(kQVReminderTime, t);
        if (!text.empty()) d.set(kQVReminderMsg, text);
        a.emplace_back(std::move(d));
    }
    return a;
}

}  // namespace

// The test bed, the links and the registered devices are made once for the suite, since they are
// slow to appear; between tests only the models behind the links and the caches in the devices are
// renewed. A usual test changes the model, runs an operation on armband(k), then compares take(k)
// with the records it expects.
class ArmbandE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a test bed there is nothing to plug in. The suite set-up just returns, and SetUp
        // then fails each test with a hint on how to run it.
        if (!qvemu::UsbTestbed::available()) return;
        // set for the whole process: removed at exit
        static qvtest::TempDir lockDir("qvarme2e");
        // Set before the first device is plugged or opened, so that lock files go to the temporary
        // directory.
        QVDevice::setLockDirectory(lockDir.file("quovera/"));
        bed_ = std::make_unique<qvemu::UsbTestbed>();
        // the maintainer thread meets the preload's dlsym once before any
        // library initialiser holds the loader lock
        bed_->plug(9, "9", true, 0x1234);
        startSerialDeviceMaintainer(QV_USB_VENDOR_ID);
        stopSerialDeviceMaintainer();
        uint32_t serial = 4200101;
        int port = 1;
        for (ArmbandKind k : kKinds) {
            auto b = std::make_unique<Band>();
            b->kind = k;
            b->fresh(serial++);
            b->id = bed_->plug(static_cast<uint16_t>(k), std::to_string(port++));
            b->link =
                std::make_unique<qvemu::ArmbandLink>(bed_->masterFd(b->id), qvemu::ArmbandLink::Options{false, 921600});
            // The handler keeps a raw pointer, which stays good because the Band lives on the heap
            // and only its unique_ptr moves into bands_. It asks for the model at each packet, so
            // a model put in by fresh() answers from the next packet on, with no restart of the
            // link.
            Band* raw = b.get();
            b->link->setHandler([raw](const qvemu::HostPacket& p) { return raw->current()->handle(p); });
            b->link->start();
            bands_.push_back(std::move(b));
        }
        DeviceList* list = DeviceList::sharedDeviceList();
        // Devices turn up some time after they are plugged, hence the wait. The list must hold
        // exactly the four bands; the extra device plugged first is not among them.
        ASSERT_TRUE(waitFor([&] { return list->allDevices().size() == bands_.size(); }));
        for (auto& d : list->allDevices()) ASSERT_TRUE(d->takeOwnership(QVDevice::kMainThreadOwner));
    }
    static void TearDownTestSuite() {
        // The links stop first, because their handlers point into the bands and they work on
        // descriptors taken from the bed. Only then can the bands go, and the bed last.
        for (auto& b : bands_) b->link->stop();
        bands_.clear();
        bed_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(qvemu::UsbTestbed::available()) << "run under umockdev-wrapper";
        uint32_t serial = 4200101;
        // The serials are those of the suite set-up, as the registered devices stay the same
        // across tests.
        for (auto& b : bands_) b->fresh(serial++);
        // Both clocks stand still, which makes ages, reference times and the limits of the clock
        // tests exact.
        QVArmband::setServerTimeSource([] { return int64_t{kNow}; });
        QVArmband::setHostTimeSource([] { return int64_t{kNow}; });
        for (ArmbandKind k : kKinds) {
            auto a = armband(k);
            ASSERT_NE(a, nullptr) << className(k);
            // The caches live in the device objects, which outlast a test. Left filled, they could
            // hand a write the reminder texts or display messages of an earlier test.
            a->clearReminderCache();
            a->clearDisplayCache();
            a->clearSubjectCache();
            a->clearArmbandCache();
        }
    }
    void TearDown() override {
        QVArmband::setServerTimeSource(nullptr);
        QVArmband::setHostTimeSource(nullptr);
    }

    // Finds the band by kind. The kinds used by the tests all come from kKinds, so the fallback to
    // the first band only gives the function a result on every path.
    static Band& band(ArmbandKind k) {
        for (auto& b : bands_)
            if (b->kind == k) return *b;
        return *bands_.front();
    }
    // Models are replaced only in the set-up, so a pointer taken at the start of a test stays the
    // current model until its end.
    static std::shared_ptr<ArmbandModel> model(ArmbandKind k) { return band(k).current(); }
    // Gives null when no device has the class name or when the device is not a QVArmband; SetUp
    // asserts against both before a test starts.
    static std::shared_ptr<QVArmband> armband(ArmbandKind k) {
        for (auto& d : DeviceList::sharedDeviceList()->allDevices())
            if (d->className() == className(k)) return std::dynamic_pointer_cast<QVArmband>(d);
        return nullptr;
    }
    // the stream since the last call
    static std::string take(ArmbandKind k) {
        // Clearing the log makes each expectation cover one operation. The last written values
        // outlive it: several tests call lastSet after take.
        auto m = model(k);
        std::string s = joined(stream(*m));
        m->clearLog();
        return s;
    }

    static std::unique_ptr<qvemu::UsbTestbed> bed_;
    static std::vector<std::unique_ptr<Band>> bands_;
};
std::unique_ptr<qvemu::UsbTestbed> ArmbandE2E::bed_;
std::vector<std::unique_ptr<Band>> ArmbandE2E::bands_;

// ------------------------------------------------------------------ armband configuration

TEST_F(ArmbandE2E, ArmbandConfigPerModel) {
    // Reads the configuration of an untouched model of each kind and checks the values, the cache
    // and the exact order of requests.
    for (ArmbandKind k : kKinds) {
        SCOPED_TRACE(className(k));
        const qvemu::ModelInfo& info = qvemu::modelInfo(k);
        auto a = armband(k);
        Error e;
        auto d = a->readArmbandConfig(&e);
        ASSERT_TRUE(d.has_value()) << e.localizedDescription();
        EXPECT_EQ(d->get(kQVSerialNumberKey).asString(), std::to_string(model(k)->serial()));
        EXPECT_EQ(d->get(kQVVersionString).asString(), "8.01.05");
        EXPECT_EQ(d->get(kQVVersionMajor).asUInt32(), 8u);
        EXPECT_EQ(d->get(kQVVersionRevision).asUInt32(), 5u);
        EXPECT_EQ(d->get(kQVBatteryChargedPct).asUInt32(), 85u);
        EXPECT_EQ(d->get(kQVMemoryFreePct).asUInt32(), 100u);
        // Four mebibytes, 4194304 bytes; the free percentage in ArmbandConfigRefusals is worked
        // out against this total.
        EXPECT_EQ(d->get(kQVMemoryTotal).asUInt32(), 4u * 1024 * 1024);
        EXPECT_EQ(d->get(kQVBoardSeries).asUInt32(), info.boardSeries);
        EXPECT_EQ(d->get(kQVCapabilities).asUInt32(), info.capabilities);
        EXPECT_EQ(d->get(kQVTime).asUInt32(), 1765843200u);
        EXPECT_EQ(d->get(kQVTimeZoneOffset).asInt32(), -5);
        EXPECT_EQ(d->get(kQVReferenceTime).asUInt32(), kNow);
        // no change pending: 2147483646 reads as 0 and 0
        EXPECT_EQ(d->get(kQVDSTTime).asUInt32(), 0u);
        EXPECT_EQ(d->get(kQVDSTOffset).asInt32(), 0);
        // A successful read leaves the very same dictionary in the cache.
        EXPECT_EQ(a->armbandCache(), d);
        // the library asks for the capability word before the first conditional line
        std::string want = "get17 get14 get29 file1 get69 get108 get108";
        // diag3 is asked only with capability bit 16, which Wisplet has and GR24 lacks. get115
        // depends on bit 8 and is expected for every kind, so the test also states that all four
        // models have that bit.
        if (info.capabilities & 16) want += " diag3";
        want += " get115 get16";
        EXPECT_EQ(take(k), want);
    }
}

// Sets the capability word by hand to show which request each bit brings, on two kinds that use
// different library builds.
TEST_F(ArmbandE2E, ArmbandConfigPerCapabilityWord) {
    struct Case {
        uint32_t caps;
        uint16_t diag;
        const char* stream;
        uint32_t diagWant, dstTime;
        int32_t dstOffset;
    };
    // Bit 8 adds get115, bit 16 adds diag3, and with both diag3 comes first; bits 2 and 32 add
    // nothing here. The unasked values are set in the model all the same: with word 8 the
    // diagnostic state is 1 there but reads as 0, because nobody asked for it.
    const Case cases[] = {
        {0, 1, "get17 get14 get29 file1 get69 get108 get108 get16", 0, 0, 0},
        {2, 1, "get17 get14 get29 file1 get69 get108 get108 get16", 0, 0, 0},
        {8, 1, "get17 get14 get29 file1 get69 get108 get108 get115 get16", 0, 1773000000u, -4},
        {16, 1, "get17 get14 get29 file1 get69 get108 get108 diag3 get16", 1, 0, 0},
        {2 | 8 | 16 | 32, 0, "get17 get14 get29 file1 get69 get108 get108 diag3 get115 get16", 0, 1773000000u, -4},
    };
    for (ArmbandKind k : {ArmbandKind::GR24, ArmbandKind::RX710}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(className(k)) + " caps " + std::to_string(c.caps));
            auto m = model(k);
            m->setParamU32(108, c.caps);
            m->tables().setDiagState(c.diag);
            m->setParamU32(115, 1773000000u);
            // The signed offset travels as a 32-bit word: -4 is stored as 0xFFFFFFFC and read back
            // with asInt32.
            m->setParamU32(115, static_cast<uint32_t>(-4), 6);
            m->clearLog();
            Error e;
            auto d = armband(k)->readArmbandConfig(&e);
            ASSERT_TRUE(d.has_value()) << e.localizedDescription();
            EXPECT_EQ(d->get(kQVCapabilities).asUInt32(), c.caps);
            EXPECT_EQ(d->get(kQVDiagnosticState).asUInt32(), c.diagWant);
            EXPECT_EQ(d->get(kQVDSTTime).asUInt32(), c.dstTime);
            EXPECT_EQ(d->get(kQVDSTOffset).asInt32(), c.dstOffset);
            EXPECT_EQ(take(k), c.stream);
        }
    }
}

// Tells the two failure codes apart: 18 when the batch ran but a reply cannot be parsed, 15 when a
// line of the batch itself failed.
TEST_F(ArmbandE2E, ArmbandConfigRefusals) {
    const ArmbandKind k = ArmbandKind::Wisplet;
    auto a = armband(k);
    // a refused capability read does not end the run, the word cannot be parsed
    model(k)->failStatus(CRB_PARAMGET, 108, -1);
    Error e;
    EXPECT_FALSE(a->readArmbandConfig(&e).has_value());
    EXPECT_EQ(e.code(), 18);
    EXPECT_EQ(e.localizedDescription(), "Error parsing.");
    // get108 appears twice, once as a line of the batch and once as the library's own check. With
    // both refused, the conditional diag3 and get115 are skipped, yet the plain get16 still goes
    // out.
    EXPECT_EQ(take(k), "get17 get14 get29 file1 get69 get108 get108 get16");
    // a refused plain line ends the batch
    model(k)->clearFaults();
    // Faults stay armed until clearFaults, so each step of this test clears the previous one
    // before setting its own.
    model(k)->failStatus(CRB_PARAMGET, 29, -1);
    e = Error();
    EXPECT_FALSE(a->readArmbandConfig(&e).has_value());
    EXPECT_EQ(e.code(), 15);
    EXPECT_EQ(take(k), "get17 get14 get29");
    // stored data: the free memory in whole percent, rounded down
    model(k)->clearFaults();
    model(k)->dataFile().setReportedSize(500000u);
    e = Error();
    auto d = a->readArmbandConfig(&e);
    ASSERT_TRUE(d.has_value()) << e.localizedDescription();
    // Of 4194304 bytes 500000 are used: 3694304 / 4194304 is 88.07 percent, cut to 88.
    EXPECT_EQ(d->get(kQVMemoryFreePct).asUInt32(), 88u);
    // a diagnostic state the library refuses (above 1) fails the conditional line
    model(k)->clearFaults();
    model(k)->tables().setDiagState(3);
    e = Error();
    EXPECT_FALSE(a->readArmbandConfig(&e).has_value());
    EXPECT_EQ(e.code(), 15);
}

// ------------------------------------------------------------------ subject configuration

TEST_F(ArmbandE2E, SubjectRoundTripPerModel) {
    // Writes a full subject, checks the raw parameters in the armband, then reads it back and
    // expects the dictionary that was written.
    for (ArmbandKind k : kKinds) {
        SCOPED_TRACE(className(k));
        auto a = armband(k);
        Dict s;
        s.set(kQVSubject, "Avery Q");
        // A decimal yyyymmdd number. The write splits it into three words of parameter 65: month
        // 3, day 15 and year 1970, checked below.
        s.set(kQVDob, uint32_t{19700315});
        s.set(kQVHeight, uint32_t{70});
        s.set(kQVWeight, uint32_t{160});
        s.set(kQVGender, uint32_t{2});
        s.set(kQVHanded, uint32_t{1});
        s.set(kQVSmoker, uint32_t{1});
        Error e;
        ASSERT_TRUE(a->writeSubjectConfig(&s, &e)) << e.localizedDescription();
        EXPECT_EQ(take(k), "set48 set65 set35 set37 set36 set38 set61 set62");
        auto m = model(k);
        // the armband numbers handedness and smoking the other way round
        EXPECT_EQ(m->paramU32(61), 2u);
        EXPECT_EQ(m->paramU32(62), 2u);
        EXPECT_EQ(m->paramU32(38), 2u);
        EXPECT_EQ(m->paramU32(65), 3u);
        EXPECT_EQ(m->paramU32(65, 6), 15u);
        EXPECT_EQ(m->paramU32(65, 10), 1970u);
        // The age in whole years from the birth date to the fixed clock, worked out on the write.
        // The read does not ask for parameter 35, as the birth date already tells it.
        EXPECT_EQ(m->paramU32(35), 55u);
        EXPECT_EQ(a->subjectCache(), s);
        auto back = a->readSubjectConfig(&e);
        ASSERT_TRUE(back.has_value()) << e.localizedDescription();
        EXPECT_EQ(*back, s);
        EXPECT_EQ(take(k), "get48 get65 get37 get36 get38 get61 get62");
    }
}

// Covers unset fields, refused values, names the armband cannot hold as given, and a write that
// breaks off halfway.
TEST_F(ArmbandE2E, SubjectEdges) {
    const ArmbandKind k = ArmbandKind::RX720;
    auto a = armband(k);
    // no date of birth and no name: the unset forms, read back as 0 and ""
    Dict s;
    Error e;
    ASSERT_TRUE(a->writeSubjectConfig(&s, &e)) << e.localizedDescription();
    // A single 0x01 byte stands for an empty text in the armband; reading turns it back into "".
    EXPECT_EQ(lastSetText(*model(k), 48), "\x01");
    // Position 8 is the year word of the birth date, and 2048 there marks a date that is not set.
    EXPECT_EQ(lastSetU32(*model(k), 65, 8), 2048u);
    EXPECT_EQ(lastSetU32(*model(k), 35), 0u);
    auto back = a->readSubjectConfig(&e);
    ASSERT_TRUE(back.has_value()) << e.localizedDescription();
    EXPECT_EQ(back->get(kQVDob).asUInt32(), 0u);
    EXPECT_EQ(back->get(kQVSubject).asString(), "");
    take(k);
    // refused before anything is sent; the cache keeps what was written
    const auto before = a->subjectCache();
    ASSERT_TRUE(before.has_value());
    struct Bad {
        const char* key;
        uint32_t value;
    };
    // Each value is put alone into an otherwise accepted dictionary, so the refusal can come only
    // from that key. 19700300 fails for its day of 0.
    for (const Bad& b : {Bad{kQVGender, 5}, Bad{kQVHanded, 3}, Bad{kQVSmoker, 3}, Bad{kQVDob, 19700300}}) {
        SCOPED_TRACE(b.key);
        Dict bad = s;
        bad.set(b.key, b.value);
        e = Error();
        EXPECT_FALSE(a->writeSubjectConfig(&bad, &e));
        EXPECT_EQ(e.code(), 4);
        EXPECT_EQ(take(k), "");
        EXPECT_EQ(a->subjectCache(), before);
    }
    // a name beyond ASCII reaches the armband in its ASCII form, the lines stay in step
    Dict named = s;
    named.set(kQVSubject, "Zo\xc3\xab M\xc3\xbcller");
    e = Error();
    ASSERT_TRUE(a->writeSubjectConfig(&named, &e)) << e.localizedDescription();
    EXPECT_EQ(take(k), "set48 set65 set35 set37 set36 set38 set61 set62");
    back = a->readSubjectConfig(&e);
    ASSERT_TRUE(back.has_value()) << e.localizedDescription();
    // The write succeeds with a changed name, so a caller who compares must use the ASCII form and
    // not the text that was passed in.
    EXPECT_EQ(back->get(kQVSubject).asString(), DeviceList::asciiForm("Zo\xc3\xab M\xc3\xbcller"));
    EXPECT_EQ(back->get(kQVSubject).asString().find('\x01'), std::string::npos);
    take(k);
    // what is read back is the subject in the armband's form, whatever the name
    for (const char* name :
         {"Zo\u00eb \u00d8deg\u00e5rd-M\u00fcller", "alexandra.konstantinopoulou@example.org",
          "\u5c71\u7530 \u82b1\u5b50", " two  blanks\tand a tab ", "twenty-three characters and more"}) {
        // The expected text comes from armbandSubject itself. The loop therefore checks that write
        // and read agree with that function, not what the function makes of a name.
        named.set(kQVSubject, name);
        ASSERT_TRUE(a->writeSubjectConfig(&named, &e)) << e.localizedDescription();
        back = a->readSubjectConfig(&e);
        ASSERT_TRUE(back.has_value()) << e.localizedDescription();
        EXPECT_EQ(back->get(kQVSubject).asString(), QVArmband::armbandSubject(name)) << name;
        take(k);
    }
    // a refused line drops the cache
    model(k)->failStatus(CRB_PARAMSET, 37, -1);
    e = Error();
    EXPECT_FALSE(a->writeSubjectConfig(&s, &e));
    EXPECT_EQ(e.code(), 15);
    // Parameters 48, 65 and 35 were already written when 37 was refused, so neither the old nor
    // the new subject describes the armband and the cache cannot be kept.
    EXPECT_FALSE(a->subjectCache().has_value());
    EXPECT_EQ(take(k), "set48 set65 set35 set37");
}

// ------------------------------------------------------------------ display configuration

TEST_F(ArmbandE2E, DisplayReadPerModel) {
    // Reads the display settings of an untouched model and fixes the order of the whole batch:
    // plain settings, bins, then the conditional clock and message lines.
    for (ArmbandKind k : kKinds) {
        SCOPED_TRACE(className(k));
        Error e;
        auto d = armband(k)->readDisplayConfig(&e);
        ASSERT_TRUE(d.has_value()) << e.localizedDescription();
        // 1 stands for the armband's own display and 2 for a Bluetooth one. A model with both,
        // such as RX720, reads as 1.
        EXPECT_EQ(d->get(kQVnDeviceKey).asUInt32(), 1u);
        EXPECT_EQ(d->get(kQVEETarget).asUInt32(), 2500u);
        EXPECT_EQ(d->get(kQVStepsTarget).asUInt32(), 10000u);
        // Thresholds are kept in thousandths: a stored 3 reads as 0.003.
        EXPECT_DOUBLE_EQ(d->get(kQVModThreshold).asDouble(), 0.003);
        EXPECT_DOUBLE_EQ(d->get(kQVVigThreshold).asDouble(), 0.006);
        EXPECT_EQ(d->get(kQVDisplayTime).asUInt32(), 1u);
        EXPECT_EQ(d->get(kQVWelcomeMsg).asString(), "Welcome back");
        EXPECT_EQ(d->get(kQVModGoalMsg).asString(), "");
        // The list takes 25 requests, indexes 0 to 24, while the dictionary gets 24 values.
        EXPECT_EQ(d->get(kQVBinValues).asArray().size(), 24u);
        EXPECT_EQ(d->get(kQVBinValues).asArray()[23].asInt32(), 600);
        EXPECT_EQ(take(k),
                  "get14 get108 get84 get83 get85 get99 get86 get100 get105 bin2[0-24] get108 get106 get107 "
                  "get102 get101 get103 get104");
    }
}

// Capability bit 2 means a display of the armband's own, bit 32 a Bluetooth one; the test goes
// through Bluetooth only, neither, and no capability reply.
TEST_F(ArmbandE2E, DisplayReadPerCapabilityWord) {
    const ArmbandKind k = ArmbandKind::RX710;
    auto a = armband(k);
    // a Bluetooth display only: no clock and no messages
    model(k)->setParamU32(108, 32);
    Error e;
    auto d = a->readDisplayConfig(&e);
    ASSERT_TRUE(d.has_value()) << e.localizedDescription();
    EXPECT_EQ(d->get(kQVnDeviceKey).asUInt32(), 2u);
    EXPECT_TRUE(d->get(kQVDisplayTime).isNull());
    EXPECT_TRUE(d->get(kQVWelcomeMsg).isNull());
    // The batch ends with the library's second get108: without bit 2 the lines for clock format
    // and messages are never sent.
    EXPECT_EQ(take(k), "get14 get108 get84 get83 get85 get99 get86 get100 get105 bin2[0-24] get108");
    // no display at all
    model(k)->setParamU32(108, 8 | 16);
    // Bits 8 and 16 are both unrelated to displays, so the read ends with code 2 and not with an
    // empty dictionary.
    e = Error();
    EXPECT_FALSE(a->readDisplayConfig(&e).has_value());
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.localizedDescription(), "Device does not support display device.");
    // no capability reply, version 8.1: the display bit
    model(k)->eraseParam(108);
    take(k);
    e = Error();
    // the run stops at the failed line (flag 2); version 8.1 gives the
    // display bit, and the target reply that never came does not parse
    d = a->readDisplayConfig(&e);
    EXPECT_FALSE(d.has_value());
    EXPECT_EQ(e.code(), 18);
    EXPECT_EQ(take(k), "get14 get108");
}

// Starts from the settings just read, changes some, writes them with no flags and compares the raw
// parameters as well as the next read.
TEST_F(ArmbandE2E, DisplayWriteRoundTrip) {
    for (ArmbandKind k : kKinds) {
        SCOPED_TRACE(className(k));
        auto a = armband(k);
        Error e;
        auto d = a->readDisplayConfig(&e);
        ASSERT_TRUE(d.has_value()) << e.localizedDescription();
        // A copy of what was read, so keys the test does not touch go back with their own values.
        Dict w = *d;
        w.set(kQVEETarget, uint32_t{3100});
        w.set(kQVModThreshold, 1.001);
        w.set(kQVVigThreshold, 2.5);
        w.set(kQVDisplayMode, uint32_t{2});
        w.set(kQVDisplayTime, uint32_t{0});
        w.set(kQVWelcomeMsg, "Hello there");
        w.set(kQVStepsGoalMsg, "   ");
        Array bins;
        // The values run from 0 to 2300, each different, so a shifted index would show in bin 23.
        for (int i = 0; i < 24; ++i) bins.emplace_back(int32_t{i * 100});
        w.set(kQVBinValues, bins);
        take(k);
        ASSERT_TRUE(a->writeDisplayConfig(&w, 0, &e)) << e.localizedDescription();
        auto m = model(k);
        EXPECT_EQ(m->paramU32(99), 1001u);
        EXPECT_EQ(m->paramU32(100), 2500u);
        EXPECT_EQ(m->paramU32(106), 0u);
        EXPECT_EQ(m->paramText(107), "Hello there");
        EXPECT_EQ(lastSetText(*m, 101), "\x01");  // blank: the empty marker
        EXPECT_EQ(m->bins()[23], 2300u);
        // the reminder texts came back after the erase
        EXPECT_EQ(m->tables().reminder(0).text, "Morning walk");
        const std::string s = take(k);
        // Searched for within the stream because the write first reads the armband configuration
        // and may read the reminders. The order matters after file4: it erases the store that
        // holds messages and reminder texts alike, so both must follow it, or they would be lost.
        EXPECT_NE(s.find("set84 set83 set85 set86 set99 set100 set105 bin1[0-24] get108 set106 file4 set107 set102 "
                         "set101 set103 set104 bin1[0-23] remind4[0-5]"),
                  std::string::npos)
            << s;
        auto back = a->readDisplayConfig(&e);
        ASSERT_TRUE(back.has_value());
        // every armband value survives a read and a write back
        EXPECT_DOUBLE_EQ(back->get(kQVModThreshold).asDouble(), 1.001);
        EXPECT_EQ(back->get(kQVWelcomeMsg).asString(), "Hello there");
        EXPECT_EQ(back->get(kQVStepsGoalMsg).asString(), "");
    }
}

// Checks how a threshold is turned into thousandths, in both directions and at the limits of the
// 32-bit value.
TEST_F(ArmbandE2E, DisplayWriteThresholds) {
    const ArmbandKind k = ArmbandKind::GR24;
    auto a = armband(k);
    auto m = model(k);
    // Leaves out messages and reminder texts, which these cases do not look at; the settings lines
    // with the thresholds are still sent.
    const int quiet = kQVWriteNoDisplayMessages | kQVWriteNoReminderTexts;
    struct Case {
        double value;
        int32_t sent;
    };
    // The conversion is neither plain cutting nor rounding to nearest. 1.001 times 1000 falls just
    // below 1001 as a double, so cutting would send 1000, while -0.0009 gives -0.9, which rounding
    // would send as -1 and the test wants as 0.
    for (const Case& c : {Case{1.5, 1500}, Case{1.001, 1001}, Case{0.007, 7}, Case{-0.0009, 0}, Case{-2.5, -2500},
                          Case{100000.001, 100000001}}) {
        SCOPED_TRACE(c.value);
        Dict w;
        w.set(kQVnDeviceKey, uint32_t{1});
        w.set(kQVModThreshold, c.value);
        Error e;
        ASSERT_TRUE(a->writeDisplayConfig(&w, quiet, &e)) << e.localizedDescription();
        EXPECT_EQ(static_cast<int32_t>(lastSetU32(*m, 99)), c.sent);
    }
    // every armband value survives a read and a write back
    for (auto [mod, vig] : {std::pair<uint32_t, uint32_t>{1001, 4294}, {1500, 999}}) {
        SCOPED_TRACE(mod);
        m->setParamU32(99, mod);
        m->setParamU32(100, vig);
        Error e;
        auto back = a->readDisplayConfig(&e);
        ASSERT_TRUE(back.has_value()) << e.localizedDescription();
        EXPECT_DOUBLE_EQ(back->get(kQVModThreshold).asDouble(), mod / 1000.0);
        ASSERT_TRUE(a->writeDisplayConfig(&*back, quiet, &e)) << e.localizedDescription();
        EXPECT_EQ(lastSetU32(*m, 99), mod);
        EXPECT_EQ(lastSetU32(*m, 100), vig);
    }
    // Empties the log, so that the refusals below show only their own requests.
    take(k);
    // 3e6 would become 3000000000, above the signed 32-bit limit of 2147483647; not-a-number and
    // infinity have no whole number at all.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 3e6}) {
        Dict w;
        w.set(kQVnDeviceKey, uint32_t{1});
        w.set(kQVVigThreshold, bad);
        Error e;
        EXPECT_FALSE(a->writeDisplayConfig(&w, 0, &e));
        EXPECT_EQ(e.code(), 4);
        // only the armband configuration was read
        EXPECT_EQ(take(k), "get17 get14 get29 file1 get69 get108 get108 get115 get16");
    }
}

// Goes through what the flags leave out, then through refusals by key, by bin, by a failed
// reminder read and by the armband itself.
TEST_F(ArmbandE2E, DisplayWriteFlagsAndRefusals) {
    const ArmbandKind k = ArmbandKind::Wisplet;
    auto a = armband(k);
    auto m = model(k);
    Dict w;
    w.set(kQVnDeviceKey, uint32_t{1});
    w.set(kQVWelcomeMsg, "Hi");
    Error e;
    // flag 4: the store is still erased, the reminder texts are gone
    ASSERT_TRUE(a->writeDisplayConfig(&w, kQVWriteNoReminderTexts, &e)) << e.localizedDescription();
    EXPECT_EQ(m->tables().reminder(0).text, "");
    // The erase takes only the text. The time of 07:00 is kept elsewhere and survives.
    EXPECT_EQ(m->tables().reminder(0).time, 700);
    EXPECT_EQ(m->paramText(107), "Hi");
    // flag 1: no messages, no bins
    take(k);
    ASSERT_TRUE(a->writeDisplayConfig(&w, kQVWriteNoDisplayMessages | kQVWriteNoReminderTexts, &e));
    std::string s = take(k);
    EXPECT_EQ(s.find("set107"), std::string::npos) << s;
    EXPECT_EQ(s.find("bin1[0-23]"), std::string::npos) << s;
    EXPECT_NE(s.find("bin1[0-24] get108 set106 file4"), std::string::npos) << s;

    struct Bad {
        const char* key;
        Value value;
        int flags;
        int code;
        const char* text;
    };
    // Each row spoils one key of an accepted dictionary. Wisplet has no Bluetooth display, which
    // is why the device value 2 is refused here but accepted for RX720 below.
    const Bad bads[] = {
        {kQVnDeviceKey, Value(uint32_t{0}), 0, 4, "Unrecognized nDevice value: 0."},
        {kQVnDeviceKey, Value(uint32_t{2}), 0, 4, "Armband does not support Bluetooth display device."},
        {kQVDisplayMode, Value(uint32_t{3}), 0, 4, "Invalid uDisplayMode value: 3"},
        {kQVDisplayTime, Value(uint32_t{2}), 0, 4, "Parse error"},
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.text);
        Dict bad = w;
        bad.set(b.key, b.value);
        e = Error();
        EXPECT_FALSE(a->writeDisplayConfig(&bad, b.flags, &e));
        EXPECT_EQ(e.code(), b.code);
        EXPECT_EQ(e.localizedDescription(), b.text);
        // The stream is not empty although the write is refused: checking the settings needs the
        // armband's capabilities, so the configuration is read first. No set line follows it.
        EXPECT_EQ(take(k), "get17 get14 get29 file1 get69 get108 get108 diag3 get115 get16");
    }
    // without a display key: tolerated with flag 1 only
    Dict noKey;
    e = Error();
    EXPECT_TRUE(a->writeDisplayConfig(&noKey, kQVWriteNoDisplayMessages | kQVWriteNoReminderTexts, &e))
        << e.localizedDescription();
    e = Error();
    EXPECT_FALSE(a->writeDisplayConfig(&noKey, kQVWriteNoReminderTexts, &e));
    EXPECT_EQ(e.localizedDescription(), "Unrecognized nDevice value: 0.");
    // bins: all 24, each within 16 bits
    for (auto [count, bad] : {std::pair<int, int64_t>{23, 5}, {24, 70000}, {24, -1}}) {
        SCOPED_TRACE(bad);
        Dict b = w;
        Array bins;
        // Only entry 5 carries the tested value. With 23 entries that value is an ordinary 5 and
        // the count is what fails; with 24 it is 70000 or -1, both outside 0 to 65535.
        for (int i = 0; i < count; ++i) bins.emplace_back(i == 5 ? bad : int64_t{i});
        b.set(kQVBinValues, bins);
        b.set(kQVBinValuesValid, true);
        take(k);
        e = Error();
        EXPECT_FALSE(a->writeDisplayConfig(&b, kQVWriteNoReminderTexts, &e));
        EXPECT_EQ(e.code(), 4);
        EXPECT_EQ(take(k), "get17 get14 get29 file1 get69 get108 get108 diag3 get115 get16");
    }
    // the reminder read fails: its error, and the write's batch is not run
    a->clearReminderCache();
    // The armband refuses the list at slot 3, so the reply is too short to parse. The reminder
    // cache is empty at this point, so the write has to ask the armband for the texts it must put
    // back after the erase.
    m->tables().setScript(qvemu::ArmbandList::Reminders, {-1, 3, false});
    e = Error();
    EXPECT_FALSE(a->writeDisplayConfig(&w, 0, &e));
    EXPECT_EQ(e.code(), 18);
    EXPECT_EQ(e.localizedDescription(), "Error parsing.");
    s = take(k);
    // set84 is the first line of the write's batch, so its absence shows that nothing was changed
    // or erased.
    EXPECT_EQ(s.find("set84"), std::string::npos) << s;
    m->tables().clearScripts();
    // a refused message line fails the write and drops the cache
    m->failStatus(CRB_PARAMSET, 107, -1);
    e = Error();
    EXPECT_FALSE(a->writeDisplayConfig(&w, kQVWriteNoReminderTexts, &e));
    EXPECT_EQ(e.code(), 15);
    EXPECT_FALSE(a->displayCache().has_value());
}

// Uses RX720, which has both displays, then takes capability bits away to see which display value
// is still accepted and which lines are left.
TEST_F(ArmbandE2E, DisplayWriteBluetoothDisplay) {
    const ArmbandKind k = ArmbandKind::RX720;
    auto a = armband(k);
    auto m = model(k);
    Dict w;
    w.set(kQVnDeviceKey, uint32_t{2});
    w.set(kQVEETarget, uint32_t{1234});
    w.set(kQVWelcomeMsg, "Paired");
    Error e;
    // both displays: the settings for the Bluetooth one still write the messages
    ASSERT_TRUE(a->writeDisplayConfig(&w, kQVWriteNoReminderTexts, &e)) << e.localizedDescription();
    EXPECT_EQ(m->paramText(107), "Paired");
    take(k);
    m->setParamU32(108, 32 | 8);
    ASSERT_TRUE(a->writeDisplayConfig(&w, 0, &e)) << e.localizedDescription();
    EXPECT_EQ(m->paramU32(84), 1234u);
    std::string s = take(k);
    // the conditional lines are skipped, no reminder texts, the bins go
    EXPECT_EQ(s.find("set106"), std::string::npos) << s;
    EXPECT_EQ(s.find("file4"), std::string::npos) << s;
    EXPECT_EQ(s.find("remind"), std::string::npos) << s;
    const std::string tail = "set84 set83 set85 set86 set99 set100 set105 bin1[0-24] get108";
    // The min keeps the start position in range when the stream is shorter than the expected tail;
    // otherwise the unsigned difference would wrap and substr would throw. Comparing the end of
    // the stream also shows that nothing follows get108.
    EXPECT_EQ(s.substr(s.size() - std::min(s.size(), tail.size())), tail) << s;
    // a reminder write still sends the message lines, skipped for the missing bit 2
    const Array rem = reminderArray({{600, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}});
    // The flag keeps the reminder texts out, not the display messages. The write therefore reads
    // the display settings first, to have the messages ready for after the erase.
    ASSERT_TRUE(a->writeReminders(&rem, kQVWriteNoReminderTexts, &e)) << e.localizedDescription();
    s = take(k);
    // remind1 sets a time and remind2 clears a slot. Slot 0 gets 600, that is 06:00, entries 1 to
    // 5 are unset, and slots 6 to 11, for which the array has no entries, are cleared along with
    // them.
    const std::string remTail = "remind1:0 remind2[1-11] get108";
    EXPECT_EQ(s.substr(s.size() - std::min(s.size(), remTail.size())), remTail) << s;
    EXPECT_NE(s.find("get84"), std::string::npos) << s;  // the display read ran
    w.set(kQVBlueReservedKey, uint32_t{1});
    e = Error();
    EXPECT_FALSE(a->writeDisplayConfig(&w, 0, &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_EQ(e.localizedDescription(), "Bluetooth reserved value not set to 0");
    // The same armband now refuses the value for its own display, since the word 32 | 8 lacks bit
    // 2.
    w.set(kQVnDeviceKey, uint32_t{1});
    w.set(kQVBlueReservedKey, uint32_t{0});
    e = Error();
    EXPECT_FALSE(a->writeDisplayConfig(&w, 0, &e));
    EXPECT_EQ(e.localizedDescription(), "Armband does not support display device.");
    m->setParamU32(108, 8);
    e = Error();
    EXPECT_FALSE(a->writeDisplayConfig(&w, 0, &e));
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.localizedDescription(), "Armband does not support any displays.");
}

// ------------------------------------------------------------------ reminders

TEST_F(ArmbandE2E, RemindersRoundTripPerModel) {
    // Reads the preset reminders, writes a mix of set and unset slots with texts, and reads them
    // back.
    for (ArmbandKind k : kKinds) {
        SCOPED_TRACE(className(k));
        auto a = armband(k);
        auto m = model(k);
        Error e;
        auto r = a->readReminders(&e);
        ASSERT_TRUE(r.has_value()) << e.localizedDescription();
        ASSERT_EQ(r->size(), 6u);
        EXPECT_EQ((*r)[0].asDict().get(kQVReminderTime).asInt32(), 700);
        EXPECT_EQ((*r)[0].asDict().get(kQVReminderMsg).asString(), "Morning walk");
        EXPECT_EQ((*r)[1].asDict().get(kQVReminderTime).asInt32(), -1);
        // The armband has twelve time slots and all are read, but only the first six have texts
        // and reach the dictionary.
        EXPECT_EQ(take(k), "remind3[0-11] get108 remind5[0-5]");

        // 0 is midnight and a real time; only -1 leaves a slot unset. A text is optional for a set
        // slot, as the fourth entry shows.
        const Array w = reminderArray({{730, "Stretch"}, {-1, ""}, {2359, "Bed"}, {0, ""}, {-1, ""}, {1200, "Lunch"}});
        ASSERT_TRUE(a->writeReminders(&w, 0, &e)) << e.localizedDescription();
        EXPECT_EQ(m->tables().reminder(0).time, 730);
        // The armband's own mark for an unset slot, which a read turns into -1.
        EXPECT_EQ(m->tables().reminder(1).time, 0xFFFF);
        EXPECT_EQ(m->tables().reminder(3).time, 0);
        EXPECT_EQ(m->tables().reminder(5).text, "Lunch");
        // the display messages were written back after the erase
        EXPECT_EQ(m->paramText(107), "Welcome back");
        const std::string s = take(k);
        // Slots 2 and 3 form one remind1 run because the 0 in slot 3 is written as a time, whereas
        // the -1 in slots 1 and 4 goes out as remind2.
        EXPECT_NE(s.find("remind1:0 remind2:1 remind1[2-3] remind2:4 remind1:5 remind2[6-11] get108 file4"),
                  std::string::npos)
            << s;
        // After the erase both kinds of text are put back, the reminder texts first and then the
        // five display messages.
        EXPECT_NE(s.find("remind4[0-5] set107 set102 set101 set103 set104"), std::string::npos) << s;
        auto back = a->readReminders(&e);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ((*back)[2].asDict().get(kQVReminderTime).asInt32(), 2359);
        EXPECT_EQ((*back)[2].asDict().get(kQVReminderMsg).asString(), "Bed");
        EXPECT_EQ((*back)[1].asDict().get(kQVReminderMsg).asString(), "");
    }
}

// Covers a write without texts, refused arrays, a slot the armband rejects and a missing text
// capability.
TEST_F(ArmbandE2E, RemindersEdges) {
    const ArmbandKind k = ArmbandKind::GR24;
    auto a = armband(k);
    auto m = model(k);
    Error e;
    // no texts: no text lines and no armband configuration read
    const Array plain = reminderArray({{-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}});
    ASSERT_TRUE(a->writeReminders(&plain, kQVWriteNoDisplayMessages, &e)) << e.localizedDescription();
    // The erase is sent even though there is no text to store, so old reminder texts do not
    // linger.
    EXPECT_EQ(take(k), "remind2[0-11] get108 file4");
    // with flag 1 the display messages stay erased
    EXPECT_EQ(m->paramText(107), "");
    // times outside hhmm: refused, nothing sent
    for (int32_t bad : {2400, 1260, -2}) {
        // 2400 has the hour 24, 1260 the minute 60, and -2 is neither a time nor the -1 of an
        // unset slot.
        const Array w = reminderArray({{bad, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}});
        e = Error();
        EXPECT_FALSE(a->writeReminders(&w, 0, &e));
        EXPECT_EQ(e.code(), 4);
        EXPECT_EQ(take(k), "");
    }
    const Array five = reminderArray({{-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}});
    e = Error();
    EXPECT_FALSE(a->writeReminders(&five, 0, &e));
    EXPECT_EQ(e.localizedDescription(), "Invalid reminder size: 5.");
    // the armband refuses slot 2: its "501" reply fails the write and drops the cache
    const Array w = reminderArray({{800, "a"}, {900, "b"}, {1000, "c"}, {-1, ""}, {-1, ""}, {-1, ""}});
    // This write succeeds and fills the cache, so that its loss after the refused write below can
    // be seen.
    ASSERT_TRUE(a->writeReminders(&w, kQVWriteNoDisplayMessages, &e));
    EXPECT_TRUE(a->reminderCache().has_value());
    m->tables().setScript(qvemu::ArmbandList::Reminders, {-1, 2, false});
    e = Error();
    EXPECT_FALSE(a->writeReminders(&w, kQVWriteNoDisplayMessages, &e));
    EXPECT_EQ(e.code(), 15);
    EXPECT_FALSE(a->reminderCache().has_value());
    // the list read ends at the refused slot: the reply holds two reminders
    e = Error();
    EXPECT_FALSE(a->readReminders(&e).has_value());
    EXPECT_EQ(e.code(), 18);
    EXPECT_EQ(e.localizedDescription(), "Error parsing.");
    // texts wanted without the text capability
    m->tables().clearScripts();
    // Word 8 lacks bit 2, which reminder texts need as well as display messages. The array holds
    // the texts "a", "b" and "c", so the write cannot go on without it.
    m->setParamU32(108, 8);
    e = Error();
    EXPECT_FALSE(a->writeReminders(&w, kQVWriteNoDisplayMessages, &e));
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.localizedDescription(), "Armband does not support reminder messages.");
}

// ------------------------------------------------------------------ clock

TEST_F(ArmbandE2E, ClockWriteZoneChange) {
    // A clock write sets parameter 111, the last data update, back to its old value only if the
    // local date stays the same. From -5 to -4, 10:00 UTC moves from 05:00 to 06:00 and 05:00 UTC
    // from midnight to 01:00, both within one day; 04:30 UTC moves from 23:30 to 00:30 of the
    // next.
    struct Case {
        uint32_t moment;
        bool writesBack;
    };
    // the -5 to -4 change at 10:00 and 05:00 UTC keeps the local date, at
    // 04:30 UTC it does not (23:30 the day before under -5)
    const Case cases[] = {{kTen, true}, {kTen - 5 * 3600, true}, {kTen - 5 * 3600 - 1800, false}};
    for (ArmbandKind k : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(className(k)) + " " + std::to_string(c.moment));
            auto m = model(k);
            // The armband already shows the moment that is about to be written, so the zone is the
            // only thing that changes.
            m->setParamU32(16, c.moment);
            m->setParamU32(16, static_cast<uint32_t>(-5), 6);
            m->setParamU32(111, 1772900000u);
            m->clearLog();
            Error e;
            ASSERT_TRUE(armband(k)->writeArmbandTime(c.moment, -4, &e)) << e.localizedDescription();
            EXPECT_EQ(m->paramU32(16), c.moment);
            // Taking the low byte gives -4 from 0xFC as well as from 0xFFFFFFFC, so the check does
            // not depend on how wide the armband keeps the offset.
            EXPECT_EQ(static_cast<int8_t>(m->paramU32(16, 6)), -4);
            EXPECT_EQ(take(k),
                      c.writesBack ? "get16 get108 get111 file1 set16 set111" : "get16 get108 get111 file1 set16");
            if (c.writesBack) {
                // The value is the one that get111 fetched before set16; the read has to come
                // first, because the clock write may change it.
                EXPECT_EQ(lastSetU32(*m, 111), 1772900000u);
            }
        }
    }
}

// Covers the default time, the limits of the zone offset, and the cases in which parameter 111 is
// not asked for or not put back.
TEST_F(ArmbandE2E, ClockWriteEdges) {
    const ArmbandKind k = ArmbandKind::RX720;
    auto a = armband(k);
    auto m = model(k);
    Error e;
    // time 0: the server clock
    ASSERT_TRUE(a->writeArmbandTime(0, 3, &e)) << e.localizedDescription();
    EXPECT_EQ(lastSetU32(*m, 16), kNow);
    EXPECT_EQ(lastSetU32(*m, 16, 4), 3u);
    take(k);
    // offsets
    for (int32_t off : {-14, 14}) {
        // Fourteen hours either way is the last accepted offset; 15 is refused below before any
        // request.
        e = Error();
        EXPECT_TRUE(a->writeArmbandTime(kNow, off, &e)) << off;
        EXPECT_EQ(static_cast<int32_t>(lastSetU32(*m, 16, 4)), off);
    }
    take(k);
    for (int32_t off : {-15, 15}) {
        e = Error();
        EXPECT_FALSE(a->writeArmbandTime(kNow, off, &e));
        EXPECT_EQ(e.code(), 4);
        EXPECT_EQ(e.localizedDescription(), "Invalid timezone offset: " + std::to_string(off));
        EXPECT_EQ(take(k), "");
    }
    // an unknown server clock: refused, nothing sent
    QVArmband::setServerTimeSource([] { return int64_t{0}; });
    e = Error();
    // Time 0 asks for the server clock, and a server clock of 0 counts as unknown. The offset 0 is
    // valid, so the refusal comes from the clock alone.
    EXPECT_FALSE(a->writeArmbandTime(0, 0, &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_EQ(take(k), "");
    // without the display bit there is no last-data-update line
    m->setParamU32(108, 8);
    e = Error();
    EXPECT_TRUE(a->writeArmbandTime(kNow, -4, &e));
    EXPECT_EQ(take(k), "get16 get108 file1 set16");
    // an unreadable previous clock counts as another date: no write back
    m->setParamU32(108, 2 | 8);
    m->setParamU32(16, 0);
    m->setParamU32(111, 1772900000u);
    take(k);
    e = Error();
    EXPECT_TRUE(a->writeArmbandTime(kNow, 2, &e)) << e.localizedDescription();
    EXPECT_EQ(take(k), "get16 get108 get111 file1 set16");
    // the cache goes, whatever the outcome
    ASSERT_TRUE(a->readArmbandConfig(&e).has_value());
    // The armband configuration holds the time and zone, so a clock write that succeeds makes it
    // stale too.
    ASSERT_TRUE(a->writeArmbandTime(kNow, -4, &e));
    EXPECT_FALSE(a->armbandCache().has_value());
}

// Shows how a refused clock line is explained to the caller, and that the write back can fail
// separately.
TEST_F(ArmbandE2E, ClockWriteRefusals) {
    struct Case {
        uint32_t time;
        bool data;
        int code;
        const char* text;
    };
    // Stored data is blamed first: even the bad time 1000000000 gives code 10 when there is data.
    // Without data that value is named invalid, while 1000000001, one above the limit, falls
    // through to the general code 15.
    const Case cases[] = {
        {kNow, true, 10, "Error: cannot set time when armband has sensor data."},
        {1000000000u, true, 10, "Error: cannot set time when armband has sensor data."},
        {1000000000u, false, 4, "Error: invalid time value: 1000000000"},
        {1000000001u, false, 15, nullptr},
    };
    const ArmbandKind k = ArmbandKind::Wisplet;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.time) + (c.data ? " with data" : ""));
        auto m = model(k);
        m->clearFaults();
        m->failStatus(CRB_PARAMSET, 16, -1);
        // 500000 stored bytes count as sensor data, 100 do not.
        m->dataFile().setReportedSize(c.data ? 500000u : 100u);
        // Fills the cache, so that its absence after the failed write means something. The result
        // does not matter here, hence the null error.
        armband(k)->readArmbandConfig(nullptr);
        m->clearLog();
        Error e;
        EXPECT_FALSE(armband(k)->writeArmbandTime(c.time, -5, &e));
        EXPECT_EQ(e.code(), c.code);
        if (c.text) {
            EXPECT_EQ(e.localizedDescription(), c.text);
        } else {
            // With position 0, rfind can match only at the start, so this is a test for a prefix;
            // the rest of the text holds the cause and is not fixed.
            EXPECT_EQ(e.localizedDescription().rfind("Error while setting armband time: ", 0), 0u)
                << e.localizedDescription();
        }
        // The stream is the same in all four cases. The cause is worked out from replies the batch
        // has already brought, file1 among them, and not by asking again.
        EXPECT_EQ(take(k), "get16 get108 get111 file1 set16");
        EXPECT_FALSE(armband(k)->armbandCache().has_value());
    }
    // the write back is refused
    auto m = model(k);
    m->clearFaults();
    m->dataFile().setReportedSize(std::nullopt);
    m->setParamU32(16, kTen);
    m->setParamU32(16, static_cast<uint32_t>(-5), 6);
    m->setParamU32(111, 1772900000u);
    // Clock and zone are set up so that the local date is kept; only then is set111 sent at all
    // and can be refused.
    m->failStatus(CRB_PARAMSET, 111, -1);
    Error e;
    EXPECT_FALSE(armband(k)->writeArmbandTime(kTen, -4, &e));
    EXPECT_EQ(e.code(), 15);
    EXPECT_EQ(e.localizedDescription().rfind("Error resetting last data update: ", 0), 0u) << e.localizedDescription();
}

// ------------------------------------------------------------------ daylight-saving change

TEST_F(ArmbandE2E, DSTWrite) {
    // Writes a change and reads it back, then removes it again.
    for (ArmbandKind k : kKinds) {
        SCOPED_TRACE(className(k));
        auto a = armband(k);
        auto m = model(k);
        Error e;
        ASSERT_TRUE(a->writeDSTAdjustment(1773000000u, -4, &e)) << e.localizedDescription();
        // get108 is the library's own check before the conditional line.
        EXPECT_EQ(take(k), "get108 set115");
        EXPECT_EQ(m->paramU32(115), 1773000000u);
        EXPECT_EQ(static_cast<int32_t>(m->paramU32(115, 6)), -4);
        auto d = a->readArmbandConfig(&e);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->get(kQVDSTTime).asUInt32(), 1773000000u);
        EXPECT_EQ(d->get(kQVDSTOffset).asInt32(), -4);
        // none: 2147483646 and 0, read back as 0 and 0
        ASSERT_TRUE(a->writeDSTAdjustment(0, 3, &e));
        EXPECT_EQ(m->paramU32(115), kQVNoDSTChange);
        // The offset 3 passed with time 0 is dropped: without a change there is nothing to shift,
        // so 0 is written.
        EXPECT_EQ(m->paramU32(115, 6), 0u);
        EXPECT_FALSE(a->armbandCache().has_value());
        d = a->readArmbandConfig(&e);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->get(kQVDSTTime).asUInt32(), 0u);
    }
}

// Tests the limits of time and offset, then a missing capability and a refused line.
TEST_F(ArmbandE2E, DSTWriteEdges) {
    const ArmbandKind k = ArmbandKind::GR24;
    auto a = armband(k);
    auto m = model(k);
    struct Case {
        uint32_t time;
        int32_t offset;
        int code;
        const char* stream;
    };
    // A moment equal to the clock is accepted, one second earlier is not. The offset is checked
    // even with time 0, where it would not be used, so {0, 15} is refused; -14 is still allowed
    // and -15 is not.
    const Case cases[] = {
        {kNow, -4, 0, "get108 set115"},       {kNow - 1, -4, 4, ""},   {0, 15, 4, ""},
        {kNow + 10, -14, 0, "get108 set115"}, {kNow + 10, -15, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.time) + " " + std::to_string(c.offset));
        Error e;
        EXPECT_EQ(a->writeDSTAdjustment(c.time, c.offset, &e), c.code == 0);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(take(k), c.stream);
    }
    // without bit 8 the library only asks for the capability word
    m->setParamU32(108, 2);
    Error e;
    EXPECT_FALSE(a->writeDSTAdjustment(kNow + 10, -4, &e));
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.localizedDescription(), "Reminders not supported.");
    EXPECT_EQ(take(k), "get108");
    // a refused line is a failure
    m->setParamU32(108, 8);
    m->failStatus(CRB_PARAMSET, 115, -1);
    e = Error();
    EXPECT_FALSE(a->writeDSTAdjustment(kNow + 10, -4, &e));
    EXPECT_EQ(e.code(), 15);
    EXPECT_EQ(take(k), "get108 set115");
}

// ------------------------------------------------------------------ Bluetooth

TEST_F(ArmbandE2E, BluetoothBaseClass) {
    // the RX710 speaks the third library build with the Bluetooth rows
    const ArmbandKind k = ArmbandKind::RX710;
    auto a = armband(k);
    auto m = model(k);
    Error e;
    auto d = a->readBluetoothConfig(&e);
    ASSERT_TRUE(d.has_value()) << e.localizedDescription();
    // The base class gives the address as text, whereas the RX720 class gives an array of six
    // numbers.
    EXPECT_EQ(d->get(kQVBluetoothAddresses).asString(), "00:1A:7D:DA:71:13");
    EXPECT_EQ(d->get(kQVBluetoothName).asString(), m->paramText(121));
    EXPECT_EQ(take(k), "get14 get108 get108 get120 get121");

    Dict w;
    w.set(kQVBluetoothName, "My Band");
    ASSERT_TRUE(a->writeBluetoothConfig(&w, 0, &e)) << e.localizedDescription();
    EXPECT_EQ(m->paramText(121), "My Band");
    // The write sends the name only; version and capability word are read first to learn whether
    // the armband has Bluetooth at all.
    EXPECT_EQ(take(k), "get14 get108 get108 set121");
    // flag 16 clears the name with the empty marker, no key needed
    Dict none;
    ASSERT_TRUE(a->writeBluetoothConfig(&none, kQVWriteBluetoothReset, &e)) << e.localizedDescription();
    EXPECT_EQ(lastSetText(*m, 121), "\x01");
    d = a->readBluetoothConfig(&e);
    ASSERT_TRUE(d.has_value());
    // the empty marker reads back as no name
    EXPECT_EQ(d->get(kQVBluetoothName).asString(), "");
    take(k);
    e = Error();
    // An empty dictionary without the reset flag names nothing to write, so it is refused before
    // any request.
    EXPECT_FALSE(a->writeBluetoothConfig(&none, 0, &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_EQ(take(k), "");
    // a failing capability line ends the run: the word cannot be parsed
    m->failStatus(CRB_PARAMGET, 108, -1);
    e = Error();
    EXPECT_FALSE(a->readBluetoothConfig(&e).has_value());
    EXPECT_EQ(e.code(), 18);
    // The run ends at the first get108, unlike the armband configuration read, which carries on
    // after a refused capability word.
    EXPECT_EQ(take(k), "get14 get108");
}

// Without bit 32 the result is code 2 on every kind; the GR24 case then shows the bit set on a
// library that has no such commands.
TEST_F(ArmbandE2E, BluetoothWithoutTheCapability) {
    for (ArmbandKind k : {ArmbandKind::GR24, ArmbandKind::Wisplet, ArmbandKind::RX710, ArmbandKind::RX720}) {
        SCOPED_TRACE(className(k));
        auto a = armband(k);
        model(k)->setParamU32(108, 2 | 8 | 16);
        Error e;
        EXPECT_FALSE(a->readBluetoothConfig(&e).has_value());
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(take(k), "get14 get108 get108");
        Dict w;
        w.set(kQVBluetoothName, "x");
        e = Error();
        EXPECT_FALSE(a->writeBluetoothConfig(&w, 0, &e));
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(take(k), "get14 get108 get108");
    }
    // the first two library builds have no Bluetooth rows: with the bit the line fails
    model(ArmbandKind::GR24)->setParamU32(108, 2 | 32);
    Error e;
    EXPECT_FALSE(armband(ArmbandKind::GR24)->readBluetoothConfig(&e).has_value());
    EXPECT_EQ(e.code(), 15);
    // The requests are those of the refusal above, but the code is 15 and not 2: the word now
    // promises Bluetooth, and the line fails in the library before a record reaches the armband.
    EXPECT_EQ(take(ArmbandKind::GR24), "get14 get108 get108");
    Dict w;
    w.set(kQVBluetoothName, "x");
    e = Error();
    EXPECT_FALSE(armband(ArmbandKind::GR24)->writeBluetoothConfig(&w, 0, &e));
    EXPECT_EQ(e.code(), 15);
    EXPECT_EQ(e.localizedDescription().rfind("Error while setting bluetooth config: ", 0), 0u)
        << e.localizedDescription();
}

// The RX720 class has its own form of the address and a reset that clears more than the name.
TEST_F(ArmbandE2E, BluetoothRX720) {
    const ArmbandKind k = ArmbandKind::RX720;
    auto a = std::dynamic_pointer_cast<QVRX720>(armband(k));
    ASSERT_NE(a, nullptr);
    auto m = model(k);
    Error e;
    auto d = a->readBluetoothConfig(&e);
    ASSERT_TRUE(d.has_value()) << e.localizedDescription();
    // The same address the base class test reads as text, here one number per byte, so 1A becomes
    // 26.
    const Array want = {Value(int32_t{0}),    Value(int32_t{0x1A}), Value(int32_t{0x7D}),
                        Value(int32_t{0xDA}), Value(int32_t{0x71}), Value(int32_t{0x13})};
    EXPECT_EQ(d->get(kQVBluetoothAddresses).asArray(), want);
    EXPECT_EQ(d->get(kQVBluetoothName).asString(), m->paramText(121));
    EXPECT_EQ(take(k), "get14 get108 get108 get120 get121");

    Dict w;
    w.set(kQVBluetoothName, "  ");
    ASSERT_TRUE(a->writeBluetoothConfig(&w, 0, &e)) << e.localizedDescription();
    // A name of blanks only is treated as empty and sent as the 0x01 marker.
    EXPECT_EQ(lastSetText(*m, 121), "\x01");
    EXPECT_EQ(take(k), "get14 get108 get108 set121");
    // flag 16: the five clearing lines, the name of the dictionary ignored
    w.set(kQVBluetoothName, "ignored");
    ASSERT_TRUE(a->writeBluetoothConfig(&w, kQVWriteBluetoothReset, &e)) << e.localizedDescription();
    // Here the reset sends five lines, where the base class sends set121 alone.
    EXPECT_EQ(take(k), "get14 get108 get108 set121 set122 set120 set123 set124");
    EXPECT_EQ(lastSetText(*m, 121), "\x01");
    EXPECT_EQ(lastSet(*m, 120), std::vector<uint8_t>(48, 0));
    EXPECT_EQ(lastSet(*m, 123), std::vector<uint8_t>(48, 0));
    EXPECT_EQ(lastSetU32(*m, 124), 0u);
    d = a->readBluetoothConfig(&e);
    ASSERT_TRUE(d.has_value());
    // Byte 1 was 0x1A before the reset, so its 0 proves the clearing. Byte 0 was 0 from the start
    // and would prove nothing.
    EXPECT_EQ(d->get(kQVBluetoothAddresses).asArray()[1].asInt32(), 0);
    EXPECT_EQ(d->get(kQVBluetoothName).asString(), "");
}

// ------------------------------------------------------------------ busy registry

TEST_F(ArmbandE2E, BusyRegistry) {
    // another batch holds the registry: every operation fails with 15 and
    // the registry's code 21 in its text; the writes drop their caches
    const ArmbandKind slow = ArmbandKind::RX710;
    const ArmbandKind k = ArmbandKind::Wisplet;
    auto a = armband(k);
    // The first reads and the subject write fill the caches of Wisplet, so that the end of the
    // test can tell which operations dropped theirs.
    ASSERT_TRUE(a->readReminders(nullptr).has_value());
    ASSERT_TRUE(a->readDisplayConfig(nullptr).has_value());
    Dict subject;
    ASSERT_TRUE(a->writeSubjectConfig(&subject, nullptr));
    take(k);
    // Twelve answers of 120 ms each hold the registry for about 1.4 seconds, the time in which the
    // operations below have to run.
    model(slow)->delayNext(std::chrono::milliseconds(120), 12);
    std::atomic<bool> done{false};
    std::thread holder([&] {
        Array lines;
        for (int i = 0; i < 12; ++i) lines.emplace_back("get serial");
        Error e;
        (void)DeviceList::sharedDeviceList()->executeCommands(lines, *armband(slow), &e);
        done = true;
    });
    // Waits for the first request of the holding batch. Without this, an operation could reach the
    // registry before the other thread does and succeed.
    ASSERT_TRUE(waitFor([&] { return model(slow)->requestCount() > 0; }));
    // the code, negative when the text does not carry the registry's 21
    struct Op {
        const char* name;
        std::function<int()> run;
        int want = 15;
    };
    const Array rem = reminderArray({{-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}});
    // A text on an unset slot is enough to make the write want texts, and with them the armband
    // configuration.
    const Array remText = reminderArray({{-1, "t"}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}, {-1, ""}});
    Dict display;
    display.set(kQVnDeviceKey, uint32_t{1});
    // Gives 0 for success, otherwise the error code, negated when the text lacks "21". A wanted 15
    // thus checks code and text in one number, and the -15 of the display write stands for a 15
    // whose text does not carry the registry's code.
    auto code = [](const std::function<bool(Error*)>& f) {
        Error e;
        const bool ok = f(&e);
        if (ok) return 0;
        return e.localizedDescription().find("21") == std::string::npos ? -static_cast<int>(e.code())
                                                                        : static_cast<int>(e.code());
    };
    const Op ops[] = {
        {"armband", [&] { return code([&](Error* e) { return a->readArmbandConfig(e).has_value(); }); }},
        {"subject", [&] { return code([&](Error* e) { return a->readSubjectConfig(e).has_value(); }); }},
        {"subject write", [&] { return code([&](Error* e) { return a->writeSubjectConfig(&subject, e); }); }},
        {"display", [&] { return code([&](Error* e) { return a->readDisplayConfig(e).has_value(); }); }},
        {"reminders", [&] { return code([&](Error* e) { return a->readReminders(e).has_value(); }); }},
        {"reminder write", [&] { return code([&](Error* e) { return a->writeReminders(&rem, 1, e); }); }},
        // the armband configuration read before the batch fails: its error
        {"reminder texts", [&] { return code([&](Error* e) { return a->writeReminders(&remText, 1, e); }); }},
        {"display write", [&] { return code([&](Error* e) { return a->writeDisplayConfig(&display, 0, e); }); }, -15},
        {"clock", [&] { return code([&](Error* e) { return a->writeArmbandTime(kNow, -5, e); }); }},
        {"dst", [&] { return code([&](Error* e) { return a->writeDSTAdjustment(0, 0, e); }); }},
        {"bluetooth", [&] { return code([&](Error* e) { return a->readBluetoothConfig(e).has_value(); }); }},
        {"bluetooth write",
         [&] {
             // The reset flag, 16, needs no name, so an empty dictionary gets past the argument
             // checks and as far as the registry.
             Dict none;
             return code([&](Error* e) { return a->writeBluetoothConfig(&none, 16, e); });
         }},
    };
    for (const Op& op : ops) {
        // Once the holding batch is over, a result says nothing about a busy registry, so the test
        // stops there and names the operation.
        ASSERT_FALSE(done.load()) << "the holding batch ended too early, at " << op.name;
        EXPECT_EQ(op.run(), op.want) << op.name;
    }
    // the RX720 class too
    auto bt = armband(ArmbandKind::RX720);
    Error e;
    EXPECT_FALSE(bt->readBluetoothConfig(&e).has_value());
    EXPECT_EQ(e.code(), 15);
    // Checked once more before the join, so that the RX720 result too is known to come from a busy
    // registry.
    EXPECT_FALSE(done.load());
    holder.join();
    EXPECT_FALSE(a->subjectCache().has_value());
    EXPECT_FALSE(a->reminderCache().has_value());
    // the display write's own batch never ran: its cache stays
    EXPECT_TRUE(a->displayCache().has_value());
    // No record reached Wisplet: a busy registry turns a batch away as a whole and does not queue
    // it for later.
    EXPECT_EQ(take(k), "");
}
