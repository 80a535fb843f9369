// The process-local notification centre: observers register for a name (or
// every name) and an object (or any object); post delivers synchronously on
// the posting thread, in order of registration, to a snapshot of the
// observers taken when the post begins.
//
// Thread rules: every function may be called from any thread, also from an
// observer during a post. An observer removed during a post is not called
// after its removal; removeObserver returns only once no other thread is still
// running that observer (a removal from inside the observer itself returns at
// once), so whatever the observer captured may be released afterwards.
#ifndef QVPLATFORM_NOTIFICATIONCENTER_H
#define QVPLATFORM_NOTIFICATIONCENTER_H

#include <qvplatform/Export.h>
#include <qvplatform/Value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvp {

struct Notification {
    std::string name;
    const void* object = nullptr;
    Dict userInfo;
};

class QVP_API NotificationCenter {
public:
    using ObserverId = std::uint64_t;
    using Handler = std::function<void(const Notification&)>;

    // The process's one local centre.
    static NotificationCenter& local();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // name empty: every name; object null: any object. The id is never 0.
    ObserverId addObserver(std::string name, const void* object, Handler handler);
    // Unknown ids (and 0) are ignored.
    void removeObserver(ObserverId id);
    void post(const std::string& name, const void* object = nullptr, const Dict& userInfo = {});
    void post(const Notification& n) { post(n.name, n.object, n.userInfo); }

private:
    struct Entry;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    ObserverId nextId_ = 1;
};

// Removes its observer when it goes.
class QVP_API ObserverToken {
public:
    ObserverToken() = default;
    ObserverToken(NotificationCenter& center, NotificationCenter::ObserverId id) : center_(&center), id_(id) {}
    ~ObserverToken() { reset(); }
    ObserverToken(ObserverToken&& o) noexcept : center_(o.center_), id_(o.id_) { o.center_ = nullptr; }
    ObserverToken& operator=(ObserverToken&& o) noexcept {
        if (this != &o) {
            reset();
            center_ = o.center_;
            id_ = o.id_;
            o.center_ = nullptr;
        }
        return *this;
    }
    void reset() {
        if (center_) center_->removeObserver(id_);
        center_ = nullptr;
    }

private:
    NotificationCenter* center_ = nullptr;
    NotificationCenter::ObserverId id_ = 0;
};

}  // namespace qvp

#endif
