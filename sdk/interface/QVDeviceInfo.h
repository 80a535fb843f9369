// Value object around one device-information record.
#ifndef QV_DEVICEINFO_H
#define QV_DEVICEINFO_H

#include "QVRecords.h"

#include <cstdint>

// Holds one record by value, zeroed until setDeviceInfo copies another over it.
class QVDeviceInfo {
public:
    // a zeroed record
    QVDeviceInfo() : m_info{} {}
    void setDeviceInfo(const tagQVDEVICEINFO* info) {
        // A null info keeps the earlier record.
        if (info) m_info = *info;
    }
    uint32_t deviceID() const { return m_info.deviceID; }
    uint32_t type() const { return m_info.type; }
    uint32_t family() const { return m_info.family; }
    // The reference shows later setDeviceInfo changes and dies with this object.
    const tagQVDEVICEINFO& record() const { return m_info; }

private:
    tagQVDEVICEINFO m_info;
};

#endif
