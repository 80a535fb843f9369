/*
 * Holds the state of one armband or communicator, and decides who may use it. A process-wide table
 * maps class names to factories that build the device objects. Each object keeps its details in
 * dictionaries guarded by one mutex, which is not recursive, so a method holding it must not call
 * another that takes it. An opening goes through takeOwnership, which takes a lock file and, for
 * some devices, a lock on the device node; releaseOwnership or close gives both back. Progress
 * reports are copied out of the guarded state first and delivered with the mutex free.
 */
#include "QVDevice.h"

#include "DeviceList.h"
#include "SdkError.h"
#include "SdkLog.h"

#include <ArmbandModels.h>
#include <qv_settings.h>

#include <qvplatform/Log.h>

#include <map>

namespace {

// Guards classes(). The mutex is allocated once and never deleted, so it stays usable by code that
// runs during static destruction at exit.
std::mutex& classMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// The default classes, one per row of the model table: an armband model's
// makes a plain device of its class name, the communicator's a QVWirelessCOM.
std::map<std::string, QVDevice::Factory>& classes() {
    static auto* m = [] {
        auto* c = new std::map<std::string, QVDevice::Factory>;
        for (const qvdll::ArmbandModel& row : qvdll::kArmbandModels) {
            std::string name = row.className;
            if (row.deviceType == qvdll::kDeviceTypeCommunicator)
                (*c)[name] = [] { return std::static_pointer_cast<QVDevice>(std::make_shared<QVWirelessCOM>()); };
            else
                (*c)[name] = [name] {
                    auto d = std::make_shared<QVDevice>();
                    d->setClassName(name);
                    return d;
                };
        }
        return c;
    }();
    return *m;
}

std::mutex& lockDirMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// Callers hold lockDirMutex(). The starting value is worked out once, on first use: the built-in
// directory if one is configured, otherwise a per-user one.
std::string& lockDir() {
    static auto* s =
        new std::string(std::string(QV_LOCK_DIR).empty() ? qvp::DistributedLock::userLockDirectory("quovera")
                                                         : std::string(QV_LOCK_DIR));
    return *s;
}

}  // namespace

// The variable holds its own address, which gives a non-null owner token that no other object can
// share. Only its identity matters; nothing reads through it.
const void* const QVDevice::kMainThreadOwner = &QVDevice::kMainThreadOwner;

QVProgressDelegate::~QVProgressDelegate() = default;

void QVDevice::registerDeviceClass(const std::string& name, Factory factory) {
    std::lock_guard<std::mutex> l(classMutex());
    classes()[name] = std::move(factory);
}

// Returns nullptr for an unknown name or an empty factory. The factory is copied and run after the
// lock is dropped, so a factory may itself register or look up classes without deadlocking.
std::shared_ptr<QVDevice> QVDevice::makeDeviceOfClass(const std::string& name) {
    Factory f;
    {
        std::lock_guard<std::mutex> l(classMutex());
        auto it = classes().find(name);
        if (it == classes().end()) return nullptr;
        f = it->second;
    }
    return f ? f() : nullptr;
}

bool QVDevice::isDeviceClass(const std::string& name) {
    std::lock_guard<std::mutex> l(classMutex());
    return classes().count(name) != 0;
}

QVDevice::QVDevice() = default;
QVDevice::~QVDevice() = default;

void QVDevice::setDeviceInfo(const qvp::Dict& info) {
    std::lock_guard<std::mutex> l(mutex_);
    publicInfo_ = info;
}

qvp::Dict QVDevice::deviceInfo() const {
    std::lock_guard<std::mutex> l(mutex_);
    return publicInfo_;
}

// Formats a copy, so the mutex is not held while the string is built. A single entry k holding the
// number 12 gives "{ k = 12; }", and an empty dictionary gives "{ }". Fractions are lost through
// asInt64, and values that are neither strings nor numbers show as "...".
std::string QVDevice::description() const {
    qvp::Dict info = deviceInfo();
    std::string s = "{";
    for (const auto& [k, v] : info) {
        s += " " + k + " = ";
        s += v.isString() ? v.asString() : v.isNumber() ? std::to_string(v.asInt64()) : std::string("...");
        s += ";";
    }
    return s + " }";
}

// A null value removes the key, so a later valueForKey falls back to the computed properties.
void QVDevice::setValue(const qvp::Value& value, const std::string& key) {
    std::lock_guard<std::mutex> l(mutex_);
    if (value.isNull())
        publicInfo_.remove(key);
    else
        publicInfo_.set(key, value);
}

// A stored entry wins over a computed property of the same name. The lock is confined to the inner
// block because serialNumber(), productCode() and isClosed() each take the mutex themselves.
qvp::Value QVDevice::valueForKey(const std::string& key) const {
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (publicInfo_.contains(key)) return publicInfo_.get(key);
    }
    if (key == "communicationType") return qvp::Value(static_cast<int32_t>(communicationType()));
    if (key == "productCode") return qvp::Value(static_cast<int32_t>(productCode()));
    if (key == "serialNumber") return qvp::Value(serialNumber());
    if (key == "isClosed") return qvp::Value(isClosed());
    return qvp::Value();
}

std::string QVDevice::serialNumber() const {
    std::lock_guard<std::mutex> l(mutex_);
    return publicInfo_.get(kQVSerialNumberKey).asString();
}

uint32_t QVDevice::locationID() const {
    std::lock_guard<std::mutex> l(mutex_);
    return publicInfo_.get(kQVLocationID).asUInt32();
}

uint32_t QVDevice::deviceID() const {
    std::lock_guard<std::mutex> l(mutex_);
    return publicInfo_.get(kQVDeviceId).asUInt32();
}

int32_t QVDevice::comPort() const {
    std::lock_guard<std::mutex> l(mutex_);
    return publicInfo_.get(kQVComPort).asInt32();
}

// Kept in the private dictionary, so it does not appear in deviceInfo() and survives a
// setDeviceInfo call, which replaces only the public one.
int QVDevice::productCode() const {
    std::lock_guard<std::mutex> l(mutex_);
    return privateInfo_.get(kQVProductCode).asInt32();
}

void QVDevice::setProductCode(int code) {
    std::lock_guard<std::mutex> l(mutex_);
    privateInfo_.set(kQVProductCode, qvp::Value(static_cast<uint32_t>(code)));
}

qvp::Error QVDevice::errorWithCode(int code, const std::string& description) {
    qvp::Dict info;
    info.set(qvp::kLocalizedDescriptionKey, description);
    return qvp::Error(qvp::kGeneralErrorDomain, code, std::move(info));
}

namespace {

template <typename T>
void setCache(std::mutex& m, std::optional<T>& slot, qvp::Dict& info, const char* key, const std::optional<T>& c) {
    std::lock_guard<std::mutex> l(m);
    slot = c;
    if (c)
        info.set(key, qvp::Value(*c));
    else
        info.remove(key);
}

}  // namespace

std::optional<qvp::Dict> QVDevice::armbandCache() const {
    std::lock_guard<std::mutex> l(mutex_);
    return armbandCache_;
}
std::optional<qvp::Dict> QVDevice::subjectCache() const {
    std::lock_guard<std::mutex> l(mutex_);
    return subjectCache_;
}
std::optional<qvp::Dict> QVDevice::displayCache() const {
    std::lock_guard<std::mutex> l(mutex_);
    return displayCache_;
}
std::optional<qvp::Array> QVDevice::reminderCache() const {
    std::lock_guard<std::mutex> l(mutex_);
    return reminderCache_;
}
void QVDevice::setArmbandCache(const std::optional<qvp::Dict>& c) {
    setCache(mutex_, armbandCache_, publicInfo_, kQVArmbandConfigKey, c);
}
void QVDevice::setSubjectCache(const std::optional<qvp::Dict>& c) {
    setCache(mutex_, subjectCache_, publicInfo_, kQVSubjectConfigKey, c);
}
void QVDevice::setDisplayCache(const std::optional<qvp::Dict>& c) {
    setCache(mutex_, displayCache_, publicInfo_, kQVDisplayConfigKey, c);
}
void QVDevice::setReminderCache(const std::optional<qvp::Array>& c) {
    setCache(mutex_, reminderCache_, publicInfo_, kQVReminderKey, c);
}

// The callback and its ID change together under the lock, so deliverProgress cannot pair a new
// callback with an old ID.
void QVDevice::setCallback(QVProgressCallback callback, uint64_t callbackID) {
    std::lock_guard<std::mutex> l(mutex_);
    progressCallback_ = callback;
    progressCallbackID_ = callbackID;
}

void QVDevice::setProgressDelegate(QVProgressDelegate* delegate, uint64_t callbackID) {
    std::lock_guard<std::mutex> l(mutex_);
    progressDelegate_ = delegate;
    progressDelegateID_ = callbackID;
}

// A relay, when set, takes the report instead of the callback and delegate; without one they are
// called directly on this thread. The relay is called on a copy with the mutex free, so it may
// call back into the device.
void QVDevice::propagateProgressPercent(float percent, const char*, QVDevice*) {
    ProgressRelay relay;
    {
        std::lock_guard<std::mutex> l(mutex_);
        relay = progressRelay_;
    }
    if (relay) {
        relay(percent);
        return;
    }
    deliverProgress(percent);
}

void QVDevice::setProgressRelay(ProgressRelay relay) {
    std::lock_guard<std::mutex> l(mutex_);
    progressRelay_ = std::move(relay);
}

bool QVDevice::hasProgressRelay() const {
    std::lock_guard<std::mutex> l(mutex_);
    return static_cast<bool>(progressRelay_);
}

// Both receivers get the report if both are set. The callback takes a whole number cut towards
// zero, so 99.9 arrives as 99, while the delegate gets the float. The delegate is a raw pointer
// used after the lock is dropped, so it must stay alive until any delivery under way has finished.
void QVDevice::deliverProgress(float percent) {
    QVProgressCallback cb;
    uint64_t cbID, delegateID;
    QVProgressDelegate* delegate;
    {
        std::lock_guard<std::mutex> l(mutex_);
        cb = progressCallback_;
        cbID = progressCallbackID_;
        delegate = progressDelegate_;
        delegateID = progressDelegateID_;
    }
    if (cb) cb(cbID, static_cast<int>(percent));
    if (delegate && delegate->respondsToProgressPercent()) delegate->progressPercent(percent, delegateID);
}

// Linking the same session twice succeeds, but a different one is refused until releaseSession has
// been called. Passing null while linked is refused too, so it cannot serve to unlink.
bool QVDevice::linkWithSession(const std::shared_ptr<QVSessionLink>& session) {
    std::lock_guard<std::mutex> l(mutex_);
    if (session_ && session_ != session) return false;
    session_ = session;
    return true;
}

void QVDevice::releaseSession() {
    std::lock_guard<std::mutex> l(mutex_);
    session_.reset();
}

std::shared_ptr<QVSessionLink> QVDevice::session() const {
    std::lock_guard<std::mutex> l(mutex_);
    return session_;
}

// Accepts 1 to 4294967294, so "0" and "4294967295" fail. Leading zeros pass within the
// 11-character limit. That limit and the digit check come before std::stoull, so it cannot throw:
// eleven nines still fit in 64 bits.
bool QVDevice::isValidSerialNumber(const std::string& serial) {
    if (serial.empty() || serial.size() > 11) return false;
    for (char c : serial)
        if (c < '0' || c > '9') return false;
    unsigned long long v = std::stoull(serial);
    return v >= 1 && v <= 0xFFFFFFFEull;
}

void QVDevice::setLockDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> l(lockDirMutex());
    // takeOwnership joins directory and file name without a separator, so "/a/b" is stored as
    // "/a/b/". An empty string is kept empty.
    lockDir() = dir.empty() || dir.back() == '/' ? dir : dir + "/";
}

std::string QVDevice::lockDirectory() {
    std::lock_guard<std::mutex> l(lockDirMutex());
    return lockDir();
}

// Takes the lock file first and the node lock second, and records the owner only when neither is
// held elsewhere. It runs with the mutex held throughout, so communicationType() must not lock it.
bool QVDevice::takeOwnership(const void* owner) {
    const char* method = "-[QVDevice takeOwnership:]";
    std::lock_guard<std::mutex> l(mutex_);
    // Cleared before anything can fail, so that a reason left by an earlier attempt is not
    // reported for this one.
    ownershipRefusal_.clear();
    ownershipRefusedHeld_ = false;
    // Ownership does not nest: a second call is refused even for the current owner.
    if (owner_) return false;
    std::string name;
    const std::string& serial = publicInfo_.get(kQVSerialNumberKey).asString();
    if (publicInfo_.contains(kQVSerialNumberKey)) {
        // the serial becomes a file name: only plain decimal serials
        if (!isValidSerialNumber(serial)) {
            qvsdk::logError("%s --- refusing serial number [%s] as a lock name", method, qvp::loggable(serial).c_str());
            return false;
        }
        name = serial;
    } else {
        // Without a serial number the location names the lock, so location 5 gives "locID5".
        name = "locID" + std::to_string(publicInfo_.get(kQVLocationID).asUInt32());
    }
    std::string dir = lockDirectory();
    std::string why;
    if (!qvp::DistributedLock::prepareDirectory(dir, &why)) {
        qvsdk::logError("panic. Cannot create quovera directory in /tmp. Error: %s", why.c_str());
        ownershipRefusal_ = "Cannot use the lock directory: " + why;
        return false;
    }
    std::string path = dir + name;
    // The lock object is reused across openings, but its path is set afresh because the serial or
    // directory may have changed since.
    if (!owningLock_)
        owningLock_ = std::make_unique<qvp::DistributedLock>(path);
    else
        owningLock_->setPath(path);
    if (!owningLock_->tryLock(&why)) {
        // An empty reason after a failed tryLock means that someone else holds the lock; any other
        // text describes a real failure. Only the first sets the held flag.
        if (why.empty()) {
            // held by another program: said in the opening's error, not logged
            ownershipRefusal_ = path + ": " + kDeviceHeldReason;
            ownershipRefusedHeld_ = true;
        } else {
            qvsdk::logError("%s --- cannot take the armband's lock: %s", method, why.c_str());
            ownershipRefusal_ = "Cannot take the armband's lock: " + why;
        }
        return false;
    }
    // The lock file keeps out this user's programs; the node's own lock
    // keeps out every other user's too, until the device is closed. A node
    // that cannot be opened here is left to the commands, which say why.
    const qvp::Value node = publicInfo_.get(kQVBSDPath);
    if (communicationType() == 0 && node.isString() && !node.asString().empty()) {
        if (nodeLock_.lock(node.asString(), &why) == qvp::DeviceNodeLock::Result::HeldElsewhere) {
            // The lock file is already ours here, so it is given back before refusing; otherwise
            // it would stay locked with no owner to release it.
            owningLock_->unlock();
            ownershipRefusal_ = node.asString() + ": " + kDeviceHeldReason;
            ownershipRefusedHeld_ = true;
            return false;
        }
    }
    owner_ = owner;
    // The device holds a reference to itself while owned, so it stays alive even if every outside
    // reference is dropped. This is null when no shared_ptr manages the object.
    ownedSelf_ = weak_from_this().lock();
    // a stop belongs to the owner that asked for it
    commandStop_.store(false);
    return true;
}

bool QVDevice::ownershipRefusedHeld() const {
    std::lock_guard<std::mutex> l(mutex_);
    return ownershipRefusedHeld_;
}

std::string QVDevice::ownershipRefusal() const {
    std::lock_guard<std::mutex> l(mutex_);
    return ownershipRefusal_;
}

// Does nothing unless the caller passes the token that took ownership, so one owner cannot release
// another's hold.
void QVDevice::releaseOwnership(const void* owner) {
    // Declared outside the locked block because it may be the last reference. Destroying it inside
    // would destroy the mutex while it is still locked.
    std::shared_ptr<QVDevice> last;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (!owner_ || owner != owner_ || !owningLock_) return;
        owningLock_->unlock();
        nodeLock_.unlock();
        nodeTakenBy_.clear();
        owner_ = nullptr;
        commandStop_.store(false);
        last = std::move(ownedSelf_);  // given up after the mutex
    }
}

// Returns false only when another program holds the node, and notes its path for
// nodeTakenElsewhere. With no owner, no node path or a nonzero communication type there is nothing
// to hold, which counts as success, as does any other lock result.
bool QVDevice::holdNodeAgain() {
    std::lock_guard<std::mutex> l(mutex_);
    const qvp::Value node = publicInfo_.get(kQVBSDPath);
    if (!owner_ || communicationType() != 0 || !node.isString() || node.asString().empty()) return true;
    std::string why;
    if (nodeLock_.lockAgain(node.asString(), &why) == qvp::DeviceNodeLock::Result::HeldElsewhere) {
        qvsdk::logError("-[QVDevice holdNodeAgain] --- cannot hold %s: %s", qvp::loggable(node.asString()).c_str(),
                        kDeviceHeldReason);
        nodeTakenBy_ = node.asString();
        return false;
    }
    nodeTakenBy_.clear();
    return true;
}

// Gives an error only after holdNodeAgain has failed, and until it succeeds or ownership is
// released. The extra entries let a caller tell this case from other communication errors and
// learn which node is affected.
std::optional<qvp::Error> QVDevice::nodeTakenElsewhere() const {
    std::lock_guard<std::mutex> l(mutex_);
    if (nodeTakenBy_.empty()) return std::nullopt;
    qvp::Error e = sdkError(QV_ERROR_DEVICE_COMM, "Another program is using the armband.");
    e.userInfo().set(qvp::kLocalizedFailureReasonKey, nodeTakenBy_ + ": " + kDeviceHeldReason);
    e.userInfo().set(kQVArmbandHeldElsewhere, true);
    e.userInfo().set(kQVBSDPath, nodeTakenBy_);
    return e;
}

bool QVDevice::isClosed() const {
    std::lock_guard<std::mutex> l(mutex_);
    return owner_ == nullptr;
}

void QVDevice::stopCommands() {
    // Set without the mutex, so a stop need not wait for a thread that holds it. The flag stays
    // set until ownership is next taken or released. The device list is told only if one already
    // exists; none is created for this.
    commandStop_.store(true);
    if (DeviceList* list = DeviceList::existingDeviceList()) list->stopCommands(*this);
}

void QVDevice::close() {
    // Keeps the object alive to the end of this function, since releasing ownership drops the
    // device's reference to itself.
    auto keep = weak_from_this().lock();
    releaseSession();
    // Only ownership taken with the main-thread token is released; a device held under another
    // token loses its session but stays owned.
    releaseOwnership(kMainThreadOwner);
}
