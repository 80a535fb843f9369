// The armband side that a BootDevice serves: fed with the host's bytes.
#ifndef QVBOOT_BOOTLOGIC_H
#define QVBOOT_BOOTLOGIC_H

#include <qvboot/BootLink.h>

namespace qvboot {

class BootLogic {
public:
    virtual ~BootLogic() = default;
    virtual void onBytes(BootLink& link, const std::uint8_t* data, std::size_t n, SteadyTime now) = 0;
    // Called at least every 10 ms.
    virtual void onIdle(BootLink& /*link*/, SteadyTime /*now*/) {}
    // The device is back on the bus with a new tty.
    virtual void onRejoin(BootLink& /*link*/) {}
};

}  // namespace qvboot

#endif
