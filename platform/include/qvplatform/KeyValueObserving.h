// Key-value observation of an object's properties: observers register for a
// key and are told before and after each change of it, synchronously on the
// changing thread, in order of registration (a snapshot taken when the
// notice begins).
//
// Thread rules: every function may be called from any thread, also from an
// observer during a notice. removeObserver returns once no other thread is
// still running that observer (a removal from inside the observer returns at
// once).
#ifndef QVPLATFORM_KEYVALUEOBSERVING_H
#define QVPLATFORM_KEYVALUEOBSERVING_H

#include <qvplatform/Export.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvp {

class QVP_API KeyValueObservable {
public:
    using ObserverId = std::uint64_t;
    // prior: true before the change, false after it
    using Observer = std::function<void(const std::string& key, bool prior)>;

    KeyValueObservable();
    virtual ~KeyValueObservable();
    KeyValueObservable(const KeyValueObservable&) = delete;
    KeyValueObservable& operator=(const KeyValueObservable&) = delete;

    // never 0
    ObserverId addObserver(std::string key, Observer observer);
    void removeObserver(ObserverId id);

    void willChangeValueForKey(const std::string& key) { notify(key, true); }
    void didChangeValueForKey(const std::string& key) { notify(key, false); }

private:
    struct Entry;
    void notify(const std::string& key, bool prior);
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<Entry>> entries_;
    ObserverId nextId_ = 1;
};

}  // namespace qvp

#endif
