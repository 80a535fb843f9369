// An emulated armband of its own plugged into a port of a test bed for the
// object's life, answering on its line: another member's armband beside the
// one under test. Header only: its user links the test bed, the model and
// the line.
#ifndef QVEMU_PLUGGEDARMBAND_H
#define QVEMU_PLUGGEDARMBAND_H

#include <qvemu/ArmbandLink.h>
#include <qvemu/ArmbandModel.h>
#include <qvemu/UsbTestbed.h>

#include <cstdint>

namespace qvemu {

class PluggedArmband {
public:
    PluggedArmband(UsbTestbed& bed, const char* port, ArmbandKind kind, std::uint32_t serial)
        : bed_(bed),
          id_(bed.plug(static_cast<std::uint16_t>(kind), port)),
          model_(kind, serial),
          link_(bed.masterFd(id_), ArmbandLink::Options{false, 921600}) {
        link_.setHandler(model_.handler());
        link_.start();
    }
    ~PluggedArmband() { unplug(); }
    PluggedArmband(const PluggedArmband&) = delete;
    PluggedArmband& operator=(const PluggedArmband&) = delete;

    void unplug() {
        if (!plugged_) return;
        plugged_ = false;
        link_.stop();
        bed_.unplug(id_);
    }
    ArmbandModel& model() { return model_; }

private:
    UsbTestbed& bed_;
    UsbTestbed::Id id_;
    ArmbandModel model_;
    ArmbandLink link_;
    bool plugged_ = true;
};

}  // namespace qvemu

#endif
