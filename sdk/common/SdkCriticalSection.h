// The lock type the sdk folders hold with CCriticalSection (60-second wait,
// then "QVDeadlock").
#ifndef QVSDK_SDKCRITICALSECTION_H
#define QVSDK_SDKCRITICALSECTION_H

#include "CriticalSection.h"

#include <qvplatform/TimedLock.h>

#include <memory>

namespace qvsdk {

using SdkLock = std::shared_ptr<qvp::TimedLock>;
inline SdkLock makeSdkLock() { return std::make_shared<qvp::TimedLock>(); }

}  // namespace qvsdk

#endif
