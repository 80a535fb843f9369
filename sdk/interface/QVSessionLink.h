// What the registry and its devices read of the session they list and open
// devices for: the server session (QVSession) is one. The firmware transfer
// hands its key to the upgrade library; the registry's description shows its
// own. Both may be called from any thread.
#ifndef QVSDK_QVSESSIONLINK_H
#define QVSDK_QVSESSIONLINK_H

#include <string>

class QVSessionLink {
public:
    virtual ~QVSessionLink() = default;
    // the key text the session was made with; never logged or shown
    virtual std::string key() const = 0;
    virtual std::string description() const = 0;
};

#endif
