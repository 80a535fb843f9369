// libqvupgradeorvio26: the token upgrade protocol and its entry points.
#include <qvupgrade/LibSupport.h>
#include <qvupgrade/TokenUpgrade.h>

#include "BootFrames.h"
#include "Runtime.h"

#include <qv_settings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using qvupgrade::SleepMs;

constexpr int kSpeed = 921600;  // every open
constexpr unsigned kBlockSize = 64;
constexpr unsigned kBlocksPerAck = 16;

// The protocol's waits.
// between the protect frame and the reboot frame
constexpr int kFramePauseMs = 100;
// after the port behind the two frames is closed
constexpr int kBootPauseMs = 2000;
// a removal wait looks at the count once per pause: kBootRemovalPauses
// pauses after the frames, kRestartRemovalPauses after "END" and "JMPAU"
constexpr int kRemovalPauseMs = 1000;
constexpr int kBootRemovalPauses = 4;
constexpr int kRestartRemovalPauses = 20;
// the armband's return as a port
constexpr int kReopenTries = 12;
constexpr int kReopenPauseMs = 750;
// the "OK" of "START", of each block group and of the filler
constexpr int kAckTries = 5;
constexpr int kAckPauseMs = 20;
// the "OK" of "END" comes once the image is programmed: about 16 s
constexpr int kEndAckTries = 800;

// The recovery of a transfer left open (Resynchronise), correct for every
// "OK" that comes up to kResyncAckWaitMs after the byte that ended its
// group. The end is certain only where one byte, written into a line quiet
// for that long, brings an "OK". Finding it takes a search of kResyncProbes
// probes, each waiting for its "OK" twice the latest reply seen plus
// kAckTries x kAckPauseMs, four times as long in each later search, never
// longer than kResyncProbeMaxMs; after kResyncSearches searches it gives up.
constexpr int kResyncAckWaitMs = kEndAckTries * kAckPauseMs;
constexpr int kResyncProbes = 10;  // a group's 1024 bytes, halved each time
constexpr int kResyncProbeMaxMs = 4000;
constexpr int kResyncSearches = 3;
// the worst case: the wait for the first "OK", then per search its probes,
// the quiet line and the wait for the boundary's "OK"
constexpr int kResyncLongestMs =
    kResyncAckWaitMs + kResyncSearches * (kResyncProbes * kResyncProbeMaxMs + 2 * kResyncAckWaitMs);
static_assert(kResyncAckWaitMs == 16000 && kResyncLongestMs == 232000);

constexpr qvupgrade::BootFrame kProtectFrame = qvupgrade::MakeBootFrame(
    0xFFFFFFFFu, qvupgrade::kRecordMemoryWrite, 2, QV_PROTECT_GUARD_ADDRESS, 2, QV_PROTECT_GUARD_VALUE);
constexpr qvupgrade::BootFrame kRebootFrame =
    qvupgrade::MakeBootFrame(0xFFFFFFFFu, qvupgrade::kRecordReboot, 0, 0, 0, 0);
static_assert(kRebootFrame[64] == 0xCD);

// Switches reconnection mode off on every return path once it was switched on.
class ReconnectionMode {
public:
    ReconnectionMode() { setWaitForReconnection(true); }
    ~ReconnectionMode() { setWaitForReconnection(false); }
    ReconnectionMode(const ReconnectionMode&) = delete;
    ReconnectionMode& operator=(const ReconnectionMode&) = delete;
};

// Tries the port up to kReopenTries times, kReopenPauseMs apart: true once it
// opened (and was closed again).
bool Reopen(const char* port) {
    for (int i = 0; i < kReopenTries; ++i) {
        int fd = initComm(kSpeed, port);
        if (fd != -1) {
            CloseSerialPort(fd);
            return true;
        }
        SleepMs(kReopenPauseMs);
    }
    return false;
}

// Waits for the armband to leave the bus after a restart: true when a
// removal was counted within kRestartRemovalPauses pauses.
bool WaitForRemoval() {
    for (int pause = 0; pause < kRestartRemovalPauses; ++pause) {
        if (waitForReconnectionDevicesCount() > 0) {
            return true;
        }
        SleepMs(kRemovalPauseMs);
    }
    return false;
}

bool EqualsNoCase(unsigned char a, char b) { return std::toupper(a) == std::toupper(static_cast<unsigned char>(b)); }

// Up to tries reads of two bytes, pauseMs apart: true on "OK" (any case).
// The bytes of one wait are collected: an "OK" split across two reads is
// still an acknowledgement.
bool AckWithin(int fd, int tries, int pauseMs) {
    unsigned char previous = 0;
    for (int t = 0; t < tries; ++t) {
        unsigned char bytes[2];
        int n = ReadBuffer(fd, bytes, sizeof bytes);
        for (int i = 0; i < n; ++i) {
            if (EqualsNoCase(previous, 'O') && EqualsNoCase(bytes[i], 'K')) {
                return true;
            }
            previous = bytes[i];
        }
        SleepMs(pauseMs);
    }
    return false;
}

void DiscardInput(int fd) {
    unsigned char junk[256];
    for (int i = 0; i < 16 && ReadBuffer(fd, junk, sizeof junk) > 0; ++i) {
    }
}

int BootModeEntry(const char* port, bool* stayed);
int FinishTransfer(int fd, const char* port, QvUpgradeProgress progress);
int Resynchronise(const char* port);

}  // namespace

extern "C" {

const unsigned char setprotectCommandData[] = {QV_BOOT_FRAME_BYTES(kProtectFrame)};
const unsigned int setprotectCommandData_len = sizeof setprotectCommandData;
const unsigned char rebootCommandData[] = {QV_BOOT_FRAME_BYTES(kRebootFrame)};
const unsigned int rebootCommandData_len = sizeof rebootCommandData;

void MyTermFunc(void) {}

int NextMultiple(int n, int m) {
    if (m <= 0) {
        return n;
    }
    int r = n % m;
    if (r == 0) {
        return n;
    }
    return r > 0 ? n + (m - r) : n - r;
}

void callCallbacks(QvUpgradeProgress progress, int value) {
    if (progress != nullptr) {
        progress(value);
    }
}

const char* NormalizePort(const char* name, char* buffer, unsigned long size) {
    if (name == nullptr || name[0] == '\\') {
        return name;
    }
    static const char kPrefix[] = "\\\\.\\";
    std::size_t n = std::strlen(name);
    if (buffer == nullptr || n + sizeof kPrefix > size) {
        AddLogMsg("NormalizePortName: insufficient buffer for %s\n", name);
        return nullptr;
    }
    std::memcpy(buffer, kPrefix, sizeof kPrefix - 1);
    std::memcpy(buffer + sizeof kPrefix - 1, name, n + 1);
    return buffer;
}

int initComm(int speed, const char* port) {
    AddLogMsg("initComm(%d, %s)\n", speed, port != nullptr ? port : "(null)");
    if (port == nullptr) {
        return -1;
    }
    int fd = OpenSerialComPort(GetPortNumberFromComPortStr(port), 0, 1);
    AddLogMsg("initComm: OpenSerialComPort returned %d\n", fd);
    if (fd == -1) {
        return -1;
    }
    if (setBaud(fd, speed) == -1) {
        AddLogMsg("setBaud failed, ignoring error\n");
    }
    AddLogMsg("initComm: returning %d\n", fd);
    return fd;
}

bool SendStr(int fd, const char* token) {
    if (token == nullptr) {
        return false;
    }
    int n = static_cast<int>(std::strlen(token));
    return WriteBuffer(fd, token, n) == n;
}

bool WaitForAck(int fd, int tries, int pauseMs) {
    if (AckWithin(fd, tries, pauseMs)) {
        return true;
    }
    AddLogMsg("timeout waiting for ack.\n");
    return false;
}

int switchToBootMode(const char* port) { return BootModeEntry(port, nullptr); }

}  // extern "C"

namespace {

// Boot-mode entry; *stayed tells whether the armband stayed on the bus (it
// was taken as already in its bootloader).
int BootModeEntry(const char* port, bool* stayed) {
    if (stayed != nullptr) {
        *stayed = false;
    }
    AddLogMsg("%s <--\r", "switchToBootMode");
    int fd = initComm(kSpeed, port);
    if (fd == -1) {
        std::printf("%s --- Fail: could not open %s\r", "switchToBootMode", port != nullptr ? port : "(null)");
        std::fflush(stdout);
        return -1;
    }
    ReconnectionMode reconnection;
    const std::size_t total = NextMultiple(setprotectCommandData_len + rebootCommandData_len, 5);
    const std::size_t split = NextMultiple(setprotectCommandData_len, 5);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[total]);
    if (buffer == nullptr) {
        AddLogMsg("switchToBootMode: could not allocate %zu bytes\n", total);
        CloseSerialPort(fd);
        return -18;
    }
    std::memset(buffer.get(), 0, total);
    std::memcpy(buffer.get(), setprotectCommandData, setprotectCommandData_len);
    std::memcpy(buffer.get() + setprotectCommandData_len, rebootCommandData, rebootCommandData_len);
    (void)WriteBuffer(fd, buffer.get(), static_cast<int>(split));
    SleepMs(kFramePauseMs);
    (void)WriteBuffer(fd, buffer.get() + split, static_cast<int>(total - split));
    DrainAndCloseSerialPort(fd);
    buffer.reset();
    SleepMs(kBootPauseMs);

    for (int pause = 0;;) {
        if (waitForReconnectionDevicesCount() > 0) {
            break;
        }
        if (pause == kBootRemovalPauses) {
            // the armband may already have been in its bootloader
            AddLogMsg("waitForReconnectionDevicesCount timed out, assuming already in bootloader mode\n");
            if (stayed != nullptr) {
                *stayed = true;
            }
            break;
        }
        SleepMs(kRemovalPauseMs);
        ++pause;
        AddLogMsg("waitForReconnectionDevicesCount:timeout %d.\n", kBootRemovalPauses - pause);
    }

    if (Reopen(port)) {
        return 0;
    }
    std::printf("%s --> Fail: -2\r", "switchToBootMode");
    std::fflush(stdout);
    return -2;
}

// After "END" was written: its acknowledgement, the restart and the
// armband's return as a port.
int FinishTransfer(int fd, const char* port, QvUpgradeProgress progress) {
    ReconnectionMode reconnection;
    if (!WaitForAck(fd, kEndAckTries, kAckPauseMs)) {
        CloseSerialPort(fd);
        AddLogMsg("sendImage: timeout waiting for end token ack.\n");
        return -16;
    }
    CloseSerialPort(fd);
    callCallbacks(progress, 100);
    if (!WaitForRemoval()) {
        return -17;
    }
    if (Reopen(port)) {
        return 0;
    }
    AddLogMsg("sendImage: timeout waiting for armband restart.\n");
    return -17;
}

// Counts the "OK"s (any case) that come until deadline on the process's
// clock, reading every kAckPauseMs; with first, it ends at the first one.
// An "OK" split across reads counts once.
class AckCounter {
public:
    explicit AckCounter(int fd) : fd_(fd) {}
    int until(qvp::Nanos deadline, bool first) {
        int count = 0;
        for (;;) {
            unsigned char bytes[16];
            int n = ReadBuffer(fd_, bytes, sizeof bytes);
            for (int i = 0; i < n; ++i) {
                if (EqualsNoCase(previous_, 'O') && EqualsNoCase(bytes[i], 'K')) {
                    ++count;
                    previous_ = 0;
                } else {
                    previous_ = bytes[i];
                }
            }
            if (count > 0 && first) {
                return count;
            }
            if (n > 0) {
                continue;
            }
            const qvp::Nanos now = qvp::monotonicNow();
            if (now >= deadline) {
                return count;
            }
            SleepMs(std::min<long>(kAckPauseMs, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
        }
    }

private:
    int fd_;
    unsigned char previous_ = 0;
};

constexpr unsigned kGroupBytes = kBlockSize * kBlocksPerAck;
static_assert((1u << kResyncProbes) == kGroupBytes);

int MillisSince(qvp::Nanos start) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(qvp::monotonicNow() - start).count());
}

// n bytes of filler, a block at a time: false when one was not written whole.
bool SendFiller(int fd, unsigned n) {
    static const std::vector<unsigned char> filler(kBlockSize, 0xFF);
    while (n > 0) {
        const int part = static_cast<int>(std::min(n, kBlockSize));
        if (WriteBuffer(fd, filler.data(), part) != part) {
            return false;
        }
        n -= static_cast<unsigned>(part);
    }
    return true;
}

// A bootloader left in its data state by a broken transfer takes every byte
// as image data, tokens included, and answers "OK" at the end of each group
// of 16 blocks, maybe late. "END" goes out only where one byte, written into
// a line quiet for kResyncAckWaitMs, brought an "OK": every "OK" of earlier
// bytes had come by then, so that one ended a group. The armband then
// restarts and the upgrade begins again from its firmware.
// 0: no data state (nothing was pending), 1: it was ended and the armband is
// back as a port, negative: the transfer's codes, -19 when the end of the
// group was not found.
int Resynchronise(const char* port) {
    int fd = initComm(kSpeed, port);
    if (fd == -1) {
        AddLogMsg("sendFirmware: could not open port.\n");
        return -10;
    }
    auto fail = [fd](int rc) {
        CloseSerialPort(fd);
        return rc;
    };
    DiscardInput(fd);
    AckCounter acks(fd);
    // two groups of filler end two groups of a bootloader that is receiving,
    // whatever was pending: one "OK" is enough to tell, the second may be lost
    qvp::Nanos sent = qvp::monotonicNow();
    if (!SendFiller(fd, 2 * kGroupBytes)) {
        return fail(-13);
    }
    const qvp::Nanos deadline = sent + std::chrono::milliseconds(kResyncAckWaitMs);
    const int answered = acks.until(deadline, true);
    if (answered == 0) {
        return fail(0);
    }
    AddLogMsg("sendFirmware: bootloader was receiving, ending the broken transfer.\n");
    int latest = MillisSince(sent);
    if (answered == 1 && acks.until(deadline, true) > 0) {
        latest = MillisSince(sent);
    }
    int window = 0;
    for (int search = 0; search < kResyncSearches; ++search) {
        window = std::min(kResyncProbeMaxMs, std::max(4 * window, 2 * latest + kAckTries * kAckPauseMs));
        // the bytes of the open group lie in [low, high]; a probe that brings
        // the group to its end when they are at least middle halves that
        unsigned low = 0;
        unsigned high = kGroupBytes - 1;
        while (low < high) {
            const unsigned middle = (low + high + 1) / 2;
            sent = qvp::monotonicNow();
            if (!SendFiller(fd, kGroupBytes - middle)) {
                return fail(-13);
            }
            if (acks.until(sent + std::chrono::milliseconds(window), true) > 0) {
                latest = std::max(latest, MillisSince(sent));
                high -= middle;
                low = 0;
            } else {
                low += kGroupBytes - middle;
                high = kGroupBytes - 1;
            }
        }
        // one byte short of the group's end, then quiet: an "OK" now came
        // late, and the search went wrong
        if (!SendFiller(fd, kGroupBytes - 1 - low)) {
            return fail(-13);
        }
        SleepMs(kResyncAckWaitMs);
        if (acks.until(qvp::monotonicNow(), false) > 0) {
            continue;
        }
        sent = qvp::monotonicNow();
        if (!SendFiller(fd, 1)) {
            return fail(-13);
        }
        if (acks.until(sent + std::chrono::milliseconds(kResyncAckWaitMs), true) == 0) {
            continue;
        }
        if (!SendStr(fd, "END")) {
            AddLogMsg("sendImage: could not send end token.\n");
            return fail(-15);
        }
        int rc = FinishTransfer(fd, port, nullptr);
        return rc == 0 ? 1 : rc;
    }
    AddLogMsg("sendFirmware: end of the broken transfer's block group not found, no end token sent.\n");
    return fail(-19);
}

}  // namespace

extern "C" {

int sendFirmware(const char* port, CFirmware* firmware, QvUpgradeProgress progress) {
    const unsigned char* image = firmware != nullptr ? firmware->GetImage() : nullptr;
    const unsigned int length = image != nullptr ? firmware->GetImageLength() : 0;
    if (!IsValidFirmwareHeader(const_cast<unsigned char*>(image), length)) {
        AddLogMsg("sendFirmware: invalid firmware image.\n");
        return -1;
    }
    const unsigned int body = length - kFirmwareHeaderSize;
    if (body % kBlockSize != 0) {
        AddLogMsg("sendFirmware: invalid image size: %d.\n", static_cast<int>(body));
        return -2;
    }
    int fd = initComm(kSpeed, port);
    if (fd == -1) {
        AddLogMsg("sendFirmware: could not open port.\n");
        return -10;
    }
    if (!SendStr(fd, "START")) {
        AddLogMsg("sendImage: could not send start token.\n");
        CloseSerialPort(fd);
        return -11;
    }
    if (!WaitForAck(fd, kAckTries, kAckPauseMs)) {
        AddLogMsg("sendImage: timeout waiting for start token ack.\n");
        CloseSerialPort(fd);
        return -12;
    }
    // this transfer's own read position
    unsigned int position = kFirmwareHeaderSize;
    const unsigned int blocks = body / kBlockSize;
    int last = -1;
    for (unsigned int k = 0; k < blocks; ++k) {
        if (WriteBuffer(fd, image + position, kBlockSize) != static_cast<int>(kBlockSize)) {
            CloseSerialPort(fd);
            return -13;
        }
        position += kBlockSize;
        if ((k + 1) % kBlocksPerAck == 0 && !WaitForAck(fd, kAckTries, kAckPauseMs)) {
            AddLogMsg("sendImage: timeout waiting for image ack.\n");
            CloseSerialPort(fd);
            return -14;
        }
        int p = static_cast<int>((70ull * k) / blocks);
        if (p != last) {
            callCallbacks(progress, p);
            last = p;
        }
    }
    callCallbacks(progress, 70);
    if (!SendStr(fd, "END")) {
        AddLogMsg("sendImage: could not send end token.\n");
        CloseSerialPort(fd);
        return -15;
    }
    return FinishTransfer(fd, port, progress);
}

int performUpgrade(const char* port, CFirmware* firmware, QvUpgradeProgress progress) {
    AddLogMsg("performUpgrade using %s\n", port != nullptr ? port : "(null)");
    // the whole image is checked before the armband leaves its firmware
    if (!qvupgrade::Passed(qvupgrade::CheckTokenImage(firmware), "performUpgrade")) {
        AddLogMsg("performUpgrade: invalid firmware image.\n");
        return -1;
    }
    int rc = 0;
    // an armband that stays on the bus may hold a broken transfer: that is
    // ended first, and the boot-mode entry made again from its firmware
    for (int round = 0;; ++round) {
        bool stayed = false;
        rc = BootModeEntry(port, &stayed);
        if (rc != 0) {
            AddLogMsg("performUpgrade: cannot communicate with armband, rc=%d.\n", rc);
            return rc;
        }
        rc = stayed && round == 0 ? Resynchronise(port) : 0;
        if (rc < 0) {
            AddLogMsg("performUpgrade: error while communicating with armband, rc=%d.\n", rc);
            return -4;
        }
        if (rc == 0) {
            break;
        }
    }
    rc = sendFirmware(port, firmware, progress);
    if (rc != 0) {
        AddLogMsg("performUpgrade: error while communicating with armband, rc=%d.\n", rc);
        return -4;
    }
    AddLogMsg("performUpgrade: upgrade completed successfully.\n");
    return 0;
}

int restartArmband(const char* port) {
    int rc = switchToBootMode(port);
    if (rc != 0) {
        AddLogMsg("restartArmband: error switching to bootloader mode, rc=%d.\n", rc);
        return rc;
    }
    int fd = initComm(kSpeed, port);
    if (fd == -1) {
        AddLogMsg("restartArmband: could not open port.\n");
        return -3;
    }
    ReconnectionMode reconnection;
    if (!SendStr(fd, "JMPAU")) {
        AddLogMsg("restartArmband: could not send token, rc=%d\n", GetLastError());
        CloseSerialPort(fd);
        return -4;
    }
    DrainAndCloseSerialPort(fd);
    if (!WaitForRemoval()) {
        return -4;
    }
    return Reopen(port) ? 0 : -5;
}

int doUpgrade(const char* key, unsigned char* image, unsigned long length, const char* port,
              QvUpgradeProgress progress) {
    if (port == nullptr) {
        return -1;
    }
    char buffer[50];
    const char* name = NormalizePort(port, buffer, sizeof buffer);
    if (name == nullptr) {
        return -1;
    }
    std::unique_ptr<CFirmware> firmware;
    if (image == nullptr || length <= static_cast<unsigned long>(LONG_MAX)) {
        firmware.reset(getFirmware(key, image, static_cast<long>(length)));
    }
    // the whole image is checked before the armband is touched
    if (firmware != nullptr && !qvupgrade::Passed(qvupgrade::CheckTokenImage(firmware.get()), "doUpgrade")) {
        firmware.reset();
    }
    if (firmware == nullptr) {
        AddLogMsg("doUpgrade: invalid or missing firmware image.\n");
        return -1;
    }
    return performUpgrade(name, firmware.get(), progress);
}

int doRestart(const char* port) {
    if (port == nullptr) {
        return -1;
    }
    char buffer[50];
    const char* name = NormalizePort(port, buffer, sizeof buffer);
    if (name == nullptr) {
        return -1;
    }
    return restartArmband(name);
}

int getDefaultVersion(const char* port, char* text, unsigned long* capacity) {
    char buffer[50];
    if (port != nullptr && NormalizePort(port, buffer, sizeof buffer) == nullptr) {
        return -1;
    }
    return GetDefaultVersion(port, text, capacity);
}

int getImageVersion(unsigned char* image, unsigned long length, char* text, unsigned long* capacity) {
    return GetImageVersion(image, length, text, capacity);
}

}  // extern "C"
