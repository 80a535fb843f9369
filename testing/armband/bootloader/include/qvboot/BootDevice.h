// An emulated armband on a umockdev test bed (the program runs under
// umockdev-wrapper): a USB device of the vendor with a tty child whose
// pseudo-terminal master a thread serves for a BootLogic. Leaving the bus
// removes both with their uevents; rejoining adds the USB device again at the
// same sysfs path (so its location id stays) with a tty of a new name on a
// fresh pty set to the kernel's cooked defaults, as a re-enumerated tty has.
// As a kernel does, the tty is set up before anyone hears of it: umockdev
// sends an "add" of its own for each entry it makes, so the USB device is
// made without its DEVTYPE (the device maintainer takes a tty only below a
// "usb_device"), which it gets, with the "add" uevents, once the tty is set.
//
// The serving thread blocks in poll on the master, a wake-up descriptor for
// new timers, and a watch on the tty's opens and closes (a master whose tty
// the host has closed reports nothing but a hang-up until the host opens it
// again). The device holds the tty open itself, so that the exclusive use a
// killed holder left ends with the tty's last close, as on a real one.
//
// A real armband answers on a processor of its own, but this one takes the
// host's bytes only once the kernel's pty work and the serving thread have
// run, which a loaded machine can hold up for longer than the host's short
// reply windows. The clocks of the test beds therefore end each pause of
// the host only once every armband has caught up (catchUpArmbands).
//
// Thread rules: the serving thread alone touches the test bed once the
// device is made; the accessors may be called from any thread.
#ifndef QVBOOT_BOOTDEVICE_H
#define QVBOOT_BOOTDEVICE_H

#include <qvboot/BootLogic.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace qvboot {

// The test bed of one test program (made once, kept until exit).
UMockdevTestbed* sharedTestbed();
// True when the program runs under umockdev-wrapper.
bool inMockEnvironment();

// Returns once every BootDevice of the process has done what it was due to
// do by now: it has taken every byte the host wrote to it, seen every open
// and close of its tty, and every timer that has come due has run, so that
// its answers wait in the host's input.
// At once on a serving thread; never longer than kLongestCatchUp.
void catchUpArmbands();
inline constexpr Millis kLongestCatchUp{5000};

struct BootDeviceOptions {
    unsigned vendor = 0;
    unsigned product = 0;
    int port = 1;  // USB port on bus 1: "1-<port>"
    // held up this long between making each tty and setting it up (the
    // device is not announced yet, so nobody can open the tty meanwhile)
    Millis ttySetupStall{0};
    // the host's bytes reach the logic this long after they came, as on a
    // machine too loaded to serve the armband's thread at once
    Millis intakeStall{0};
};

class BootDevice : public BootLink {
public:
    BootDevice(BootLogic& logic, const BootDeviceOptions& options);
    ~BootDevice() override;
    BootDevice(const BootDevice&) = delete;
    BootDevice& operator=(const BootDevice&) = delete;

    // BootLink, for the logic (on the serving thread).
    void write(const std::vector<std::uint8_t>& bytes, Millis delay) override;
    void leaveBus(std::optional<Millis> rejoinAfter) override;
    void schedule(Millis delay, std::function<void()> action) override;
    unsigned hostSpeed() override;

    bool attached() const { return attached_.load(); }
    // The tty's device node now ("" while off the bus).
    std::string devNode() const;
    std::string usbPath() const;
    // Times the device came back.
    int rejoins() const { return rejoins_.load(); }
    // Waits until pred holds (checked every 5 ms), at most timeout.
    bool waitFor(const std::function<bool()>& pred, Millis timeout) const;
    // Waits until this device has caught up (catchUpArmbands), at most until end.
    void catchUp(SteadyTime end);

private:
    bool addAll();
    bool addTty();
    void removeAll();
    void announce();
    void holdTty();
    void releaseTty();
    void watchTty();
    int pollTimeoutMs();
    void serve();
    void runDue(SteadyTime now);
    bool behind(SteadyTime now);
    void setServing(bool on);

    BootLogic& logic_;
    BootDeviceOptions options_;
    UMockdevTestbed* bed_;
    std::string usbPath_;
    std::string ttyPath_;
    std::string devNode_;
    int masterFd_ = -1;
    int wakeFd_ = -1;   // eventfd: a timer was added, or stop
    int watchFd_ = -1;  // inotify: the host opened the tty
    int watch_ = -1;
    int slaveFd_ = -1;  // the tty, held open as the kernel holds a real one
    std::atomic<bool> attached_{false};
    std::atomic<int> rejoins_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;  // usbPath_, devNode_, timers_
    std::multimap<SteadyTime, std::function<void()>> timers_;
    // serving_: the serving thread is in a round (it takes input, runs
    // timers, may change the master); catchUp looks at the master only
    // between rounds
    std::mutex servingMutex_;
    std::condition_variable served_;
    bool serving_ = false;
    std::thread thread_;
};

}  // namespace qvboot

#endif
