// Interoperability with an independent SOAP peer: the contract served by
// spyne, which validates every request against its own schema.
#include "CServerTime.h"
#include "ServerFixture.h"

#include <qv_settings.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

using namespace qvtest;

namespace {

// The initialiser runs ignoreSigpipe() before main, ahead of the tests' first write to a pipe or
// socket; the value itself is not read.
const int g_sigpipe = ignoreSigpipe();

// The peer as a child process; stopped by closing its stdin, killed if slow.
class SpynePeer {
public:
    // Starts the child and waits for the line that tells its port. The constructor reports no
    // failure itself: if the pipes, the fork, the exec or the handshake fail, port_ stays 0, which
    // the test must check before it uses the peer.
    SpynePeer() {
        int in[2], out[2];
        // Close-on-exec drops these descriptors in the child, while the dup2 copies on 0 and 1
        // survive. Otherwise the peer would hold the write end of its own stdin and would see no
        // end of file when the destructor closes ours.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", QVTEST_SPYNE_PEER, QV_PROCESSING_NS2, static_cast<char*>(nullptr));
            // _exit leaves out the exit handlers and the stdio flush that the forked copy shares
            // with the test process.
            _exit(127);
        }
        // With our copy of its stdout gone, a child that dies early ends the read below instead of
        // leaving it to the time-out.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        std::string line;
        char c;
        // The 15 seconds apply to each byte, not to the whole line.
        pollfd p{stdout_, POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0 && read(stdout_, &c, 1) == 1) line += c;
        // "PORT 8123" gives 8123: five characters are skipped and atoi stops at the line end.
        if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    }
    // Up to 50 looks 100 ms apart give the peer about 5 seconds to end by itself before SIGKILL.
    ~SpynePeer() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    // A reaped child's number may be reused, so it is forgotten before the kill
                    // below can see it.
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) close(stdout_);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

bool spyneAvailable() { return std::system("/usr/bin/python3 -c 'import spyne, lxml' >/dev/null 2>&1") == 0; }

}  // namespace

TEST(Interop, SpynePeerAcceptsRequestsAndWeReadItsReplies) {
    ASSERT_TRUE(spyneAvailable()) << "python3-spyne and python3-lxml are needed (scripts/setup.sh)";
    SpynePeer peer;
    ASSERT_GT(peer.port(), 0);
    auto s = makeSession(conf("http://127.0.0.1:" + std::to_string(peer.port()) + "/"));
    ASSERT_TRUE(s);
    LogCapture log;

    EXPECT_EQ(WS_TestConnect(WS_Session(s.get()), 0), 0) << log.all();
    EXPECT_NEAR(CServerTime::Instance()->GetServerTime(), 1700000000, 2);

    // texts beyond ASCII and a control byte: the peer parses what it gets
    ArmbandDataBlock block(2, "00FF", "diag \xE6\xBC\xA2\x01");
    std::strcpy(block.data()->subjectConfig.szSubject, "m\xC3\xBCller\x01");
    // The block was edited after it was built; a dump byte changed without resealing makes a data
    // request fail with 4.
    block.reseal();
    tagQVDATAREQUEST req;
    InitDataRequest(&req);
    req.dwRequestId = 11;
    req.dwCalculations = 31;
    req.pArmbandData = block.data();
    tagQVDATARESULT* result = nullptr;
    ASSERT_EQ(WS_SendDataRequest(WS_Session(s.get()), &req, &result), 0) << log.all();
    EXPECT_EQ(result->dwRequestId, 11u);
    EXPECT_EQ(result->dwCalculations, 31u);
    ASSERT_EQ(result->uSeriesCount, 1u);
    tagQVDATASERIES* series = QVDataResultsSeries(result)[0];
    ASSERT_EQ(series->uValueCount, 3u);  // the two calibration inputs reached the peer
    EXPECT_EQ(QVDataSeriesValues(series)[0], 100.0);
    EXPECT_EQ(QVDataSeriesValues(series)[1], 101.0);
    EXPECT_EQ(QVDataSeriesValues(series)[2], 1.5);
    EXPECT_EQ(s->serverErrorCode(), 0);  // the peer checked key and version
    freeResults(result);

    tagQVFIRMWAREREQUEST fr;
    InitFirmwareRequest(&fr);
    fr.dwRequestId = 5;
    fr.armbandConfig.uBoardSeries = 16;
    fr.armbandConfig.uMajor = 9;
    fr.armbandConfig.uMinor = 2;
    tagQVFIRMWARE* fw = nullptr;
    ASSERT_EQ(WS_SendFirmwareRequest(WS_Session(s.get()), &fr, &fw), 0) << log.all();
    EXPECT_EQ(fw->dwRequestId, 5u);
    EXPECT_EQ(fw->uMinor, 3u);
    EXPECT_EQ(fw->uBatteryMinimum, 25u);
    EXPECT_EQ(fw->pImage->uLength, 6u);
    freeFirmware(fw);
    // The peer answers this flag with code 16, which comes back as 7.
    fr.dwFlags = 1;
    EXPECT_EQ(WS_SendFirmwareRequest(WS_Session(s.get()), &fr, &fw), 7);
    EXPECT_EQ(s->serverErrorCode(), 16);

    EXPECT_EQ(WS_ClearDataRequest(WS_Session(s.get()), 0, &block.data()->armbandConfig, &block.data()->subjectConfig),
              0)
        << log.all();
    // The firmware call left 16 here, so 0 shows that the clear reply's own code was stored.
    EXPECT_EQ(s->serverErrorCode(), 0);
    s->close();
}
