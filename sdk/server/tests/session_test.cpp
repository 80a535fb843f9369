// Session manager, sessions, server codes and the device events.
#include "DeviceList.h"
#include "DeviceNotifications.h"
#include "ServerFixture.h"

#include "LogDriver.h"

#include <qvplatform/Log.h>
#include <qvplatform/NotificationCenter.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace qvtest;

namespace {

const int g_sigpipe = ignoreSigpipe();

QVSessionManager* manager() { return QVSessionManager::sharedQVSessionManager(); }

// Compares shared pointers, so it asks for this very object, not for a session with equal
// settings.
bool listed(const std::shared_ptr<QVSession>& s) {
    for (auto& x : manager()->sessions())
        if (x == s) return true;
    return false;
}

// Builds the user info that a device event carries. The port is the same for every device; the
// tests tell devices apart by id, type and family.
qvp::Dict deviceInfo(uint32_t id, uint32_t type, uint32_t family) {
    qvp::Dict d;
    d.set(kQVDeviceId, id);
    d.set(kQVDeviceType, type);
    d.set(kQVDeviceFamily, family);
    d.set("ComPort", 3);
    return d;
}

// a device event as the registry posts it: itself as object, the device
// information as user info
void postDeviceEvent(const char* name, const qvp::Dict& info) {
    // The registry's place is taken by the address of a static, which is non-null and the same for
    // every post. Its value is not used.
    static const int registry = 0;
    qvp::NotificationCenter::local().post(name, &registry, info);
}

// The callback is a plain function pointer and cannot carry a test's state, so the log is static
// and shared by the tests that use it. A test must clear the calls before counting them. Each call
// stores a copy of the device record, so later checks do not depend on how long the pointer passed
// in stays valid.
struct CallbackLog {
    struct Call {
        uint64_t id;
        bool connect;
        tagQVDEVICEINFO info;
    };
    static std::mutex mutex;
    static std::vector<Call> calls;
    // Borrowed from the running test, often null. The test must set it back to null before its
    // vector goes out of scope, or a later callback would write to a dead object.
    static std::vector<std::string>* order;
    static void fn(uint64_t id, bool connect, tagQVDEVICEINFO* info) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({id, connect, *info});
        if (order) order->push_back("callback");
    }
};
std::mutex CallbackLog::mutex;
std::vector<CallbackLog::Call> CallbackLog::calls;
std::vector<std::string>* CallbackLog::order = nullptr;

// Stands for a delegate that implements one, both or none of the two methods: the constructor
// arguments become the answers to the respondsTo questions. The handlers record whatever reaches
// them without looking at those answers, so an event delivered despite a "no" would show up in the
// list.
class RecordingDelegate : public QVSessionNotificationDelegate {
public:
    RecordingDelegate(bool connect, bool disconnect) : connect_(connect), disconnect_(disconnect) {}
    void deviceConnect(const std::shared_ptr<QVDeviceInfo>& info, uint64_t id) override {
        events.push_back({true, info->deviceID(), info->type(), info->family(), id});
        // Connect events alone note their order; the disconnect handler leaves the shared list as
        // it is.
        if (order) order->push_back("delegate");
    }
    void deviceDisconnect(const std::shared_ptr<QVDeviceInfo>& info, uint64_t id) override {
        events.push_back({false, info->deviceID(), info->type(), info->family(), id});
    }
    bool respondsToDeviceConnect() const override { return connect_; }
    bool respondsToDeviceDisconnect() const override { return disconnect_; }

    struct Event {
        bool connect;
        uint32_t id, type, family;
        uint64_t callbackID;
    };
    std::vector<Event> events;
    std::vector<std::string>* order = nullptr;

private:
    bool connect_, disconnect_;
};

}  // namespace

TEST(SessionManager, CreationFailures) {
    size_t before = manager()->sessions().size();
    int told = 0;
    // Counts both halves of a list change, so even an add that was undone at once would leave it
    // above zero.
    auto token = manager()->addSessionsObserver([&](bool) { ++told; });
    {
        // The configuration is good here, so the flags value 1 is the one thing left to refuse.
        ConfFile f(conf("http://127.0.0.1:1/x"));
        LogCapture log;
        qvp::Error err;
        EXPECT_EQ(manager()->sessionWithKey(kTestKey, f.path, 1, &err), nullptr);
        EXPECT_EQ(err.code(), 4);
        EXPECT_EQ(err.domain(), "QVErrorDomain");
        EXPECT_EQ(err.localizedDescription(), "Invalid parameter passed to method.");
        EXPECT_EQ(err.localizedFailureReason(), "Invalid dwFlags value: 0x1");
        EXPECT_TRUE(log.has("Invalid dwFlags value: 0x1"));
    }
    {
        // Has a speed but no service address, which is enough to refuse the configuration.
        ConfFile f("[Network]\nSPEED=fast\n");
        qvp::Error err;
        EXPECT_EQ(manager()->sessionWithKey(kTestKey, f.path, 0, &err), nullptr);
        EXPECT_EQ(err.code(), 4);
        EXPECT_EQ(err.localizedFailureReason(), "Config file error");
        // no error out place: still no session, no crash
        EXPECT_EQ(manager()->sessionWithKey(kTestKey, f.path, 0, nullptr), nullptr);
    }
    {
        // A proxy user name with neither proxy host nor password is refused; the next test gives
        // all three and gets its session.
        ConfFile f(conf("http://h/x", "PROXYUSERNAME=u\n"));
        qvp::Error err;
        EXPECT_EQ(manager()->sessionWithKey(kTestKey, f.path, 0, &err), nullptr);
        EXPECT_EQ(err.localizedFailureReason(), "Config file error");
    }
    EXPECT_EQ(manager()->sessions().size(), before);
    EXPECT_EQ(told, 0);
    manager()->removeSessionsObserver(token);
}

TEST(SessionManager, SessionsListAndClose) {
    std::vector<bool> told;
    auto token = manager()->addSessionsObserver([&](bool prior) { told.push_back(prior); });
    auto a =
        makeSession(conf("https://proc.example/x", "SPEED=slow\nPROXYHOST=proxy\nPROXYUSERNAME=u\nPROXYPASSWORD=p\n"));
    auto b = makeSession(conf("http://127.0.0.1:9/x"));
    ASSERT_TRUE(a && b);
    // The observer runs twice for each change, with true before it and false after it. Two
    // sessions added make four calls.
    EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
    auto list = manager()->sessions();
    ASSERT_GE(list.size(), 2u);
    // Counted from the end, since new sessions are appended and others may already be in the list.
    EXPECT_EQ(list[list.size() - 2], a);
    EXPECT_EQ(list.back(), b);
    EXPECT_EQ(manager()->sessionCount(), static_cast<int32_t>(list.size()));

    EXPECT_EQ(a->key(), kTestKey);
    EXPECT_EQ(a->URI(), "https://proc.example/x");
    EXPECT_EQ(a->networkSpeed(), 1);
    EXPECT_EQ(a->proxyHost(), "proxy");
    // The configuration names a proxy host but no port, so 80 is the default.
    EXPECT_EQ(a->proxyPort(), 80);
    EXPECT_EQ(a->proxyUsername(), "u");
    EXPECT_LE(a->timestamp(), std::chrono::system_clock::now());

    // Starts at -1 so that the 0 read back proves the call wrote to it.
    int32_t code = -1;
    EXPECT_EQ(manager()->getServerErrorCode(&code, a.get()), 0);
    EXPECT_EQ(code, 0);
    SetServerErrorCode(a.get(), 12);
    EXPECT_EQ(manager()->getServerErrorCode(&code, a.get()), 0);
    EXPECT_EQ(code, 12);
    {
        LogCapture log;
        EXPECT_EQ(manager()->getServerErrorCode(nullptr, a.get()), 4);
        EXPECT_TRUE(log.has("pnResponseCode is NULL"));
        EXPECT_EQ(manager()->getServerErrorCode(&code, nullptr), 4);
        EXPECT_TRUE(log.has("hInstance is NULL"));
        SetServerErrorCode(nullptr, 3);
    }

    // The shared pointer a keeps the object alive after the close. The lookups below therefore
    // fail because the session has left the manager's list, not because its memory is gone.
    QVSession* raw = a.get();
    told.clear();
    a->close();
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    EXPECT_FALSE(listed(a));
    EXPECT_FALSE(manager()->isValidSession(raw));
    {
        LogCapture log;
        EXPECT_EQ(manager()->getServerErrorCode(&code, raw), 5);
        EXPECT_TRUE(log.contains("Could not find server response code, handle not found: 0x"));
    }
    SetServerErrorCode(raw, 99);  // a closed session is left alone
    EXPECT_EQ(a->serverErrorCode(), 12);

    qvp::Error err;
    // Operations on a closed session fail with code 4 before their arguments matter: the two calls
    // below pass null dictionaries, and the last also passes no error object.
    EXPECT_FALSE(a->testConnect(0, &err));
    EXPECT_EQ(err.code(), 4);
    EXPECT_EQ(err.localizedFailureReason(), "Invalid instance handle");
    EXPECT_FALSE(a->sendDataRequest(nullptr, nullptr, &err));
    EXPECT_FALSE(a->sendFirmwareRequest(nullptr, nullptr, nullptr));
    b->close();
    // The observer holds told by reference, so it has to be removed before the vector goes out of
    // scope.
    manager()->removeSessionsObserver(token);
}

TEST(SessionManager, LogScopes) {
    qvtest::TempDir dir("qvscope");
    const std::string log = dir.file("scopes.log");
    // Debug level is needed for the Entering and Exiting lines to reach the file.
    ASSERT_EQ(CLogDriver::Instance()->SetLogging(kLogTypeFile, kLogLevelDebug, log.c_str()), 0u);
    ConfFile f(conf("http://127.0.0.1:1/x"));
    EXPECT_EQ(manager()->sessionWithKey(kTestKey, f.path, 2, nullptr), nullptr);
    int32_t code;
    EXPECT_EQ(manager()->getServerErrorCode(&code, nullptr), 4);
    SetServerErrorCode(nullptr, 1);
    (void)CLogDriver::Instance()->ClearLogging();
    // Puts logging back on the system log, so that later tests do not write to a file in this
    // test's temporary directory.
    ASSERT_EQ(CLogDriver::Instance()->SetLogging(kLogTypeSystemLog, kLogLevelError, nullptr), 0u);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* want : {"Entering: CInstanceList::Add", "Exiting:  CInstanceList::Add",
                             "Invalid dwFlags value: 0x2", "Entering: CInstanceList::GetServerErrorCode",
                             "Exiting:  CInstanceList::SetServerErrorCode", "hInstance is NULL"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    // The key was handed to sessionWithKey while debug logging was on, yet it must not appear in
    // the file.
    EXPECT_EQ(text.find(kTestKey), std::string::npos);
}

TEST(SessionManager, ASessionHasTheRegistry) {
    auto s = makeSession(conf("http://127.0.0.1:9/x"));
    // Asked for before sharedDeviceList, so the list found here cannot owe its existence to that
    // call.
    DeviceList* list = DeviceList::existingDeviceList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(DeviceList::sharedDeviceList(), list);
    s->close();
}

// the session shows as the object it is, its key nowhere; the registry shows
// its current session so
TEST(SessionManager, DescriptionsShowNoKey) {
    auto s = makeSession(conf("http://127.0.0.1:9/x"));
    char want[64];
    std::snprintf(want, sizeof want, "<QVSession: %p>", static_cast<const void*>(s.get()));
    EXPECT_EQ(s->description(), want);
    DeviceList* list = DeviceList::sharedDeviceList();
    list->setCurrentSession(s);
    EXPECT_EQ(list->description(), std::string("current session:\n") + want);
    EXPECT_EQ(list->description().find(kTestKey), std::string::npos);
    // The list outlives this test, so the session is taken out of it before it is closed.
    list->setCurrentSession(nullptr);
    EXPECT_EQ(list->description(), "current session:\n(null)");
    s->close();
}

TEST(SessionManager, TestConnectErrors) {
    ProcessingStandIn server;
    server.setResponder([](const HttpRequest&) {
        HttpReply r;
        r.status = 503;
        r.body = "down";
        return r;
    });
    auto s = makeSession(conf(server.uri()));
    qvp::Error err;
    EXPECT_FALSE(s->testConnect(0, &err));
    EXPECT_EQ(err.code(), 23);
    EXPECT_EQ(err.localizedFailureReason(), "testConnect error");
    EXPECT_EQ(err.localizedDescription(), "Communications error with server");
    // Same server, still answering 503, but the code is now 4 instead of 23: a non-zero flags
    // argument is refused as a parameter error.
    EXPECT_FALSE(s->testConnect(1, &err));
    EXPECT_EQ(err.code(), 4);
    server.setResponder([](const HttpRequest&) {
        return okReply(el("PingResponse", el("responseCode", "0") + el("responseTime", "1700000000")));
    });
    // The same session succeeds once the server answers properly, so the earlier failures left
    // nothing behind. A null error object is accepted.
    EXPECT_TRUE(s->testConnect(0, nullptr));
    s->close();
}

// This program links neither the armband API nor the framework: the
// session's dictionary operations convert with the records' own conversions.
TEST(SessionManager, FirmwareOperation) {
    ProcessingStandIn server;
    auto s = makeSession(conf(server.uri()));
    server.setResponder([](const HttpRequest&) {
        // The HTTP exchange succeeds here and the refusal is in the body, so the error is 7 with
        // the server's 16 in its reason, unlike the 23 that a 503 gives.
        return okReply(
            el("FirmwareResponse", el("responseCode", "16") + el("responseTime", "1700000000") + el("requestId", "4")));
    });
    qvp::Dict request{{"QVFWRRequestId", 4u}, {"QVFWRFlags", 0u}};
    // A marker entry: if it is still there after the failed request, the output dictionary was not
    // replaced.
    qvp::Dict firmware{{"untouched", true}};
    qvp::Error err;
    EXPECT_FALSE(s->sendFirmwareRequest(&request, &firmware, &err));
    EXPECT_EQ(err.code(), 7);
    EXPECT_EQ(err.localizedFailureReason(), "sendFirmwareRequest failed, server error: 16");
    EXPECT_TRUE(firmware.contains("untouched"));

    server.setResponder([](const HttpRequest&) {
        return okReply(el("FirmwareResponse", el("responseCode", "0") + el("responseTime", "1700000000") +
                                                  el("requestId", "4") + el("boardSeries", "15") + el("major", "1") +
                                                  el("minor", "2") + el("revision", "3") +
                                                  el("firmwareImage", "4B5200")));
    });
    EXPECT_TRUE(s->sendFirmwareRequest(&request, &firmware, &err)) << err.localizedFailureReason();
    // The reply has no battery element, so the 40 is supplied on the client's side.
    EXPECT_EQ(firmware.get("QVFWBatteryMinimum").asUInt32(), 40u);
    EXPECT_EQ(firmware.get("QVFWRequestId").asUInt32(), 4u);
    EXPECT_EQ(firmware.get("QVFWMajor").asUInt32(), 1u);
    EXPECT_EQ(firmware.get("QVFWMinor").asUInt32(), 2u);
    EXPECT_EQ(firmware.get("QVFWRevision").asUInt32(), 3u);
    // the image's header and its three bytes
    const qvp::Bytes& image = firmware.get("QVFWImage").asData();
    // The hex text 4B5200 decodes to the three bytes 4B, 52 and 00, placed after the header. The
    // last one is zero on purpose of the check below: a length taken up to the first zero byte
    // would lose it.
    ASSERT_EQ(image.size(), QV_SIZE_FIRMWAREIMAGE + 3u);
    EXPECT_EQ(image[QV_SIZE_FIRMWAREIMAGE], 0x4B);
    EXPECT_EQ(image[QV_SIZE_FIRMWAREIMAGE + 2], 0x00);

    // no request dictionary: a zeroed record, refused before sending
    server.clearRequests();
    EXPECT_FALSE(s->sendFirmwareRequest(nullptr, &firmware, &err));
    EXPECT_EQ(err.code(), 4);
    EXPECT_TRUE(server.requests().empty());
    s->close();
}

TEST(SessionManager, DataOperation) {
    ProcessingStandIn server;
    auto s = makeSession(conf(server.uri()));
    server.setResponder([](const HttpRequest&) {
        // The size of 2 matches the two values elements that follow.
        const std::string series = el("start", "1700000000") + el("end", "1700000060") + el("period", "60") +
                                   el("type", "8") + el("size", "2") + el("sessionNum", "0") + el("values", "12") +
                                   el("values", "0.5");
        return okReply(el("DataResponse", el("responseCode", "0") + el("responseTime", "1700000100") +
                                              el("requestId", "7") + el("start", "1700000000") +
                                              el("end", "1700003600") + el("sessionCount", "1") +
                                              el("seriesCount", "1") + el("calculations", "8") + el("series", series)));
    });
    // the request as the object interface's caller has it: a dictionary
    ArmbandDataBlock block;
    qvp::Dict data;
    // Turns the sample record into a dictionary, which the session must turn back into a record to
    // send it. The serial and data checked in the request body below have thus been through both
    // conversions.
    ASSERT_TRUE(DeviceUtils::armbandDataStruct(block.data(), &data));
    qvp::Dict request{{"QVDataRequestId", 7u}, {"QVDataRequestCalculations", 8u}, {"QVArmbandData", data}};
    qvp::Dict result;
    qvp::Error err;
    ASSERT_TRUE(s->sendDataRequest(&request, &result, &err)) << err.code() << " " << err.localizedFailureReason();

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].element, "DataRequest");
    EXPECT_TRUE(reqs[0].schemaValid) << reqs[0].schemaError;
    EXPECT_EQ(textOf(reqs[0].body, "requestId"), "7");
    EXPECT_EQ(textOf(reqs[0].body, "calculations"), "8");
    EXPECT_EQ(textOf(reqs[0].body, "serial"), "0123456789");
    EXPECT_EQ(textOf(reqs[0].body, "data"), "A1B2C3D4");

    EXPECT_EQ(result.get("QVDRRequestId").asUInt32(), 7u);
    EXPECT_EQ(result.get("QVDRStartTime").asUInt32(), 1700000000u);
    EXPECT_EQ(result.get("QVDREndTime").asUInt32(), 1700003600u);
    EXPECT_EQ(result.get("QVDRCalculations").asUInt32(), 8u);
    EXPECT_EQ(result.get("QVDRSessions").asUInt32(), 1u);
    const qvp::Array& all = result.get("QVDRDataSeries").asArray();
    ASSERT_EQ(all.size(), 1u);
    const qvp::Dict& first = all[0].asDict();
    EXPECT_EQ(first.get("QVDSCalculation").asUInt32(), 8u);
    EXPECT_EQ(first.get("QVDSPeriod").asUInt32(), 60u);
    const qvp::Array& values = first.get("QVDSValues").asArray();
    ASSERT_EQ(values.size(), 2u);
    // Both 12 and 0.5 are exact in binary floating point, so plain equality works.
    EXPECT_EQ(values[0].asDouble(), 12.0);
    EXPECT_EQ(values[1].asDouble(), 0.5);
    s->close();
}

TEST(SessionNotifications, CallbackAndDelegate) {
    auto s = makeSession(conf("http://127.0.0.1:9/x"));
    // Drops calls left by earlier tests, since the counts below start from zero.
    CallbackLog::calls.clear();
    std::vector<std::string> order;
    CallbackLog::order = &order;
    RecordingDelegate both(true, true);
    both.order = &order;

    EXPECT_FALSE(s->registeredForNotification());
    s->setNotificationCallback(&CallbackLog::fn, 77);
    EXPECT_TRUE(s->registeredForNotification());
    s->setNotificationDelegate(&both, 88);
    EXPECT_TRUE(s->registeredForNotification());

    qvp::LogCapture processLog;
    // The checks follow at once without waiting, so they rely on the handlers having run by the
    // time the post returns.
    postDeviceEvent(kQVArmbandSDKDeviceConnect, deviceInfo(1, 1, 8));
    ASSERT_EQ(CallbackLog::calls.size(), 1u);
    EXPECT_EQ(CallbackLog::calls[0].id, 77u);
    EXPECT_TRUE(CallbackLog::calls[0].connect);
    // The posted dictionary holds no size, so the session fills in this field itself.
    EXPECT_EQ(CallbackLog::calls[0].info.lStructSize, 16u);
    EXPECT_EQ(CallbackLog::calls[0].info.deviceID, 1u);
    EXPECT_EQ(CallbackLog::calls[0].info.type, 1u);
    EXPECT_EQ(CallbackLog::calls[0].info.family, 8u);
    ASSERT_EQ(both.events.size(), 1u);
    // Callback and delegate each get the number given at their own registration: 77 went to the
    // callback, 88 comes here.
    EXPECT_EQ(both.events[0].callbackID, 88u);
    EXPECT_EQ(both.events[0].family, 8u);
    EXPECT_EQ(order, (std::vector<std::string>{"callback", "delegate"}));
    EXPECT_TRUE(processLog.contains("-[QVSession deviceConnectListener:]"));

    postDeviceEvent(kQVArmbandSDKDeviceDisconnect, deviceInfo(1, 1, 8));
    ASSERT_EQ(CallbackLog::calls.size(), 2u);
    EXPECT_FALSE(CallbackLog::calls[1].connect);
    EXPECT_EQ(both.events.size(), 2u);
    EXPECT_TRUE(processLog.contains("-[QVSession deviceDisconnectListener:]"));

    // clearing both stops the observation; setting one again starts it once
    s->setNotificationCallback(nullptr, 0);
    // The delegate is still set, and either of the two is enough to keep the session observing.
    EXPECT_TRUE(s->registeredForNotification());
    s->setNotificationDelegate(nullptr, 0);
    EXPECT_FALSE(s->registeredForNotification());
    postDeviceEvent(kQVArmbandSDKDeviceConnect, deviceInfo(2, 1, 8));
    EXPECT_EQ(CallbackLog::calls.size(), 2u);

    RecordingDelegate disconnectOnly(false, true);
    s->setNotificationDelegate(&disconnectOnly, 5);
    // Setting the delegate again replaces the number 5 with 6 and must not add a second
    // observation, which would record the disconnect below twice. The connect event is left out
    // because this delegate says it does not respond to it.
    s->setNotificationDelegate(&disconnectOnly, 6);
    postDeviceEvent(kQVArmbandSDKDeviceConnect, deviceInfo(3, 1, 16));
    postDeviceEvent(kQVArmbandSDKDeviceDisconnect, deviceInfo(3, 1, 16));
    ASSERT_EQ(disconnectOnly.events.size(), 1u);  // once: registered once
    EXPECT_FALSE(disconnectOnly.events[0].connect);
    EXPECT_EQ(disconnectOnly.events[0].callbackID, 6u);

    // Closing ends the observation even with a delegate still set. The delegate is declared after
    // the session and so is destroyed before it, which makes the close here matter.
    s->close();
    EXPECT_FALSE(s->registeredForNotification());
    postDeviceEvent(kQVArmbandSDKDeviceDisconnect, deviceInfo(3, 1, 16));
    EXPECT_EQ(disconnectOnly.events.size(), 1u);
    // a closed session ignores the setters
    s->setNotificationCallback(&CallbackLog::fn, 1);
    EXPECT_FALSE(s->registeredForNotification());
    // The order vector is about to go out of scope while the static pointer lives on.
    CallbackLog::order = nullptr;
}

namespace {
// Atomic because the events come from the posting thread while the test runs on its own.
std::atomic<int> g_relays{0};
void countingCallback(uint64_t, bool, tagQVDEVICEINFO* info) {
    // A record with another size is not counted, so the final check also needs the relayed records
    // to be filled in.
    if (info->lStructSize == 16) ++g_relays;
}
}  // namespace

// Closes a session and drops the test's reference to it while another thread keeps posting events
// to it. The overlap depends on timing, so it is tried in twenty rounds.
TEST(SessionNotifications, CloseDuringRelaysIsSafe) {
    for (int round = 0; round < 20; ++round) {
        auto s = makeSession(conf("http://127.0.0.1:9/x"));
        s->setNotificationCallback(&countingCallback, 1);
        std::atomic<bool> stop{false};
        std::thread poster([&] {
            while (!stop) postDeviceEvent(kQVArmbandSDKDeviceConnect, deviceInfo(1, 1, 2));
        });
        // Gives the posting thread time to start, so that the close is likely to fall among its
        // events.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        s->close();
        s.reset();  // the caller's last reference
        // Set after the close and the reset: stopping the thread earlier would remove the overlap
        // under test.
        stop = true;
        // The thread uses stop by reference, and destroying a thread that is still joinable ends
        // the program, so the join must come before the round's end.
        poster.join();
    }
    // Summed over all rounds, since a single round may close before its first event arrives. Zero
    // would mean that no close ever had a relay to compete with.
    EXPECT_GT(g_relays.load(), 0);
}
