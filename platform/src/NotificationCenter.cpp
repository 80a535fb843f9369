/*
 * Delivers named notifications on the posting thread to the observers that match. post collects
 * matching entries under the center's mutex and then calls each handler with no lock held, so
 * handlers may add, remove or post. Each entry lists the threads inside its handler, and
 * removeObserver waits until no other thread is left there. A caller removing an observer must
 * therefore not hold a lock which that handler needs.
 */
#include <qvplatform/NotificationCenter.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace qvp {

struct NotificationCenter::Entry {
    ObserverId id;
    std::string name;
    const void* object;
    Handler handler;
    // guarded by lock
    std::mutex lock;
    std::condition_variable idle;
    bool removed = false;
    // A thread is listed once per nested call, as a handler may post and be entered again.
    std::vector<std::thread::id> running;  // threads inside the handler
};

NotificationCenter& NotificationCenter::local() {
    // never destroyed: observers may post or remove during process exit
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter::ObserverId NotificationCenter::addObserver(std::string name, const void* object, Handler handler) {
    auto e = std::make_shared<Entry>();
    e->name = std::move(name);
    e->object = object;
    e->handler = std::move(handler);
    std::lock_guard<std::mutex> g(mutex_);
    e->id = nextId_++;
    entries_.push_back(e);
    return e->id;
}

void NotificationCenter::removeObserver(ObserverId id) {
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& p) { return p->id == id; });
        if (it == entries_.end()) return;
        e = *it;
        entries_.erase(it);
    }
    // The center's mutex is free by now, so a long wait here does not hold up other posts.
    std::unique_lock<std::mutex> g(e->lock);
    // A post that has not entered the handler yet sees this flag and skips it; one that has is
    // listed in running.
    e->removed = true;
    const auto self = std::this_thread::get_id();
    // wait for other threads still inside the handler, never for ourselves
    e->idle.wait(g, [&] {
        return std::all_of(e->running.begin(), e->running.end(), [&](std::thread::id t) { return t == self; });
    });
}

void NotificationCenter::post(const std::string& name, const void* object, const Dict& userInfo) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // An empty name or a null object in the entry matches everything.
        for (const auto& e : entries_)
            if ((e->name.empty() || e->name == name) && (!e->object || e->object == object)) snapshot.push_back(e);
    }
    if (snapshot.empty()) return;
    const Notification n{name, object, userInfo};
    const auto self = std::this_thread::get_id();
    for (const auto& e : snapshot) {
        {
            std::lock_guard<std::mutex> g(e->lock);
            if (e->removed) continue;
            e->running.push_back(self);
        }
        // The destructor unlists the thread even when the handler throws; otherwise a later
        // removeObserver could wait forever.
        struct Leave {
            Entry& e;
            std::thread::id self;
            ~Leave() {
                std::lock_guard<std::mutex> g(e.lock);
                e.running.erase(std::find(e.running.begin(), e.running.end(), self));
                e.idle.notify_all();
            }
        } leave{*e, self};
        e->handler(n);
    }
}

}  // namespace qvp
