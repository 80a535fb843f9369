// libqvupgradeorvio24 and libqvupgradeorvio25: the S-record upgrade protocol
// and its entry points. libqvupgradeorvio25 is built with QVUPGRADE_MODE_WORD.
#include <qvupgrade/LibSupport.h>
#include <qvupgrade/SrecUpgrade.h>

#include "BootFrames.h"
#include "Runtime.h"

#include <qv_settings.h>
#include <qvplatform/Log.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

using qvupgrade::SleepMs;

constexpr int kBootSpeed = 921600;  // boot-mode entry
constexpr int kLineSpeed = 57600;   // the lines and the restart
constexpr int kLineSize = 128;

// The protocol's waits.
// RTS raised, before the first read and the boot frame; RTS cleared, around
// the close
constexpr int kRtsPauseMs = 100;
// after the boot frame, before RTS is cleared
constexpr int kBootPauseMs = 2000;
// one reply byte per line
constexpr int kReplyWaitMs = 100;
constexpr int kMaxRetries = 5;  // a line is sent at most 6 times
// A reply byte carries no line number, so each is counted for the line in
// flight, and a line goes out only when no earlier send may still answer it:
// - one that did not come within kReplyWaitMs may still come: before the
//   next line, the replies still owed to this one's sends are awaited until
//   this long passes without a byte (the protocol's longest reply, the
//   restart's);
constexpr int kLateReplyWaitMs = 2000;
// - then, with every send answered or given up, the line stays quiet this
//   long: a byte now answers no send (a reply repeated), and had it come
//   after the next line went out it would have been taken for that line's.
//   It fails the transfer.
constexpr int kQuietAfterLineMs = 200;
// the reply to the end line of a restart
constexpr int kRestartReplyWaitMs = 2000;

#ifdef QVUPGRADE_MODE_WORD
constexpr bool kModeWord = true;
#else
constexpr bool kModeWord = false;
#endif

constexpr qvupgrade::BootFrame kBootModeFrame =
    qvupgrade::MakeBootFrame(0xFFFFFFFEu, qvupgrade::kRecordBootMode, 0, 0, 0, 0);
static_assert(kBootModeFrame[64] == 0xCD);
#ifdef QVUPGRADE_MODE_WORD
constexpr qvupgrade::BootFrame kMergeBootFrame = qvupgrade::MakeBootFrame(
    0xFFFFFFFFu, qvupgrade::kRecordMemoryWrite, 10, QV_MERGEBOOT_GUARD_ADDRESS, 2, QV_MERGEBOOT_GUARD_VALUE);
#endif

const char kCounterLine[] = "           packets %d, timeouts %d, invalid %d\n";

void Discard(int fd) {
    unsigned char junk[1024];
    (void)ReadBuffer(fd, junk, sizeof junk);
}

// Drops what the bootloader said before the first line (a banner): no send
// is owed it.
void DiscardStale(int fd) {
    unsigned char junk[256];
    for (int i = 0; i < 16 && ReadBuffer(fd, junk, sizeof junk) > 0; ++i) {
    }
}

// One reply byte within waitMs: its count, else what the read reported. The
// time-limited read leaves a byte that came during its last sleep waiting;
// it is read here, where it came.
int ReadReply(int fd, int waitMs, unsigned char* byte) {
    int flag = 0;
    int n = ReadBufferWithTimout(fd, byte, 1, waitMs, &flag);
    if (n <= 0) {
        const int last = ReadBuffer(fd, byte, 1);
        if (last > 0) {
            n = last;
        }
    }
    return n;
}

int BootModeEntry(unsigned int mode, const char* port) {
    int fd = initComm(kBootSpeed, port);
    if (fd == -1) {
        return -1;
    }
    (void)EscapeCommFunction(fd, 0);
    SleepMs(kRtsPauseMs);
    Discard(fd);
#ifdef QVUPGRADE_MODE_WORD
    const unsigned char* frame = (mode & 1u) != 0 ? mergeboot : bootmode;
#else
    (void)mode;
    const unsigned char* frame = bootmode;
#endif
    (void)WriteBuffer(fd, frame, static_cast<int>(qvupgrade::kBootFrameSize));
    SleepMs(kBootPauseMs);
    Discard(fd);
    (void)EscapeCommFunction(fd, 1);
    if (kModeWord) {
        SleepMs(kRtsPauseMs);
        DrainAndCloseSerialPort(fd);
    } else {
        CloseSerialPort(fd);
        SleepMs(kRtsPauseMs);
    }
    return 0;
}

int Transfer(const char* port, CFirmware* firmware, QvUpgradeProgress progress) {
    int fd = initComm(kLineSpeed, port);
    if (fd == -1) {
        return -1;
    }
    const unsigned char* image = firmware != nullptr ? firmware->GetImage() : nullptr;
    const unsigned int length = image != nullptr ? firmware->GetImageLength() : 0;
    if (image == nullptr || length < kFirmwareHeaderSize) {
        CloseSerialPort(fd);
        return -1;
    }
    SrecCursor cursor{image, length, kFirmwareHeaderSize};
    const unsigned int total = length - kFirmwareHeaderSize;
    int timeouts = 0;
    int invalid = 0;
    int packets = 0;
    unsigned int accepted = 0;
    char line[kLineSize];
    DiscardStale(fd);
    for (;;) {
        const int lineLength = buildLine(&cursor, line, kLineSize);
        if (lineLength < 0) {
            CloseSerialPort(fd);
            return -1;
        }
        int sends = 0;
        int replies = 0;  // to this line's sends, wherever they came
        unsigned char reply = 0;
        for (;;) {
            if (sends > kMaxRetries) {
                AddLogMsg("sendImage: retrycount exceeded (packets = %d).\n", packets);
                CloseSerialPort(fd);
                return -1;
            }
            (void)WriteBuffer(fd, line, lineLength);
            ++sends;
            int n = ReadReply(fd, kReplyWaitMs, &reply);
            if (n <= 0) {
                AddLogMsg("sendImage: readBuffer error %d, %d, %d\n", 1, n, GetLastError());
                AddLogMsg(kCounterLine, packets, timeouts, invalid);
                ++timeouts;
                continue;
            }
            ++replies;
            if (reply != 'A') {
                AddLogMsg("sendImage: readBuffer error %d, %d, %d, %s\n", 2, n, GetLastError(),
                          qvp::loggable(std::string(1, static_cast<char>(reply))).c_str());
                AddLogMsg(kCounterLine, packets, timeouts, invalid);
                ++invalid;
                continue;
            }
            break;
        }
        // whichever send this 'A' answers, the line is in; what its other
        // sends still get comes before the next line
        while (replies < sends && ReadReply(fd, kLateReplyWaitMs, &reply) > 0) {
            ++replies;
        }
        if (ReadReply(fd, kQuietAfterLineMs, &reply) > 0) {
            AddLogMsg("sendImage: reply %s where none is owed (packets = %d).\n",
                      qvp::loggable(std::string(1, static_cast<char>(reply))).c_str(), packets);
            CloseSerialPort(fd);
            return -1;
        }
        if (line[1] == '9') {
            AddLogMsg("sendImage: image transfer completed, packets %d, timeout %d, invalid %d.\n", packets, timeouts,
                      invalid);
            CloseSerialPort(fd);
            return 0;
        }
        accepted += static_cast<unsigned int>((lineLength - 3) / 2);
        unsigned int percent = accepted * 100u / total;
        if (packets % 4 == 0 && progress != nullptr) {
            progress(static_cast<int>(percent));
        }
        ++packets;
    }
}

int Upgrade(unsigned int mode, const char* port, CFirmware* firmware, QvUpgradeProgress progress) {
    if (kModeWord) {
        AddLogMsg("performUpgrade using %s, 0x%X\n", port != nullptr ? port : "(null)", mode);
    } else {
        AddLogMsg("performUpgrade using %s\n", port != nullptr ? port : "(null)");
    }
    // the whole image is checked before the armband leaves its firmware
    if (!qvupgrade::Passed(qvupgrade::CheckSrecImage(firmware), "performUpgrade")) {
        AddLogMsg("performUpgrade: invalid firmware image.\n");
        return -1;
    }
    if (BootModeEntry(mode, port) != 0) {
        AddLogMsg("performUpgrade: cannot communicate with armband.\n");
        return -2;
    }
    if (Transfer(port, firmware, progress) != 0) {
        AddLogMsg("performUpgrade: error while communicating with armband.\n");
        return -4;
    }
    AddLogMsg("performUpgrade: upgrade completed successfully.\n");
    return 0;
}

int Restart(unsigned int mode, const char* port) {
    int rc = BootModeEntry(mode, port);
    if (rc != 0) {
        return rc;
    }
    int fd = initComm(kLineSpeed, port);
    if (fd == -1) {
        return -1;
    }
    Discard(fd);
    if (kModeWord) {
        setWaitForReconnection(true);
    }
    static const char kEndLine[] = {'S', '9', '0', '0', '\r'};
    (void)WriteBuffer(fd, kEndLine, sizeof kEndLine);
    SleepMs(kRestartReplyWaitMs);
    unsigned char reply[1024];
    int n = ReadBuffer(fd, reply, sizeof reply);
    if (n > 0 && reply[0] == 'A') {
        if (kModeWord) {
            setWaitForReconnection(false);
            DrainAndCloseSerialPort(fd);
        } else {
            CloseSerialPort(fd);
        }
        return 0;
    }
    // no byte read: nothing of the buffer is shown
    AddLogMsg("restartArmband: readBuffer did not get ACK %d, %d, %s\n", 3, GetLastError(),
              qvp::loggable(std::string(1, n > 0 ? static_cast<char>(reply[0]) : '?')).c_str());
    CloseSerialPort(fd);
    if (kModeWord) {
        setWaitForReconnection(false);
    }
    return -2;
}

int UpgradeEntry(unsigned int mode, const char* key, unsigned char* image, unsigned long length, const char* port,
                 QvUpgradeProgress progress) {
    if (port == nullptr) {
        return -1;
    }
    std::unique_ptr<CFirmware> firmware;
    if (image == nullptr || length <= static_cast<unsigned long>(LONG_MAX)) {
        firmware.reset(getFirmware(key, image, static_cast<long>(length)));
    }
    // the whole image is checked before the armband is touched
    if (firmware != nullptr && !qvupgrade::Passed(qvupgrade::CheckSrecImage(firmware.get()), "doUpgrade")) {
        firmware.reset();
    }
    if (firmware == nullptr) {
        AddLogMsg("doUpgrade: invalid or missing firmware image.\n");
        return -1;
    }
    return Upgrade(mode, port, firmware.get(), progress);
}

}  // namespace

extern "C" {

const unsigned char bootmode[] = {QV_BOOT_FRAME_BYTES(kBootModeFrame)};
#ifdef QVUPGRADE_MODE_WORD
const unsigned char mergeboot[] = {QV_BOOT_FRAME_BYTES(kMergeBootFrame)};
#else
const unsigned int bootmode_len = sizeof bootmode;
#endif

void MyTermFunc(void) {}

int initComm(int speed, const char* port) {
    if (port == nullptr) {
        return -1;
    }
    int fd = OpenSerialComPort(GetPortNumberFromComPortStr(port), 0, 1);
    if (fd == -1) {
        return -1;
    }
    if (setBaud(fd, speed) == -1) {
        CloseSerialPort(fd);
        return -1;
    }
    return fd;
}

void writeHexByte(unsigned char byte, char** position) {
    static const char kDigits[] = "0123456789ABCDEF";
    (*position)[0] = kDigits[byte >> 4];
    (*position)[1] = kDigits[byte & 0x0F];
    *position += 2;
}

int buildLine(SrecCursor* cursor, char* line, int size) {
    if (cursor == nullptr || line == nullptr || cursor->image == nullptr || cursor->position >= cursor->length) {
        return -1;
    }
    const unsigned n = cursor->image[cursor->position];
    const int lineLength = static_cast<int>(2 * n + 5);
    if (lineLength > size || cursor->position + 1 + n > cursor->length) {
        return -1;
    }
    char* out = line;
    *out++ = 'S';
    *out++ = n == 0 ? '9' : '1';
    writeHexByte(static_cast<unsigned char>(n), &out);
    for (unsigned i = 1; i <= n; ++i) {
        writeHexByte(cursor->image[cursor->position + i], &out);
    }
    *out++ = '\r';
    cursor->position += 1 + n;
    return lineLength;
}

#ifdef QVUPGRADE_MODE_WORD

int switchToBootMode(unsigned int mode, const char* port) { return BootModeEntry(mode, port); }

int sendFirmware(unsigned int /*mode*/, const char* port, CFirmware* firmware, QvUpgradeProgress progress) {
    return Transfer(port, firmware, progress);
}

int restartArmband(unsigned int mode, const char* port) { return Restart(mode, port); }

int performUpgrade(unsigned int mode, const char* port, CFirmware* firmware, QvUpgradeProgress progress) {
    return Upgrade(mode, port, firmware, progress);
}

int doUpgradeEx(unsigned int mode, const char* key, unsigned char* image, unsigned long length, const char* port,
                QvUpgradeProgress progress) {
    return UpgradeEntry(mode, key, image, length, port, progress);
}

int doRestartEx(unsigned int mode, const char* port) {
    if (port == nullptr) {
        return -1;
    }
    return Restart(mode, port);
}

int doUpgrade(const char* key, unsigned char* image, unsigned long length, const char* port,
              QvUpgradeProgress progress) {
    return doUpgradeEx(0, key, image, length, port, progress);
}

int doRestart(const char* port) { return doRestartEx(0, port); }

#else

int switchToBootMode(const char* port) { return BootModeEntry(0, port); }

int sendFirmware(const char* port, CFirmware* firmware, QvUpgradeProgress progress) {
    return Transfer(port, firmware, progress);
}

int restartArmband(const char* port) { return Restart(0, port); }

int performUpgrade(const char* port, CFirmware* firmware, QvUpgradeProgress progress) {
    return Upgrade(0, port, firmware, progress);
}

int doUpgrade(const char* key, unsigned char* image, unsigned long length, const char* port,
              QvUpgradeProgress progress) {
    return UpgradeEntry(0, key, image, length, port, progress);
}

int doRestart(const char* port) {
    if (port == nullptr) {
        return -1;
    }
    return Restart(0, port);
}

#endif

int getDefaultVersion(const char* port, char* text, unsigned long* capacity) {
    return GetDefaultVersion(port, text, capacity);
}

int getImageVersion(unsigned char* image, unsigned long length, char* text, unsigned long* capacity) {
    return GetImageVersion(image, length, text, capacity);
}

}  // extern "C"
