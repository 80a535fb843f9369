// The device events through the real registry over the stubs: each arrival
// and removal is posted once under its name, the registry as object and the
// device information as user info, and a session's callback and delegate
// take each once, on the posting thread, while the registry lists the device.
#include "DeviceList.h"
#include "QVSession.h"
#include "QVSessionManager.h"
#include "RegistryTestSupport.h"

#include <ArmbandModels.h>
#include <qvplatform/NotificationCenter.h>
#include <qvplatform/Value.h>

#include <gtest/gtest.h>
#include <qvtest/TempDir.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kConnect = "QVArmbandSDKDeviceConnect";
constexpr const char* kDisconnect = "QVArmbandSDKDeviceDisconnect";

// as the maintainer does: on a thread of its own; that thread's id
std::thread::id postFromMaintainerThread(const char* name, uint32_t product, uint32_t location, int32_t com,
                                         bool present) {
    // The arguments are captured by value. The posted list is what is attached after the event:
    // one entry for an arrival, none for a removal.
    std::thread maintainer([=] {
        const qvp::Dict dev = regtest::maintainerDevice(product, location, com);
        regtest::postMaintainer(name, dev, present ? std::vector<qvp::Dict>{dev} : std::vector<qvp::Dict>{});
    });
    // Read before the join, since a joined std::thread reports only the default id. The system may
    // reuse an id after that, so two calls can return equal ids.
    const std::thread::id id = maintainer.get_id();
    // Whatever the post does on that thread is finished when this returns, so the tests check
    // results at once without waiting.
    maintainer.join();
    return id;
}

// One call as a session's callback or delegate saw it. The thread and the listing are captured
// inside the call, because both can be different by the time the test reads them.
struct Event {
    bool connect;
    uint32_t id, type, family;
    std::thread::id thread;
    bool listed;  // the registry lists the device meanwhile
};

// the registry's device of that id, session or not
std::shared_ptr<QVDevice> listedDevice(uint32_t id) {
    // Needs an existing registry, which newSession() checks for. The returned shared_ptr keeps the
    // device alive even if the registry drops it later.
    for (auto& d : DeviceList::existingDeviceList()->allDevices())
        if (d->deviceID() == id) return d;
    return nullptr;
}
bool listedNow(uint32_t id) { return listedDevice(id) != nullptr; }

// Every post of the two names, from any sender.
class CentrePosts {
public:
    CentrePosts() {
        auto& nc = qvp::NotificationCenter::local();
        // One handler serves both names, so posts_ holds connects and disconnects in the order
        // they came. It captures this, so the object has to stay where it was built.
        auto fn = [this](const qvp::Notification& n) {
            std::lock_guard<std::mutex> l(m_);
            posts_.push_back({n.name, n.object, n.userInfo, std::this_thread::get_id()});
        };
        a_ = qvp::ObserverToken(nc, nc.addObserver(kConnect, nullptr, fn));
        b_ = qvp::ObserverToken(nc, nc.addObserver(kDisconnect, nullptr, fn));
    }
    struct Post {
        std::string name;
        // Kept only to compare its address with the registry's.
        const void* object;
        qvp::Dict userInfo;
        std::thread::id thread;
    };
    // Returns a copy, so the caller can index it without holding the lock while another thread
    // posts.
    std::vector<Post> all() {
        std::lock_guard<std::mutex> l(m_);
        return posts_;
    }
    size_t count(const std::string& name) {
        std::lock_guard<std::mutex> l(m_);
        size_t n = 0;
        for (auto& p : posts_) n += p.name == name;
        return n;
    }

private:
    std::mutex m_;
    std::vector<Post> posts_;
    // Declared last and therefore destroyed first, before the vector and the mutex that the
    // handler uses.
    qvp::ObserverToken a_, b_;
};

std::mutex g_mutex;
// Global because the session takes a plain function, which can carry no state but its id. SetUp()
// empties it for each test.
std::vector<Event> g_callbacks;
void onDevice(uint64_t callbackID, bool connect, tagQVDEVICEINFO* info) {
    EXPECT_EQ(callbackID, 41u);
    EXPECT_EQ(info->lStructSize, 16u);
    // The registry is asked before g_mutex is taken, so no registry code runs with that lock held.
    const bool listed = listedNow(info->deviceID);
    std::lock_guard<std::mutex> l(g_mutex);
    g_callbacks.push_back({connect, info->deviceID, info->type, info->family, std::this_thread::get_id(), listed});
}

class RecordingDelegate : public QVSessionNotificationDelegate {
public:
    void deviceConnect(const std::shared_ptr<QVDeviceInfo>& info, uint64_t id) override { add(true, info, id); }
    void deviceDisconnect(const std::shared_ptr<QVDeviceInfo>& info, uint64_t id) override { add(false, info, id); }
    bool respondsToDeviceConnect() const override { return true; }
    bool respondsToDeviceDisconnect() const override { return true; }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> l(m_);
        return events_;
    }
    // called at the start of each event, before it is recorded
    std::function<void(bool connect)> onEvent;

private:
    void add(bool connect, const std::shared_ptr<QVDeviceInfo>& info, uint64_t id) {
        // The tests register delegates under 42 and the callback under 41, so an id handed to the
        // wrong receiver fails here.
        EXPECT_EQ(id, 42u);
        // The hook runs without m_ held, so it may close sessions. The listing below is then read
        // after whatever the hook changed.
        if (onEvent) onEvent(connect);
        const bool listed = listedNow(info->deviceID());
        std::lock_guard<std::mutex> l(m_);
        events_.push_back(
            {connect, info->deviceID(), info->type(), info->family(), std::this_thread::get_id(), listed});
    }
    std::mutex m_;
    std::vector<Event> events_;
};

class DeviceEvents : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // Static, so the directory outlives the suite: the lock directory and conf_ both point
        // into it.
        static qvtest::TempDir dir("qvarmevents");
        QVDevice::setLockDirectory(dir.file("quovera/"));
        conf_ = dir.file("qvserver.conf");
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before a session reads it.
        std::ofstream(conf_) << "[Server]\nURI=http://127.0.0.1:9/services/APIService\n";
        setenv("QVSTUB_ATTACHED", "", 1);  // nothing attached at the load
    }

protected:
    std::shared_ptr<QVSession> newSession() {
        qvp::Error error;
        auto s = QVSessionManager::sharedQVSessionManager()->sessionWithKey("0A1B", conf_, 0, &error);
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with
        // a result. Callers must check for null themselves.
        EXPECT_TRUE(s) << error.localizedDescription();
        EXPECT_NE(DeviceList::existingDeviceList(), nullptr);  // made with the session
        if (s) sessions_.push_back(s);
        return s;
    }
    void SetUp() override {
        std::lock_guard<std::mutex> l(g_mutex);
        g_callbacks.clear();
    }
    // closed also after a failure: their delegates live on the test's stack
    void TearDown() override {
        // Tests close sessions in their bodies too, so close() has to accept a second call.
        for (auto& s : sessions_) s->close();
    }
    std::vector<std::shared_ptr<QVSession>> sessions_;
    static std::string conf_;
};
std::string DeviceEvents::conf_;

}  // namespace

TEST_F(DeviceEvents, OnePostPerArrivalAndRemovalAndEachSessionCallOnce) {
    auto session = newSession();
    ASSERT_TRUE(session);
    // Created after the session, so anything posted while the registry was being made is not
    // counted.
    CentrePosts posts;
    session->setNotificationCallback(onDevice, 41);
    RecordingDelegate delegate;
    session->setNotificationDelegate(&delegate, 42);
    // Expected type and family come from the model table for product 5, not from numbers repeated
    // here.
    const qvdll::ArmbandModel* gr24 = qvdll::modelForProductId(5);
    ASSERT_NE(gr24, nullptr);

    const auto arrivalThread = postFromMaintainerThread("QVDeviceAdded", 5, 70001, 11, true);
    // Fatal, because the next line indexes the first post.
    ASSERT_EQ(posts.count(kConnect), 1u);
    EXPECT_EQ(posts.count(kDisconnect), 0u);
    const auto arrival = posts.all()[0];
    EXPECT_EQ(arrival.object, DeviceList::existingDeviceList());
    EXPECT_EQ(arrival.thread, arrivalThread);
    // This id ties the rest together: the lookup, the callback, the delegate and the later removal
    // must all carry it.
    const uint32_t id = arrival.userInfo.get("QVDeviceId").asUInt32();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(arrival.userInfo.get("QVDeviceType").asUInt32(), gr24->deviceType);
    EXPECT_EQ(arrival.userInfo.get("QVDeviceFamily").asUInt32(), gr24->family);
    EXPECT_EQ(arrival.userInfo.get("LocationID").asUInt32(), 70001u);
    auto device = listedDevice(id);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(arrival.userInfo == device->deviceInfo());
    {
        // The block frees g_mutex before the next post. Held any longer, it would block onDevice
        // on the maintainer thread, and the join would never return.
        std::lock_guard<std::mutex> l(g_mutex);
        ASSERT_EQ(g_callbacks.size(), 1u);
        EXPECT_TRUE(g_callbacks[0].connect);
        EXPECT_EQ(g_callbacks[0].id, id);
        EXPECT_EQ(g_callbacks[0].type, gr24->deviceType);
        EXPECT_EQ(g_callbacks[0].family, gr24->family);
        EXPECT_EQ(g_callbacks[0].thread, arrivalThread);
        EXPECT_TRUE(g_callbacks[0].listed);
    }
    ASSERT_EQ(delegate.events().size(), 1u);
    EXPECT_TRUE(delegate.events()[0].connect);
    EXPECT_EQ(delegate.events()[0].id, id);
    EXPECT_EQ(delegate.events()[0].family, gr24->family);
    EXPECT_EQ(delegate.events()[0].thread, arrivalThread);

    // Same product, location and com as the arrival, so it names the same device, now with an
    // empty list.
    const auto removalThread = postFromMaintainerThread("QVDeviceRemoved", 5, 70001, 11, false);
    EXPECT_EQ(posts.count(kConnect), 1u);
    ASSERT_EQ(posts.count(kDisconnect), 1u);
    // With one connect and one disconnect counted, and index 0 already checked as the arrival,
    // index 1 is the removal.
    const auto removal = posts.all()[1];
    EXPECT_EQ(removal.object, DeviceList::existingDeviceList());
    EXPECT_EQ(removal.thread, removalThread);
    EXPECT_EQ(removal.userInfo.get("QVDeviceId").asUInt32(), id);
    EXPECT_EQ(removal.userInfo.get("QVDeviceFamily").asUInt32(), gr24->family);
    // Together with the listed flags checked below, this fixes the order: the device is still
    // listed during the calls and gone once the post has returned.
    EXPECT_FALSE(listedNow(id));
    {
        std::lock_guard<std::mutex> l(g_mutex);
        ASSERT_EQ(g_callbacks.size(), 2u);
        EXPECT_FALSE(g_callbacks[1].connect);
        EXPECT_EQ(g_callbacks[1].id, id);
        EXPECT_EQ(g_callbacks[1].type, gr24->deviceType);
        EXPECT_EQ(g_callbacks[1].family, gr24->family);
        EXPECT_EQ(g_callbacks[1].thread, removalThread);
        // told before the registry drops the device
        EXPECT_TRUE(g_callbacks[1].listed);
    }
    ASSERT_EQ(delegate.events().size(), 2u);
    EXPECT_FALSE(delegate.events()[1].connect);
    EXPECT_EQ(delegate.events()[1].id, id);
    EXPECT_TRUE(delegate.events()[1].listed);

    // an armband the registry does not know: no post, no call
    postFromMaintainerThread("QVDeviceAdded", 99, 70002, 12, true);
    EXPECT_EQ(posts.all().size(), 2u);
    EXPECT_EQ(delegate.events().size(), 2u);
    // Closed while the delegate, a local that the session was given by address, still exists.
    session->close();
}

// Relies on the first session being called before the second. In the other order the second
// delegate would already hold the arrival, and the emptiness check would fail.
TEST_F(DeviceEvents, ASessionClosedDuringThePostIsNotCalled) {
    auto first = newSession();
    auto second = newSession();
    ASSERT_TRUE(first && second);
    RecordingDelegate closer, closed;
    // the first session's delegate closes the second session at the arrival
    closer.onEvent = [&](bool connect) {
        // Runs on the posting thread in the middle of the delivery. The removal leaves the second
        // session alone, as it is closed by then.
        if (connect) second->close();
    };
    first->setNotificationDelegate(&closer, 42);
    second->setNotificationDelegate(&closed, 42);
    CentrePosts posts;

    postFromMaintainerThread("QVDeviceAdded", 5, 70003, 13, true);
    EXPECT_EQ(posts.count(kConnect), 1u);
    // The closing delegate still records its own event, since add() goes on after the hook.
    EXPECT_EQ(closer.events().size(), 1u);
    EXPECT_TRUE(closed.events().empty());
    EXPECT_FALSE(second->registeredForNotification());

    // A later post checks that the closed session stays silent while the first one still gets its
    // calls.
    postFromMaintainerThread("QVDeviceRemoved", 5, 70003, 13, false);
    EXPECT_EQ(posts.count(kDisconnect), 1u);
    ASSERT_EQ(closer.events().size(), 2u);
    EXPECT_FALSE(closer.events()[1].connect);
    EXPECT_TRUE(closed.events().empty());
    first->close();
}
