// A lock on a device node that holds against every program, whoever runs
// it: flock(2) on the node, which every program of this system that opens
// the port exclusively takes too (the packet link), and which lasts as long
// as this object holds the node open.
//
// A process that holds one still opens the port itself: heldHere() tells
// the packet link that the lock it meets on the node is this process's own.
// A node is known by its identity (the device and inode of the node), not by
// its device number: a device that leaves the bus and comes back gets a new
// node, maybe with the same number, which another program may hold.
//
// Thread rules: one object belongs to one thread at a time; heldHere() from
// any thread.
#ifndef QVPLATFORM_DEVICENODELOCK_H
#define QVPLATFORM_DEVICENODELOCK_H

#include <qvplatform/Export.h>

#include <string>

namespace qvp {

class QVP_API DeviceNodeLock {
public:
    enum class Result {
        Held,           // taken
        HeldElsewhere,  // another program holds the node (locked, or opened for exclusive use)
        NotTaken,       // the node cannot be opened here (missing, no access): nothing to hold
    };

    DeviceNodeLock() = default;
    ~DeviceNodeLock();
    DeviceNodeLock(const DeviceNodeLock&) = delete;
    DeviceNodeLock& operator=(const DeviceNodeLock&) = delete;

    // Opens the character device at path without waiting and locks it;
    // *why says why it was not taken (errno's text).
    [[nodiscard]] Result lock(const std::string& path, std::string* why = nullptr);
    // The device is at path now (it may have come back on a new node): the
    // node held already when it is the one at path, else the one at path in
    // its place. HeldElsewhere gives the old node up (the device is not
    // there); NotTaken keeps it.
    [[nodiscard]] Result lockAgain(const std::string& path, std::string* why = nullptr);
    // Gives the node up; nothing when not held.
    void unlock();
    bool isHeld() const { return fd_ >= 0; }

    // This process holds a DeviceNodeLock on the node that fd is open on.
    static bool heldHere(int fd);

    struct Node {
        unsigned long device = 0;  // st_dev of the node
        unsigned long inode = 0;
        bool operator==(const Node&) const = default;
    };

private:
    Result take(const std::string& path, std::string* why);

    int fd_ = -1;
    Node node_;
};

}  // namespace qvp

#endif
