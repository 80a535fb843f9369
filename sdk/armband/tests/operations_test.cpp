// The armband operations through the real registry over the scripted serial
// library of stubs/: the lines each operation sends, in order, and what it
// makes of the replies.
#include "CProductCodes.h"
#include "DeviceList.h"
#include "DeviceUtils.h"
#include "LogDriver.h"
#include "ArmbandModelClasses.h"
#include "QVArmband.h"
#include "QVSystem.h"

#include <ArmbandModels.h>
#include <qvplatform/Log.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qvp::Array;
using qvp::Dict;
using qvp::Error;
using qvp::Value;

// The path holds a slash, so dlopen loads exactly this file and doesn't search the system's
// library directories.
const std::string kLib = std::string(QVARM_DIR) + "/lib/";

// Opens a stub library by file name and drives it through its exported C functions. dlopen gives
// back the copy already loaded in the process, so a reply scripted here is the one the armband
// code meets. The destructor closes the handle, so pass a Stub by reference, as scriptArmband
// does.
struct Stub {
    explicit Stub(const std::string& file) : handle(dlopen((kLib + file).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Stub() {
        if (handle) dlclose(handle);
    }
    // Looks the symbol up on each call and casts it to F. Nothing checks the cast: F has to match
    // the exported function's signature exactly, and a name the library lacks gives a null
    // pointer.
    template <typename F>
    F fn(const char* name) {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void reset() { fn<void (*)()>("stubarm_reset")(); }
    // Scripts the answer to one exact command line. A later call for the same line replaces the
    // earlier one, so a case that departs from scriptArmband has to set its own reply after it. A
    // nonzero fail makes the command itself fail, whatever the text.
    void reply(const std::string& cmd, const std::string& text, int fail = 0) {
        fn<void (*)(const char*, const char*, int)>("stubarm_set_reply")(cmd.c_str(), text.c_str(), fail);
    }
    void fail(const std::string& cmd) { reply(cmd, "", 1); }
    void caps(unsigned c) { fn<void (*)(unsigned)>("stubarm_set_capabilities")(c); }
    // Sets the outcome of the library call as a whole, where fail() concerns a single command
    // line.
    void result(int rc) { fn<void (*)(int)>("stubarm_set_result")(rc); }
    // Calls the library twice: a null buffer asks for the length, then a buffer one byte longer
    // takes the text and its terminator. Going through c_str() ends the text at the terminator, so
    // no stray zero byte gets into the last line.
    std::vector<std::string> log() {
        int n = fn<int (*)(char*, int)>("stubarm_log")(nullptr, 0);
        std::string buf(static_cast<size_t>(n) + 1, '\0');
        fn<int (*)(char*, int)>("stubarm_log")(buf.data(), n + 1);
        std::vector<std::string> lines;
        std::istringstream in(buf.c_str());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // the lines of the runs without run ends and capability queries
    std::vector<std::string> sent() {
        // Good for comparing command lines. To prove that nothing at all reached the library,
        // check log() instead, because a lone capability query would not show here.
        std::vector<std::string> out;
        for (auto& l : log())
            if (l != "--" && l != "(caps)") out.push_back(l);
        return out;
    }
    void* handle;
};

// The capture member is constructed before the constructor's body runs, so it is already in place
// when the logging mode is set.
struct Lines {
    Lines() { (void)CLogDriver::Instance()->SetLogging(4, 10000, nullptr); }
    qvp::LogCapture capture;
    bool has(const std::string& s) const { return capture.contains(s); }
};

// Gives null both when no device is at the location and when the device there is not a QVArmband,
// since the cast then fails. Callers check before use.
std::shared_ptr<QVArmband> armbandAt(uint32_t location) {
    for (auto& d : DeviceList::existingDeviceList()->allDevices())
        if (d->locationID() == location) return std::dynamic_pointer_cast<QVArmband>(d);
    return nullptr;
}

constexpr uint32_t kGR24 = 4096, kRX720 = 8192;

// the replies of a well-behaved armband
void scriptArmband(Stub& s, unsigned caps) {
    // The capability word goes in twice, once for the library's own query and once as the text of
    // "get capabilities" below. The two must agree: 0x3A gives "Capabilities: 58".
    s.caps(caps);
    s.reply("get serial", "Serial number: 4200117\r\n");
    s.reply("get version", "Version: 8.01.05\r\n");
    s.reply("get battery", "Battery voltage: 4.100  Max voltage: 4.200 Charged to 77%\r\n");
    // 0 percent used reads back as 100 percent free, and a clock write goes ahead with it.
    // ClockWriteRefusals scripts 50 percent to have the write refused.
    s.reply("file size", "FILE: 100 bytes of 4194304, 0 percent used\r\n");
    s.reply("get boardseries", "Series: 14\r\n");
    s.reply("get capabilities", "Capabilities: " + std::to_string(caps) + "\r\n");
    s.reply("diag state", "Diagnostic state: 3\r\n");
    s.reply("get timezonechange", "Time zone will be changed at epoch 1300500000 to zone -4.\r\n");
    s.reply("get epoch", "There have been 1300000000 seconds since the epoch.  Time zone -5.\r\n");
    s.reply("get subject", "Subject: Avery\r\n");
    s.reply("get birth", "birth: 03/15/1970\r\n");
    s.reply("get height", "Height: 70\r\n");
    s.reply("get weight", "Weight: 160\r\n");
    s.reply("get sex", "Sex: Female\r\n");
    s.reply("get handed", "Handed: Right \r\n");
    s.reply("get smoker", "Smoker: Non-smoker \r\n");
    s.reply("get lastdataupdate", "Last Data Update: 1299990000\r\n");
}

// The registry and its two armbands live for the whole suite, while scripts and logs start afresh
// for each test. Whatever a test leaves in a device, such as its subject or display cache, is
// still there for the next one unless SetUp clears it.
class Ops : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // set for the whole process: removed at exit
        static qvtest::TempDir lockDir("qvarmops");
        QVDevice::setLockDirectory(lockDir.file("quovera/"));
        // The list has to be in the environment before the registry is first asked for below. The
        // middle number of each entry is the location that armbandAt looks for, so it must stay
        // equal to kGR24 and kRX720.
        setenv("QVSTUB_ATTACHED", "5:4096:1,16:8192:2", 1);
        ASSERT_NE(DeviceList::sharedDeviceList(), nullptr);
        // opened for this process, as the registry's opening does
        for (uint32_t loc : {kGR24, kRX720}) {
            auto d = armbandAt(loc);
            ASSERT_NE(d, nullptr);
            ASSERT_TRUE(d->takeOwnership(QVDevice::kMainThreadOwner));
        }
    }

protected:
    void SetUp() override {
        gr24.reset();
        rx720.reset();
        band = armbandAt(kGR24);
        bt = armbandAt(kRX720);
        ASSERT_NE(band, nullptr);
        ASSERT_NE(bt, nullptr);
        // writeDisplayConfig takes its reminder texts from this cache, so reminders left by an
        // earlier test would turn up in the lines of a later one.
        band->clearReminderCache();
        // The source is static and outlives a test that replaces it, so it is put back each time.
        // The value is the same second that the scripted "get epoch" reports.
        QVArmband::setServerTimeSource([] { return int64_t{1300000000}; });
    }
    // Each model talks through its own library with its own script and log: gr24 goes with band,
    // rx720 with bt.
    Stub gr24{"libqvserialorvio24.so"};
    Stub rx720{"libqvserialorvio26.so"};
    std::shared_ptr<QVArmband> band, bt;
};

}  // namespace

// The later Bluetooth tests depend on this difference in class: band gives the address as text, bt
// as an array of numbers.
TEST_F(Ops, ModelClassesComeFromTheRegistry) {
    EXPECT_EQ(band->className(), "QVGR24");
    EXPECT_EQ(bt->className(), "QVRX720");
    EXPECT_FALSE(band->isBluetoothDisplayCapable());
    EXPECT_TRUE(bt->isBluetoothDisplayCapable());
}

// every armband class name of the model table and of the product codes makes
// an armband of this layer, not the registry's plain device
TEST_F(Ops, EveryArmbandClassNameMakesAnArmband) {
    std::vector<std::string> names;
    for (const qvdll::ArmbandModel& m : qvdll::kArmbandModels)
        if (m.deviceType == qvdll::kDeviceTypeArmband) names.emplace_back(m.className);
    CProductCodes codes;
    // The model table is filtered by device type, the product codes by this one class name. A name
    // found in both tables is simply made twice.
    const std::string communicator = qvdll::model(qvdll::kModelCommunicator).className;
    for (unsigned i = 0; i < codes.GetCount(); ++i)
        if (codes.GetClassNameByIndex(i) != communicator) names.emplace_back(codes.GetClassNameByIndex(i));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto device = QVDevice::makeDeviceOfClass(name);
        // The cast of a null pointer is null too, so this also catches a name for which no device
        // is made.
        ASSERT_NE(dynamic_cast<QVArmband*>(device.get()), nullptr);
        EXPECT_EQ(device->className(), name);
    }
}

// The capability word decides which lines are sent: bit 16 brings "diag state", bit 8 brings "get
// timezonechange". A value whose line was not sent must still be in the dictionary, as 0.
TEST_F(Ops, ArmbandConfigPerCapabilityWord) {
    struct Case {
        unsigned caps;
        const char* dst;  // reply of "get timezonechange"
        uint32_t diag, dstTime;
        int32_t dstOffset;
    };
    // 0x3A is 32+16+8+2 and 0x18 is 16+8, so both ask for the two optional lines. 0x02 asks for
    // neither. 0x08 asks for the zone change alone, and its epoch 2147483646 means that none is
    // set, which reads back as time 0 and offset 0.
    const std::vector<Case> cases = {
        {0x3A, nullptr, 3, 1300500000, -4},
        {0x02, nullptr, 0, 0, 0},
        {0x08, "Time zone will be changed at epoch 2147483646 to zone 0.\r\n", 0, 0, 0},
        {0x18, nullptr, 3, 1300500000, -4},
    };
    for (const auto& c : cases) {
        gr24.reset();
        scriptArmband(gr24, c.caps);
        if (c.dst) gr24.reply("get timezonechange", c.dst);
        Error e;
        auto d = band->readArmbandConfig(&e);
        ASSERT_TRUE(d.has_value()) << c.caps << " " << e.localizedDescription();
        EXPECT_EQ(d->get(kQVSerialNumberKey).asString(), "4200117");
        EXPECT_EQ(d->get(kQVVersionString).asString(), "8.01.05");
        // The minor number is the middle part of "8.01.05", read as a number without its leading
        // zero.
        EXPECT_EQ(d->get(kQVVersionMinor).asUInt32(), 1u);
        EXPECT_EQ(d->get(kQVBatteryChargedPct).asUInt32(), 77u);
        EXPECT_EQ(d->get(kQVMemoryFreePct).asUInt32(), 100u);
        EXPECT_EQ(d->get(kQVTimeZoneOffset).asInt32(), -5);
        EXPECT_EQ(d->get(kQVCapabilities).asUInt32(), c.caps);
        EXPECT_EQ(d->get(kQVDiagnosticState).asUInt32(), c.diag);
        EXPECT_EQ(d->get(kQVDSTTime).asUInt32(), c.dstTime);
        EXPECT_EQ(d->get(kQVDSTOffset).asInt32(), c.dstOffset);
        // A successful read leaves the same dictionary in two places, the cache and the device
        // information, and the two must not drift apart.
        EXPECT_EQ(band->armbandCache(), d);
        EXPECT_EQ(band->deviceInfo().get("QVArmbandConfig").asDict(), *d);
        // the library asks for the capability word before the first conditional line
        std::vector<std::string> want = {"get serial",      "get version",      "get battery", "file size",
                                         "get boardseries", "get capabilities", "(caps)"};
        if (c.caps & 16) want.push_back("diag state");
        if (c.caps & 8) want.push_back("get timezonechange");
        want.push_back("get epoch");
        want.push_back("--");
        // Compared with log() and not sent(), so that the place of the capability query counts as
        // well, and the single "--" shows that everything was read in one run.
        EXPECT_EQ(gr24.log(), want) << c.caps;
    }
}

TEST_F(Ops, ArmbandConfigFailures) {
    scriptArmband(gr24, 0x3A);
    // Two kinds of failure are told apart here. Without the capability line the run still goes on
    // to its end and the result is a parse error, 18. A failed "get battery" further down gives
    // the communication error 15 with the library's -1.
    gr24.fail("get capabilities");
    Lines log;
    Error e;
    EXPECT_FALSE(band->readArmbandConfig(&e).has_value());
    EXPECT_EQ(e.code(), 18);
    EXPECT_EQ(e.localizedDescription(), "Error parsing.");
    EXPECT_EQ(gr24.sent().back(), "get epoch");  // flag 1: the run went on

    gr24.reset();
    scriptArmband(gr24, 0x3A);
    gr24.fail("get battery");
    // Starts from an empty error, so that the code of the case before cannot satisfy the checks.
    e = Error();
    EXPECT_FALSE(band->readArmbandConfig(&e).has_value());
    EXPECT_EQ(e.code(), 15);
    // rfind with position 0 is a starts-with test: it leaves open the text that follows the return
    // code.
    EXPECT_EQ(e.localizedDescription().rfind("Error while querying armband: -1, ", 0), 0u) << e.localizedDescription();

    // An armband made directly, not by the registry, has no device behind it and is refused with
    // code 5.
    QVArmband stray;
    e = Error();
    EXPECT_FALSE(stray.readArmbandConfig(&e).has_value());
    EXPECT_EQ(e.code(), 5);
    EXPECT_EQ(e.localizedDescription(), "invalid device.");
}

TEST_F(Ops, SubjectReadAndWrite) {
    scriptArmband(gr24, 0x3A);
    auto s = band->readSubjectConfig(nullptr);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->get(kQVSubject).asString(), "Avery");
    // The reply is month/day/year and the value is year*10000 + month*100 + day: 03/15/1970
    // becomes 1970*10000 + 3*100 + 15 = 19700315.
    EXPECT_EQ(s->get(kQVDob).asUInt32(), 19700315u);
    EXPECT_EQ(s->get(kQVGender).asUInt32(), 2u);
    // Hand and smoker are numbered differently in the dictionary and on the line: both read as 1
    // here and go out below as "set handed 2" and "set smoker 2". The sex is 2 in both.
    EXPECT_EQ(s->get(kQVHanded).asUInt32(), 1u);
    EXPECT_EQ(s->get(kQVSmoker).asUInt32(), 1u);

    // The "set age" line is worked out from the host's clock, so the clock is fixed: by mid June
    // 2026 the birthday of 15 March has passed, and 2026 - 1970 gives 56. The source is static,
    // and the end of the test takes it out again.
    QVArmband::setHostTimeSource([] { return int64_t{1781524800}; });  // mid 2026
    gr24.reset();
    Dict w = *s;
    // A key the write does not know sends no line, yet it stays in the cached dictionary compared
    // below.
    w.set("Extra", "kept");
    ASSERT_TRUE(band->writeSubjectConfig(&w, nullptr));
    const std::vector<std::string> want = {"set subject Avery", "set birth 3 15 1970", "set age 56",   "set height 70",
                                           "set weight 160",    "set sex 2",           "set handed 2", "set smoker 2"};
    EXPECT_EQ(gr24.sent(), want);
    EXPECT_EQ(band->subjectCache(), w);

    // the unset date and an absent name
    gr24.reset();
    // Missing keys are no error: all eight lines still go out with their defaults.
    Dict blank;
    ASSERT_TRUE(band->writeSubjectConfig(&blank, nullptr));
    auto sent = gr24.sent();
    ASSERT_EQ(sent.size(), 8u);
    // An empty text is sent as the single byte 1. The display messages, reminder texts and
    // Bluetooth name use the same marker.
    EXPECT_EQ(sent[0], std::string("set subject \x01"));
    EXPECT_EQ(sent[1], "set birth 0 0 2048");
    EXPECT_EQ(sent[2], "set age 0");

    // refusals send nothing and keep the cache
    struct Bad {
        const char* key;
        Value value;
        const char* text;
    };
    // 5 is no gender value, and 19700400 is day 0 of April. The texts are compared character by
    // character, so their spelling is part of the check.
    for (const Bad& b : {Bad{kQVGender, Value(uint32_t{5}), "Invalid parameter."},
                         Bad{kQVDob, Value(uint32_t{19700400}), "Infalid parameter."}}) {
        gr24.reset();
        Dict bad = w;
        bad.set(b.key, b.value);
        Error e;
        EXPECT_FALSE(band->writeSubjectConfig(&bad, &e));
        EXPECT_EQ(e.code(), 4);
        EXPECT_EQ(e.localizedDescription(), b.text);
        EXPECT_TRUE(gr24.log().empty());
        // The cache still holds blank, from the last write that succeeded, and not the refused
        // dictionary.
        EXPECT_EQ(band->subjectCache(), blank);
    }
    Error e;
    EXPECT_FALSE(band->writeSubjectConfig(nullptr, &e));
    EXPECT_EQ(e.localizedDescription(), "subjectConfig is nil.");

    gr24.reset();
    // The weight is the fifth of eight lines, so the armband has already taken new values when the
    // write fails. Neither the old nor the new dictionary describes it then, and the cache has to
    // be empty afterwards.
    gr24.fail("set weight 160");
    EXPECT_FALSE(band->writeSubjectConfig(&w, &e));
    EXPECT_EQ(e.code(), 15);
    EXPECT_NE(e.localizedDescription().find(
                  "-[QVArmband writeSubjectConfig:withError:] --- Error while setting subject config: -1"),
              std::string::npos);
    EXPECT_FALSE(band->subjectCache().has_value());
    QVArmband::setHostTimeSource(nullptr);
}

TEST_F(Ops, ClockWriteAcrossAZoneChange) {
    // -5 to -4: the same local date keeps the last-data-update value
    struct Case {
        const char* epoch;
        const char* set;
        bool writesBack;
    };
    // 1772964000 is 10:00 UTC on 8 March 2026: 05:00 at -5 and 06:00 at -4, the same date, so the
    // value is written back. 1772944200 is 04:30 UTC: 23:30 on 7 March at -5 but 00:30 on 8 March
    // at -4, so it is not.
    const std::vector<Case> cases = {
        {"There have been 1772964000 seconds since the epoch.  Time zone -5.\r\n", "set epoch 1772964000 -4", true},
        {"There have been 1772944200 seconds since the epoch.  Time zone -5.\r\n", "set epoch 1772944200 -4", false},
        {"garbled\r\n", nullptr, false},  // an unreadable previous clock counts as another date
    };
    for (const auto& c : cases) {
        gr24.reset();
        scriptArmband(gr24, 0x3A);
        gr24.reply("get epoch", c.epoch);
        // "set epoch " is 10 characters long, and stoul stops at the blank before the offset,
        // which leaves the epoch alone.
        const uint32_t t = c.set ? static_cast<uint32_t>(std::stoul(std::string(c.set).substr(10))) : 1772964000u;
        Error e;
        ASSERT_TRUE(band->writeArmbandTime(t, -4, &e)) << e.localizedDescription();
        auto sent = gr24.sent();
        // The old clock and the last-data-update value have to be read before "set epoch" goes
        // out, because the comparison of dates needs the clock as it was.
        EXPECT_EQ(sent[0], "get epoch");
        EXPECT_EQ(sent[1], "get lastdataupdate");
        EXPECT_EQ(sent[2], "file size");
        if (c.set) {
            EXPECT_EQ(sent[3], c.set);
        }
        // Compares two truth values, so a write-back that should not happen fails the test just as
        // a missing one does.
        EXPECT_EQ(sent.back() == "set lastdataupdate 1299990000", c.writesBack);
        // The cached configuration holds the old time and zone, so a clock write has to drop it.
        EXPECT_FALSE(band->armbandCache().has_value());
    }
}

TEST_F(Ops, ClockWriteRefusals) {
    struct Case {
        uint32_t time;
        int32_t offset;
        bool hasData;
        int64_t server;
        int code;
        bool sends;
    };
    // Offsets beyond 14 either way, and time 0 without a server clock, are refused before a line
    // is sent. The other three cases are decided only after the armband has been asked, so they
    // leave a log.
    const std::vector<Case> cases = {
        {1300000000, 15, false, 1300000000, 4, false},
        {1300000000, -15, false, 1300000000, 4, false},
        {0, 0, false, 0, 4, false},                   // server clock unknown
        {1300000000, 0, true, 1300000000, 10, true},  // refused while data is stored
        {1300000000, 0, false, 1300000000, 15, true},
        {999999999, 0, false, 1300000000, 4, true},
    };
    for (const auto& c : cases) {
        gr24.reset();
        scriptArmband(gr24, 0x3A);
        if (c.hasData) gr24.reply("file size", "FILE: 5000 bytes of 10000, 50 percent used\r\n");
        // "set epoch" is scripted to fail in every case, so a case that got that far would end in
        // code 15, as the fifth does. Codes 4 and 10 therefore show that the refusal came first.
        gr24.fail("set epoch " + std::to_string(c.time) + " " + std::to_string(c.offset));
        // The source refers to this pass's c, so it must not be called once the pass is over. The
        // next pass, or the loop below, installs another before the next write.
        QVArmband::setServerTimeSource([&c] { return c.server; });
        Error e;
        EXPECT_FALSE(band->writeArmbandTime(c.time, c.offset, &e));
        EXPECT_EQ(e.code(), c.code) << c.time << " " << c.offset;
        EXPECT_EQ(!gr24.log().empty(), c.sends);
    }
    // 0 takes the server's clock; -14 and 14 pass
    for (int32_t off : {-14, 14}) {
        gr24.reset();
        scriptArmband(gr24, 0x38);  // no display bit: "get lastdataupdate" is skipped
        QVArmband::setServerTimeSource([] { return int64_t{1300000123}; });
        ASSERT_TRUE(band->writeArmbandTime(0, off, nullptr));
        EXPECT_EQ(gr24.sent().back(), "set epoch 1300000123 " + std::to_string(off));
    }
}

TEST_F(Ops, DaylightSavingWrite) {
    QVArmband::setServerTimeSource([] { return int64_t{1300000000}; });
    struct Case {
        unsigned caps;
        uint32_t time;
        int32_t offset;
        bool refuseLine;
        int code;  // 0 success
        const char* line;
    };
    // Time 0 clears the change: it goes out as 2147483646 with offset 0, whatever offset was
    // given, here 3. The offset is still checked, so 0 with 15 is refused. 1299999999 is one
    // second before the server's clock and too early, while the equal second passes.
    const std::vector<Case> cases = {
        {0x3A, 0, 3, false, 0, "set timezonechange 2147483646 0"},
        {0x3A, 1300000000, -4, false, 0, "set timezonechange 1300000000 -4"},  // equal to the server's second
        {0x3A, 1299999999, -4, false, 4, nullptr},
        {0x3A, 0, 15, false, 4, nullptr},
        {0x32, 1300500000, -4, false, 2, nullptr},  // no bit 8: only the library's own query
        {0x3A, 1300500000, -4, true, 15, "set timezonechange 1300500000 -4"},
    };
    for (const auto& c : cases) {
        gr24.reset();
        // Only the capability word is scripted: the write sends its one line and reads no
        // configuration first.
        gr24.caps(c.caps);
        if (c.refuseLine) gr24.fail(std::string(c.line));
        Error e;
        EXPECT_EQ(band->writeDSTAdjustment(c.time, c.offset, &e), c.code == 0) << c.time;
        EXPECT_EQ(e.code(), c.code) << c.time << " " << e.localizedDescription();
        if (c.code == 2) {
            EXPECT_EQ(e.localizedDescription(), "Reminders not supported.");
            EXPECT_EQ(gr24.log(), (std::vector<std::string>{"(caps)", "--"}));
        }
        if (c.line) {
            EXPECT_EQ(gr24.sent(), std::vector<std::string>{c.line});
        }
        // a change before the service's clock says how far apart the two are
        if (c.code == 4 && c.time != 0) {
            EXPECT_EQ(e.userInfo().get(kQVServiceTime).asInt64(), 1300000000) << c.time;
            EXPECT_EQ(e.userInfo().get(kQVAdjustTime).asInt64(), static_cast<int64_t>(c.time));
        } else {
            // A refused offset has code 4 as well, but it carries neither of the two times.
            EXPECT_FALSE(e.userInfo().contains(kQVServiceTime)) << c.time;
        }
    }
}

TEST_F(Ops, DisplayWriteLines) {
    scriptArmband(gr24, 0x3A);
    Dict d;
    d.set(kQVnDeviceKey, uint32_t{1});
    d.set(kQVEETarget, uint32_t{2500});
    d.set(kQVStepsTarget, uint32_t{10000});
    d.set(kQVModTarget, uint32_t{30});
    d.set(kQVVigTarget, uint32_t{20});
    d.set(kQVModThreshold, 1.5);
    // Thresholds go out in thousandths. In double arithmetic 1.001 * 1000 falls just below 1001,
    // so plain truncation would send 1000. The expected "set vigthreshold 1001" guards the
    // rounding.
    d.set(kQVVigThreshold, 1.001);
    d.set(kQVDisplayMode, uint32_t{1});
    d.set(kQVDisplayTime, uint32_t{1});
    d.set(kQVWelcomeMsg, "Hello");
    d.set(kQVBinValuesValid, true);
    Array bins;
    for (int i = 0; i < 24; ++i) bins.emplace_back(int32_t{i * 10});
    d.set(kQVBinValues, bins);
    Array rem = DeviceUtils::emptyRemindersArray();
    Dict r0;
    r0.set(kQVReminderTime, int32_t{730});
    r0.set(kQVReminderMsg, "Walk");
    rem[0] = r0;
    // The display write gets its reminder texts from the cache and not from d. It sends the texts
    // alone: the time 730 appears in no line.
    band->setReminderCache(rem);
    Error e;
    ASSERT_TRUE(band->writeDisplayConfig(&d, 0, &e)) << e.localizedDescription();
    auto sent = gr24.sent();
    // the armband configuration read first, then the write
    auto at = std::find(sent.begin(), sent.end(), "set eetarget 2500");
    ASSERT_NE(at, sent.end());
    std::vector<std::string> w(at, sent.end());
    // Ten lines of settings ending with the erase, five message texts, 24 bins and six reminder
    // texts. The indexes below follow from that: messages from 10, bins from 15, reminders from
    // 39.
    ASSERT_EQ(w.size(), 10u + 5u + 24u + 6u);
    EXPECT_EQ(w[4], "set modthreshold 1500");
    EXPECT_EQ(w[5], "set vigthreshold 1001");
    EXPECT_EQ(w[6], "set secondactivity 1");
    EXPECT_EQ(w[7], "bin reset");
    EXPECT_EQ(w[8], "set display1224 1");
    // The erase has to come ahead of both the message texts and the reminder texts, which are sent
    // again after it.
    EXPECT_EQ(w[9], "file msgerase");
    EXPECT_EQ(w[10], "set welcomemsg Hello");
    EXPECT_EQ(w[11], std::string("set eegoalmsg \x01"));
    EXPECT_EQ(w[15], "bin set 0 0");
    EXPECT_EQ(w[38], "bin set 23 230");
    EXPECT_EQ(w[39], "remind 0 settext Walk");
    EXPECT_EQ(w[40], std::string("remind 1 settext \x01"));
    EXPECT_EQ(band->displayCache(), d);

    struct Bad {
        const char* key;
        Value value;
        int flags;
        const char* text;
    };
    const std::vector<Bad> bad = {
        {kQVnDeviceKey, Value(uint32_t{0}), 0, "Unrecognized nDevice value: 0."},
        {kQVnDeviceKey, Value(uint32_t{2}), 0, nullptr},  // allowed: bit 32 present
        {kQVDisplayMode, Value(uint32_t{3}), 0, "Invalid uDisplayMode value: 3"},
        {kQVDisplayTime, Value(uint32_t{2}), 0, "Parse error"},
        {kQVModThreshold, Value(std::nan("")), 0, nullptr},
    };
    for (const auto& b : bad) {
        gr24.reset();
        scriptArmband(gr24, 0x3A);
        Dict x = d;
        // One key at a time is changed in a dictionary that was just accepted, so the outcome can
        // only come from that key.
        x.set(b.key, b.value);
        Error be;
        const bool ok = band->writeDisplayConfig(&x, b.flags, &be);
        // A case without a text is not always a success. nDevice 2 is accepted because 0x3A
        // contains bit 32, while a threshold that is not a number is refused with code 4 and only
        // its text is left open. The next branch tells them apart by key.
        if (b.text) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(be.code(), 4);
            EXPECT_EQ(be.localizedDescription(), b.text);
        } else if (std::string(b.key) == kQVModThreshold) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(be.code(), 4);
        } else {
            EXPECT_TRUE(ok) << be.localizedDescription();
        }
    }
}

TEST_F(Ops, RemindersReadAndWrite) {
    scriptArmband(gr24, 0x3A);
    std::string list;
    // The armband lists twelve slots and the read returns the first six. Slot numbers are padded
    // to two columns, and slot 1 has another wording and a bare newline, so the parser meets both
    // forms.
    for (int i = 0; i < 12; ++i)
        list += i == 1 ? "Reminder  1 not set [         0]\n"
                       : "Reminder " + std::string(i < 10 ? " " : "") + std::to_string(i) + " at  930 [         0]\r\n";
    gr24.reply("remind list", list);
    gr24.reply("remind 0 gettext", "Reminder  0 text: Walk\n");
    auto r = band->readReminders(nullptr);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 6u);
    EXPECT_EQ((*r)[0].asDict().get(kQVReminderTime).asInt32(), 930);
    // -1 stands for a slot that is not set, and writing it sends "cancel" for that slot.
    EXPECT_EQ((*r)[1].asDict().get(kQVReminderTime).asInt32(), -1);
    EXPECT_EQ((*r)[0].asDict().get(kQVReminderMsg).asString(), "Walk");
    EXPECT_EQ(band->reminderCache(), r);

    // writing: cancel and at lines, then the other slots, the erase and the texts
    Array w = DeviceUtils::emptyRemindersArray();
    Dict e2;
    e2.set(kQVReminderTime, int32_t{730});
    e2.set(kQVReminderMsg, "Stretch");
    w[2] = e2;
    gr24.reset();
    scriptArmband(gr24, 0x3A);
    Error e;
    ASSERT_TRUE(band->writeReminders(&w, kQVWriteNoDisplayMessages, &e)) << e.localizedDescription();
    auto sent = gr24.sent();
    auto at = std::find(sent.begin(), sent.end(), "remind 0 cancel");
    ASSERT_NE(at, sent.end());
    std::vector<std::string> lines(at, sent.end());
    ASSERT_EQ(lines.size(), 6u + 6u + 1u + 6u);
    EXPECT_EQ(lines[2], "remind 2 at 730");
    EXPECT_EQ(lines[11], "remind 11 cancel");
    EXPECT_EQ(lines[12], "file msgerase");
    EXPECT_EQ(lines[15], "remind 2 settext Stretch");
    EXPECT_EQ(band->reminderCache(), w);

    // no texts: no armband read, no text lines
    gr24.reset();
    gr24.caps(0x3A);
    Array none = DeviceUtils::emptyRemindersArray();
    ASSERT_TRUE(band->writeReminders(&none, kQVWriteNoDisplayMessages, nullptr));
    // 6 + 6 + 1: the slot lines and the erase go out even when there is no text to send.
    EXPECT_EQ(gr24.sent().size(), 13u);

    // a refused remind line fails the write and drops the cache
    gr24.reset();
    scriptArmband(gr24, 0x3A);
    // The command itself succeeds here and only the reply's text says no, so the write has to read
    // the replies and not just the return code.
    gr24.reply("remind 2 at 730", "501 Syntax error in paramters or arguments.\r\n");
    EXPECT_FALSE(band->writeReminders(&w, kQVWriteNoDisplayMessages, &e));
    EXPECT_EQ(e.code(), 15);
    EXPECT_FALSE(band->reminderCache().has_value());

    // times are -1 or hhmm
    for (int32_t bad : {2400, 1260, -2, 99999}) {
        gr24.reset();
        Array x = w;
        Dict b;
        // 2400 has hour 24 and 1260 has minute 60, though both look like plain numbers in range;
        // -2 lies just past the one negative value allowed.
        b.set(kQVReminderTime, bad);
        x[0] = b;
        EXPECT_FALSE(band->writeReminders(&x, kQVWriteNoDisplayMessages, &e));
        EXPECT_EQ(e.code(), 4) << bad;
        // The whole array is checked before the library is called, so not even a capability query
        // is logged.
        EXPECT_TRUE(gr24.log().empty());
    }
    // The array must have exactly six entries; a shorter one is refused and not filled up.
    Array five(w.begin(), w.begin() + 5);
    EXPECT_FALSE(band->writeReminders(&five, 0, &e));
    EXPECT_EQ(e.localizedDescription(), "Invalid reminder size: 5.");
}

TEST_F(Ops, BluetoothOfTheArmbandClass) {
    struct Case {
        unsigned caps;
        const char* addr;
        const char* name;
        int code;
        const char* wantAddr;
        const char* wantName;
    };
    const std::vector<Case> cases = {
        {0x22, "Bluetooth address: 00:1A:2B:3C:4D:5E\r\n", "Bluetooth name: Wrist: one\r\n", 0, "00:1A:2B:3C:4D:5E",
         "Wrist: one"},
        {0x22, "no label\r\n", "nothing\r\n", 0, "<none set>", ""},
        {0x02, nullptr, nullptr, 2, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        gr24.reset();
        scriptArmband(gr24, c.caps);
        if (c.addr) gr24.reply("get bluetoothaddr", c.addr);
        if (c.name) gr24.reply("get bluetoothname", c.name);
        Error e;
        auto d = band->readBluetoothConfig(&e);
        EXPECT_EQ(e.code(), c.code);
        if (c.code == 0) {
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->get(kQVBluetoothAddresses).asString(), c.wantAddr);
            EXPECT_EQ(d->get(kQVBluetoothName).asString(), c.wantName);
            tagQVBLUETOOTHCONFIG rec;  // the text converts to the record
            EXPECT_TRUE(DeviceUtils::bluetoothDictionary(&*d, &rec));
        }
    }
    // clearing sends the empty-text marker
    gr24.reset();
    scriptArmband(gr24, 0x22);
    Dict empty;
    ASSERT_TRUE(band->writeBluetoothConfig(&empty, kQVWriteBluetoothReset, nullptr));
    EXPECT_EQ(gr24.sent().back(), std::string("set bluetoothname \x01"));
    Error e;
    gr24.reset();
    // Without the reset flag an empty dictionary is refused before a line is sent; with the flag,
    // above, the same dictionary is enough.
    EXPECT_FALSE(band->writeBluetoothConfig(&empty, 0, &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_TRUE(gr24.log().empty());
    gr24.fail("get capabilities");
    scriptArmband(gr24, 0x22);
    // scriptArmband has just scripted a good reply for this line, so the failure must be set after
    // it.
    gr24.fail("get capabilities");
    EXPECT_FALSE(band->readBluetoothConfig(&e).has_value());
    EXPECT_EQ(e.code(), 18);
}

TEST_F(Ops, BluetoothOfTheRX720) {
    scriptArmband(rx720, 0x20);
    rx720.reply("get bluetoothaddr", "Bluetooth address: 00:1A:2b:3C:4d:5E\r\n");
    rx720.reply("get bluetoothname", "Bluetooth name: Pebble\r\n");
    Error e;
    auto d = bt->readBluetoothConfig(&e);
    ASSERT_TRUE(d.has_value()) << e.localizedDescription();
    EXPECT_EQ(d->get(kQVBluetoothName).asString(), "Pebble");
    // The address becomes an array with one number per group, read as hexadecimal in either case:
    // "1A" is 26.
    EXPECT_EQ(d->get(kQVBluetoothAddresses).asArray()[1].asInt32(), 26);

    rx720.reply("get bluetoothaddr", "Bluetooth address: 00:1A:2b:3C:4d\r\n");
    EXPECT_FALSE(bt->readBluetoothConfig(&e).has_value());
    EXPECT_EQ(e.code(), 18);

    rx720.reset();
    scriptArmband(rx720, 0x20);
    Dict any;
    // With the reset flag the name given here is not used: the expected line carries the
    // empty-text marker.
    any.set(kQVBluetoothName, "ignored");
    ASSERT_TRUE(bt->writeBluetoothConfig(&any, kQVWriteBluetoothReset, nullptr));
    const std::vector<std::string> want = {"get version",
                                           "get capabilities",
                                           std::string("set bluetoothname \x01"),
                                           "set bt_mysterybyte 0",
                                           "set bt_remote_address 0:0:0:0:0:0",
                                           "set bt_link_data 00000000000000000000000000000000",
                                           "set bt_local_port 0"};
    EXPECT_EQ(rx720.sent(), want);

    rx720.reset();
    scriptArmband(rx720, 0x02);
    EXPECT_FALSE(bt->writeBluetoothConfig(&any, 0, &e));
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(rx720.sent().size(), 2u);  // the name line was skipped

    // the cache mirrors into the device information; clearing keeps the addresses
    Dict c;
    c.set(kQVBluetoothName, "Pebble");
    c.set(kQVBluetoothAddresses, Array(6, Value(int32_t{1})));
    // The setter and the clearing of this cache belong to QVRX720, so the plain armband pointer
    // has to be cast first.
    auto* model = dynamic_cast<QVRX720*>(bt.get());
    ASSERT_NE(model, nullptr);
    model->setBluetoothConfigCache(c);
    EXPECT_TRUE(bt->deviceInfo().contains(kQVBluetoothName));
    model->clearBluetoothConfigCache();
    EXPECT_FALSE(bt->deviceInfo().contains(kQVBluetoothName));
    EXPECT_TRUE(bt->deviceInfo().contains(kQVBluetoothAddresses));
}

TEST_F(Ops, LibraryFailureIsACommunicationError) {
    scriptArmband(gr24, 0x3A);
    // The library's own return code appears in the message, -2 here, where a single failed command
    // gives -1.
    gr24.result(-2);
    Error e;
    EXPECT_FALSE(band->readSubjectConfig(&e).has_value());
    EXPECT_EQ(e.code(), 15);
    EXPECT_EQ(e.localizedDescription().rfind("Error while querying armband: -2, ", 0), 0u);
}

TEST_F(Ops, SystemFacade) {
    Error e;
    QVSystem::installDriver(30, &e);
    EXPECT_EQ(e.code(), 19);
    EXPECT_FALSE(QVSystem::SetLoggingMode(3, 10000, "", &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_EQ(e.localizedDescription(), "Error in +SetLoggingMode:Level:File:");
    // the path goes on as ASCII text: one without an ASCII form is no path
    qvtest::TempDir dir("qvarmlog");
    // The bytes C3 A9 are the UTF-8 form of an accented e, which ASCII lacks. The refusal must
    // come before the file is created, as the check on the disk shows.
    const std::string accented = dir.file(
        "journ\xC3\xA9"
        ".log");
    e = Error();
    EXPECT_FALSE(QVSystem::SetLoggingMode(2, 10000, accented, &e));
    EXPECT_EQ(e.code(), 4);
    EXPECT_EQ(e.localizedDescription(), "Error in +SetLoggingMode:Level:File:");
    EXPECT_FALSE(std::filesystem::exists(accented));
    // The explicit length keeps the zero byte inside the string; without it the path would end
    // after "a" and be an ordinary name.
    EXPECT_FALSE(QVSystem::SetLoggingMode(2, 10000, std::string("a\0b", 3), nullptr));

    // each method runs the flat function: its scope lines are in the log
    const std::string path = dir.file("journal.log");
    ASSERT_TRUE(QVSystem::SetLoggingMode(2, 10000, path, &e));
    // Starting from 9 proves that the zeros for the minor number and the revision were really
    // written.
    uint32_t ma = 9, mi = 9, re = 9;
    EXPECT_TRUE(QVSystem::GetVersionMajor(&ma, &mi, &re, nullptr));
    EXPECT_EQ(ma, 3u);
    EXPECT_EQ(mi, 0u);
    EXPECT_EQ(re, 0u);
    EXPECT_TRUE(QVSystem::TestLogging());
    ASSERT_TRUE(QVSystem::ClearLogging(&e));
    std::ifstream in(path);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the exit line of QV_SetLogging and the entry line of QV_ClearLogging are looked for,
    // because the journal begins during the first call and the second one ends it.
    for (const char* line :
         {"Exiting:  QV_SetLogging", "Entering: QV_GetVersion", "Exiting:  QV_GetVersion", "Entering: QV_TestLogging",
          "QV_TestLogging Fatal Test Message", "Exiting:  QV_TestLogging", "Entering: QV_ClearLogging"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    (void)CLogDriver::Instance()->SetLogging(4, 40000, nullptr);
}
