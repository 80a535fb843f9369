// The serial port layer on a plain pseudo-terminal, and the packet interface
// without a device.
#include <libpacket/maintainer.h>
#include <libpacket/packet.h>
#include <libpacket/serial.h>

#include <qvplatform/Clock.h>

#include <gtest/gtest.h>
#include <qvtest/OtherUser.h>
#include <qvtest/TempDir.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A pty pair with the slave opened by the library (raw) and the master here.
class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        int slaveFd = -1;
        char name[64];
        ASSERT_EQ(openpty(&master, &slaveFd, name, nullptr, nullptr), 0);
        slaveName = name;
        // cooked, as a fresh tty
        termios t{};
        // On Linux the settings of a pseudo-terminal can be read and set through its master, and
        // they apply to the slave side.
        tcgetattr(master, &t);
        t.c_lflag |= ICANON | ECHO | ISIG;
        t.c_iflag |= ICRNL | IXON;
        t.c_oflag |= OPOST | ONLCR;
        // The cooked settings are in place before the library opens the slave, so raw mode found
        // later must be the library's work.
        tcsetattr(master, TCSANOW, &t);
        close(slaveFd);
        fd = OpenSerialPort(slaveName.c_str(), 0, 0);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // Tests that close the port themselves set fd to -1, which keeps this from closing the
        // same number twice.
        if (fd >= 0) CloseSerialPort(fd);
        if (master >= 0) close(master);
    }
    void fromDevice(const char* bytes, std::size_t n) {
        ASSERT_EQ(write(master, bytes, n), static_cast<ssize_t>(n));
        // ReadBuffer does not wait for input, so the bytes get a moment to reach the slave side
        // first.
        std::this_thread::sleep_for(5ms);
    }
    // Reads the settings from the master's end, so the checks do not depend on the library's
    // descriptor or on what its calls return.
    termios line() {
        termios t{};
        tcgetattr(master, &t);
        return t;
    }
    speed_t speed() {
        const termios t = line();
        return cfgetospeed(&t);
    }

    int master = -1;
    int fd = -1;
    std::string slaveName;
};

TEST_F(Pty, OpenWithoutConfigureIsRawAndKeepsTheSpeed) {
    const termios t = line();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    char none[4];
    EXPECT_EQ(ReadBuffer(fd, none, 4), -1) << "nothing waiting is -1, not end of file";
    // EAGAIN shows that the port is open in non-blocking mode.
    EXPECT_EQ(errno, EAGAIN);
    // bytes pass unchanged: CR, ^C, XOFF
    const char in[] = {'\r', 3, 0x13, '\n'};
    fromDevice(in, sizeof in);
    char out[8] = {};
    EXPECT_EQ(ReadBuffer(fd, out, sizeof out), 4);
    // A cooked line would turn the CR into a newline, take byte 3 as an interrupt and byte 0x13 as
    // a stop signal, so equal bytes prove that none of this happens.
    EXPECT_EQ(std::memcmp(in, out, 4), 0);
}

TEST_F(Pty, OpenWithConfigureSetsTheSpeedAndSurvivesNoModemLines) {
    // The fixture still holds its own descriptor here. Both opens pass 0 as the last argument, so
    // they are not exclusive and can exist side by side.
    const int other = OpenSerialPort(slaveName.c_str(), 1, 0);
    ASSERT_GE(other, 0) << "a port without modem lines still opens";
    EXPECT_EQ(speed(), static_cast<speed_t>(B230400));
    EXPECT_EQ(line().c_lflag & ICANON, 0u);
    CloseSerialPort(other);
}

TEST_F(Pty, SpeedsAndLineSettings) {
    // Success gives back the descriptor itself, not 0.
    EXPECT_EQ(setBaud(fd, 921600), fd);
    EXPECT_EQ(speed(), static_cast<speed_t>(B921600));
    EXPECT_TRUE(SetupPortNoHandshaking(fd, 57600));
    termios t = line();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600)) << "never speed 0, a hang-up";
    // All control bits except the speed are compared at once, so a leftover parity or flow control
    // bit would fail the test. What remains is 8 data bits, two stop bits, the receiver on and
    // modem lines ignored.
    EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CBAUDEX),
              static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | CLOCAL));
    EXPECT_TRUE(SetupPortAutoHandshaking(fd));
    t = line();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600)) << "keeps the speed";
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    // raw values are ORed in, but never into the speed bits (8 is a speed bit here)
    EXPECT_EQ(setSerialConfig(fd, 230400, 8, 0, 0, 0), fd);
    EXPECT_EQ(speed(), static_cast<speed_t>(B230400));
    EXPECT_EQ(setBaud(fd, 12345), -1) << "no such speed";
    EXPECT_EQ(line().c_lflag & ICANON, 0u) << "settings keep raw mode";
}

TEST_F(Pty, ReadBufferWithTimoutReadsFourTimesWithQuarterPauses) {
    // The pauses run on this clock, so the test can measure them exactly and does not wait for
    // them.
    qvp::ManualClock clock;
    qvp::ScopedClock use(clock);
    int flag = 0;
    char buf[16];
    auto t0 = clock.now();
    EXPECT_EQ(ReadBufferWithTimout(fd, buf, 10, 100, &flag), -1);
    // A limit of 100 ms gives quarters of 25,000 us, and each sleep is 1 us longer, which makes
    // 100,004 us in all.
    EXPECT_EQ(clock.now() - t0, std::chrono::microseconds(4 * 25001)) << "four sleeps of 25,001 us";

    fromDevice("abc", 3);
    t0 = clock.now();
    // Ten bytes were asked for and three were waiting. The call returns with those three and does
    // not go on to fill the buffer.
    EXPECT_EQ(ReadBufferWithTimout(fd, buf, 10, 100, &flag), 3) << "one read's worth, no more";
    EXPECT_EQ(clock.now() - t0, qvp::Nanos(0)) << "no sleep when a byte waits";

    fromDevice("x", 1);
    // A limit of 0 or a null flag returns 0 before any read. The waiting "x" must still be there
    // for the plain ReadBuffer below.
    EXPECT_EQ(ReadBufferWithTimout(fd, buf, 10, 0, &flag), 0);
    EXPECT_EQ(ReadBufferWithTimout(fd, buf, 10, 100, nullptr), 0);
    EXPECT_EQ(ReadBuffer(fd, buf, 10), 1) << "neither of those read";

    // a huge limit does not wrap around
    t0 = clock.now();
    // The limit is in milliseconds, so this is about 23 days, and its count of microseconds does
    // not fit in 32 bits. The manual clock passes it without real waiting.
    EXPECT_EQ(ReadBufferWithTimout(fd, buf, 10, 2000000000, &flag), -1);
    EXPECT_GT(clock.now() - t0, 2000s);
}

TEST_F(Pty, ReadBufferUntil) {
    char buf[16];
    // The start value 7 is neither a valid offset for this input nor the -1 for no match, so the
    // checks prove that found is written.
    int found = 7;
    fromDevice("xxOK", 4);
    EXPECT_EQ(ReadBufferUntil(fd, buf, 16, "OK", &found), 4);
    // found is the offset at which the match starts: "OK" follows two other bytes.
    EXPECT_EQ(found, 2);
    fromDevice("xxO", 3);
    // Input that runs out before the text is complete gives -1, although three bytes had arrived.
    EXPECT_EQ(ReadBufferUntil(fd, buf, 16, "OK", &found), -1);
    EXPECT_EQ(found, -1);
    fromDevice("abcdef", 6);
    EXPECT_EQ(ReadBufferUntil(fd, buf, 4, "OK", &found), 4) << "stops at the maximum";
    EXPECT_EQ(found, -1);
    // The call above took four of the six bytes. The rest must be thrown away, or the next case
    // would start with "ef".
    while (ReadBuffer(fd, buf, 16) > 0) {
    }
    fromDevice("ab\0c", 4);
    // The result counts the two bytes before the NUL, and the "c" behind it is not part of it.
    EXPECT_EQ(ReadBufferUntil(fd, buf, 16, "OK", &found), 2) << "a NUL ends the read";
}

TEST_F(Pty, DrainAndCloseKeepsWrittenOutput) {
    EXPECT_EQ(WriteBuffer(fd, "0123456789", 10), 10);
    EXPECT_EQ(DrainAndCloseSerialPort(fd), 0);
    // The port is closed already, so TearDown must not close it again.
    fd = -1;
    char buf[16];
    // The master can still read what was written after the slave side has closed.
    EXPECT_EQ(read(master, buf, sizeof buf), 10);
}

// Written frames are never taken back on close, even when the other end has
// not read them yet (the last command before a reboot depends on it).
TEST_F(Pty, CloseKeepsOutputTheMasterHasNotRead) {
    // These bytes stay unread in the port's input, so the close happens with input pending and
    // must still leave the output alone.
    fromDevice("stale", 5);
    EXPECT_EQ(WriteBuffer(fd, "reboot", 6), 6);
    EXPECT_EQ(CloseSerialPort(fd), 0);
    fd = -1;
    char buf[16];
    EXPECT_EQ(read(master, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "reboot");
}

TEST(Serial, FailuresAreResults) {
    EXPECT_EQ(setBaud(-1, 921600), -1);
    // A descriptor number that is not open fails like -1 does, with a result and no crash.
    EXPECT_EQ(setBaud(9999, 921600), -1);
    EXPECT_FALSE(SetupPortNoHandshaking(-1, 921600));
    EXPECT_FALSE(ModemControl(-1, true, true));
    EXPECT_EQ(CloseSerialPort(-1), -1);
    EXPECT_EQ(OpenSerialPort("/nonexistent/tty", 0, 1), -1);
    EXPECT_EQ(OpenSerialPort(nullptr, 0, 1), -1);
    // Port number 0 is refused.
    EXPECT_EQ(OpenSerialComPort(0, 0, 1), -1);
    EXPECT_EQ(ReadBuffer(-1, nullptr, 4), -1);
    int found = 0;
    EXPECT_EQ(ReadBufferUntil(-1, nullptr, 4, "OK", &found), -1);
}

// The exclusive open also locks the device node: root passes TIOCEXCL, and
// the lock keeps out every other program whoever runs it.
TEST(Serial, ExclusiveOpenLocksTheDeviceNode) {
    int master = -1, slaveFd = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slaveFd, name, nullptr, nullptr), 0);
    close(slaveFd);
    const std::string path = name;
    // a child opens the port the same way
    auto childOpens = [&] {
        // The child inherits the parent's descriptor, but it opens the node anew. A flock belongs
        // to one open of the file, so the child's lock still conflicts with the parent's.
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = OpenSerialPort(path.c_str(), 0, 1);
            // _exit leaves without running the test program's exit handlers or flushing its copied
            // output buffers. Status 0 needs both the open and the close to succeed.
            _exit(fd >= 0 && CloseSerialPort(fd) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, which cannot be mistaken for the 1 of a refused
        // open.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const int fd = OpenSerialPort(path.c_str(), 0, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(childOpens(), 1) << "a second program is kept out";
    ASSERT_EQ(CloseSerialPort(fd), 0);
    EXPECT_EQ(childOpens(), 0) << "the close gave the port up";
    close(master);
}

// A port another user holds gives a clear error naming the node.
TEST(SerialSecondUser, APortAnotherUserHoldsIsNamed) {
    QVTEST_REQUIRE_SECOND_USER();
    int master = -1, slaveFd = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slaveFd, name, nullptr, nullptr), 0);
    close(slaveFd);
    const std::string path = name;
    // Anyone may open the node now, so a refusal has to come from the lock and not from the file
    // mode.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // The holder reports through ready that it has the lock, and it keeps the lock until the
    // parent closes its end of release.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        close(release[1]);  // the parent's end alone: its exit releases too
        // The group has to change first, because a process that has given up root may no longer
        // change it.
        if (setgid(qvtest::kOtherUser) != 0 || setuid(qvtest::kOtherUser) != 0) _exit(99);
        const int h = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char ok = h >= 0 && flock(h, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        // Nothing is ever written to this pipe. The read blocks until the last write end is closed
        // and then returns with end of file.
        char c;
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    // With the parent's copy of the write end closed, a holder that dies early gives end of file
    // below instead of a read that hangs.
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    // This read also sets the order: the open below starts after the holder has tried for its
    // lock.
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y') << "the other user holds the node";
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenSerialPort(path.c_str(), 0, 1), -1);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Error locking " + path + ", another program holds it"), std::string::npos) << said;
    close(release[1]);
    // The holder's lock goes when its process ends, so waiting for that makes the next open
    // certain to find the node free.
    waitpid(holder, nullptr, 0);
    const int again = OpenSerialPort(path.c_str(), 0, 1);
    EXPECT_GE(again, 0);
    if (again >= 0) CloseSerialPort(again);
    close(ready[0]);
    close(master);
}

TEST(Serial, TextDiagnostics) {
    EXPECT_STREQ(StrToHex("AB"), "41 42");
    EXPECT_STREQ(StrToHex(""), "");
    EXPECT_EQ(StrToHex(nullptr), nullptr);
    EXPECT_EQ(StrToHex(std::string(342, 'a').c_str()), nullptr) << "342 x 3 + 1 > 1024";
    // 341 characters need 341 x 3 + 1 = 1024 bytes, which just fits.
    EXPECT_NE(StrToHex(std::string(341, 'a').c_str()), nullptr);
    EXPECT_STREQ(LogString("a\tb\n\r\x1b\x01"), "a\\tb\\n\\r\\e\\001");
    const std::string big(5000, '\x01');
    const std::string out = LogString(big.c_str());
    EXPECT_LT(out.size(), 2048u) << "bounded and NUL-terminated";
    // Each 0x01 becomes the four characters "\001", so 5000 of them would need 20,000. A length
    // that divides by 4 shows that no escape was cut in half.
    EXPECT_EQ(out.size() % 4, 0u) << "cut at a whole escape";
    EXPECT_EQ(SerialLastError(), 0);
    EXPECT_EQ(MyPerror("x"), 0);
    EXPECT_EQ(GetPortNumberFromComPortStr("\\\\.\\COM12"), 12u);
    EXPECT_EQ(GetPortNumberFromComPortStr("none"), 0xFFFFFFFFu);
    // "COM" without digits counts as port 0, while a string without "COM" gives 0xFFFFFFFF.
    EXPECT_EQ(GetPortNumberFromComPortStr("COM"), 0u);
    EXPECT_EQ(GetPortNumberFromComPortStr(nullptr), 0xFFFFFFFFu);
}

TEST(PacketInterface, MediaAndAddresses) {
    // The media table is indexed from 0 to 3, so 4 is the first index past it.
    EXPECT_EQ(packet_attach(4), -1);
    ASSERT_EQ(packet_attach(0), 0);
    EXPECT_EQ(packet_init("COM1", 921600), -1) << "Loopback";
    EXPECT_EQ(packet_promiscuous(1), -1);
    EXPECT_EQ(packet_softc.flags & PACKET_FLAG_PROMISCUOUS, 0u) << "nothing changed";
    EXPECT_EQ(packet_sendto("x", 1, 0, 0), -1);
    uint32_t stats[6];
    packet_getstats(stats);
    // The one refused send above shows up in the last of the six counters.
    EXPECT_EQ(stats[5], 1u) << "a send failure";
    ASSERT_EQ(packet_attach(1), 0);
    EXPECT_EQ(packet_promiscuous(1), -1) << "Block";
    EXPECT_EQ(packet_medium(0), -1);
    EXPECT_STREQ(pvec[0]->name, "Loopback/Win32");
    EXPECT_STREQ(pvec[1]->name, "Block/Win32");
    EXPECT_STREQ(pvec[2]->name, "WRadio/Win32");
    // Indexes 2 and 3 lead to the same medium, so attaching 3 below uses WRadio.
    EXPECT_EQ(pvec[2], pvec[3]);

    ASSERT_EQ(packet_attach(3), 0);
    EXPECT_EQ(packet_setaddr(9, 8), 0);
    // The own address 0 means no change, so 9 stays while the peer goes from 8 to 7.
    EXPECT_EQ(packet_setaddr(0, 7), 0);
    uint32_t own = 0, peer = 0;
    EXPECT_EQ(packet_getaddr(&own, &peer), 0);
    EXPECT_EQ(own, 9u) << "0 keeps the own address";
    EXPECT_EQ(peer, 7u);
    // WRadio knows selector 0 for cable and 1 for radio, and refuses other values.
    EXPECT_EQ(packet_medium(2), -1);
    EXPECT_EQ(packet_medium(0), 0);
    EXPECT_EQ(packet_init("\\\\.\\COM1", 921600), -1) << "no maintainer: no port";
    EXPECT_EQ(packet_getstats(nullptr), 0);
    EXPECT_EQ(packet_detach(), 0);
    // The address is stored before the missing medium is reported, so a result of -1 does not mean
    // that nothing changed.
    EXPECT_EQ(packet_setaddr(3, 0), -1) << "stored, but no medium";
    EXPECT_EQ(packet_softc.own_addr, 3u);
    EXPECT_EQ(packet_destroy(), -1);
    EXPECT_EQ(packet_recvfrom(stats, 4, nullptr, nullptr), -1);
}

TEST(PacketInterface, ByteOrderAndChecksum) {
    const uint8_t b[4] = {1, 2, 3, 4};
    uint32_t v;
    // The values are compared as bytes in memory, so the test shows a plain reversal, 1 2 3 4 to 4
    // 3 2 1, whatever the host's byte order.
    std::memcpy(&v, b, 4);
    const uint32_t r = xxx_htonl(v);
    uint8_t out[4];
    std::memcpy(out, &r, 4);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[3], 1);
    EXPECT_EQ(xxx_ntohl(r), v);
    EXPECT_EQ(xxx_htons(0x0102), 0x0201);
    EXPECT_EQ(xxx_ntohs(0x0201), 0x0102);
    // With length 0 the start value comes back unchanged, and the null data is accepted.
    EXPECT_EQ(fcs(0x1234, nullptr, 0), 0x1234);
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The running value starts at 0xFFFF and is inverted at the end by the caller; fcs itself does
    // neither.
    EXPECT_EQ(static_cast<uint16_t>(~fcs(0xFFFF, check, 9)), 0x906E) << "the PPP check value";
}

TEST(PacketInterface, DumpBytes) {
    testing::internal::CaptureStdout();
    dumpbytes("AB\x01", 3);
    const std::string out = testing::internal::GetCapturedStdout();
    // A row has room for 16 bytes of three characters each. Three are used, so 13 x 3 spaces keep
    // the text column in place, and the unprintable 0x01 shows as a dot.
    EXPECT_EQ(out, "41 42 01 " + std::string(13 * 3, ' ') + "    AB.\n\n");
}

}  // namespace

// A device node that exists but may not be opened: the open's line names it
// and says "permission denied". Root is never refused, so the opener is a
// child without privilege (qvtest::becomeUnprivileged).
TEST(SerialPermission, RefusedOpenSaysPermissionDenied) {
    qvtest::TempDir dir("qvserialperm");
    // The unprivileged child must be able to pass through the directory, so that the refusal comes
    // from the node itself.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string node = dir.file("ttyACM0");
    const int made = ::open(node.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(made, 0);
    ::close(made);
    ASSERT_EQ(chmod(node.c_str(), 0), 0);  // refused to its owner without privilege as well
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!qvtest::becomeUnprivileged()) _exit(3);
        dup2(out[1], STDOUT_FILENO);
        const int fd = OpenSerialPort(node.c_str(), 0, 1);
        // _exit does not flush stdio, and output to a pipe is buffered, so without this the
        // message would be lost.
        std::fflush(stdout);
        _exit(fd == -1 ? 0 : 4);
    }
    ::close(out[1]);
    std::string printed;
    char buf[256];
    // The loop ends at end of file, which comes once the parent's and the child's write ends are
    // both closed. Reading before waitpid also keeps a child with much output from blocking on a
    // full pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code is checked before the text, so a child that failed to drop its privilege is
    // not taken for a wrong message.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3: could not give up privilege, 4: the open succeeded";
    EXPECT_EQ(printed, "OpenSerialPort --- Error opening serial port " + node + " - permission denied(13).\n");
}

// Other failures keep the system's own text.
TEST(SerialPermission, MissingNodeKeepsTheSystemsText) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenSerialPort("/tmp/qv-no-such-tty", 0, 1), -1);
    // The line must leave the stdio buffer before the capture is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "OpenSerialPort --- Error opening serial port /tmp/qv-no-such-tty - No such file or directory(2).\n");
}
