/*
 * Calls the observers of a key synchronously on the notifying thread, in the order they were
 * added. The mutex is free during each call, so an observer may itself add, remove or notify.
 * notify works from a snapshot, and the removed flag and running count tell it and removeObserver
 * what the other is doing with an entry.
 */
#include <qvplatform/KeyValueObserving.h>

#include <thread>

namespace qvp {

struct KeyValueObservable::Entry {
    ObserverId id;
    std::string key;
    Observer observer;
    bool removed = false;
    int running = 0;         // guarded by the owner's mutex
    std::thread::id runner;  // the last thread that began running it
};

KeyValueObservable::KeyValueObservable() = default;
KeyValueObservable::~KeyValueObservable() = default;

KeyValueObservable::ObserverId KeyValueObservable::addObserver(std::string key, Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto e = std::make_shared<Entry>();
    e->id = nextId_++;
    e->key = std::move(key);
    e->observer = std::move(observer);
    entries_.push_back(e);
    return e->id;
}

void KeyValueObservable::removeObserver(ObserverId id) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->id != id) continue;
        auto e = *it;
        e->removed = true;
        entries_.erase(it);
        // wait for other threads still inside it; never for ourselves
        if (e->runner != std::this_thread::get_id()) idle_.wait(lock, [&] { return e->running == 0; });
        return;
    }
}

void KeyValueObservable::notify(const std::string& key, bool prior) {
    // Shared ownership keeps an entry alive after removal has taken it off the list. An observer
    // added during this round is first called in the next one.
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& e : entries_)
            if (e->key == key) snapshot.push_back(e);
    }
    for (auto& e : snapshot) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An earlier observer of this round may have removed this one.
            if (e->removed) continue;
            ++e->running;
            e->runner = std::this_thread::get_id();
        }
        e->observer(key, prior);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --e->running;
        }
        idle_.notify_all();
    }
}

}  // namespace qvp
