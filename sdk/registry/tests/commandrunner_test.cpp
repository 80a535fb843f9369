// The command runner on its own, over the scripted serial stub.
#include "CommandRunner.h"
#include "DeviceList.h"
#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The stub handle and the wrapper open this same path, so they reach one loaded library: a reply
// scripted through one is what the runner gets through the other.
const std::string kSerial = std::string(QVSTUB_DIR) + "/lib/libqvserialorvio24.so";

class CommandRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(stub_.handle, nullptr);
        // The scripted replies and the call count live in the library, not in the fixture, so each
        // test has to clear what the one before it left.
        stub_.fn<void (*)()>("stub_reset")();
    }
    // a slow batch on another thread, holding the command lock
    std::thread slowBatch() {
        // Returns only once the stub has counted a call, so the first batch is then inside the
        // library and holds the lock for about 300 ms. The thread uses the fixture through this,
        // so the caller must join it before the test ends.
        stub_.reply("slow", "done\r\n");
        stub_.fn<void (*)(int)>("stub_set_delay_ms")(300);
        std::thread first([this] {
            qvp::Error e;
            (void)runner_.executeCommands({qvp::Value("slow")}, &serial_, 1, nullptr, &e);
        });
        while (stub_.calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return first;
    }

    regtest::Stub stub_{kSerial};
    SerialDllWrapper serial_{kSerial.c_str()};
    CommandRunner runner_;
};

}  // namespace

// Runs the same three lines, of which the second fails, under three flag values. With 0 the
// failure becomes the error of the batch and the third line is not answered. With 1 and 2 the
// batch completes with code 0 and the failure shows only in the list of codes; 1 goes on to the
// third line, 2 does not.
TEST_F(CommandRunnerTest, FlagsAndFailingLine) {
    stub_.reply("one", "r1\r\n");
    stub_.reply("two", "", 1);
    stub_.reply("three", "r3\r\n");
    struct Case {
        int flags;
        int64_t code;
        std::vector<int32_t> codes;
        bool thirdReply;
    } cases[] = {
        {0, -1, {}, false},
        {1, 0, {0, -1, 0}, true},
        {2, 0, {0, -1, 0}, false},
    };
    for (auto& c : cases) {
        qvp::Array cmds{qvp::Value(DeviceList::commandWithParam("one", 0, c.flags, 0)),
                        qvp::Value(DeviceList::commandWithParam("two", 0, c.flags, 0)),
                        qvp::Value(DeviceList::commandWithParam("three", 0, c.flags, 0))};
        qvp::Error err;
        auto replies = runner_.executeCommands(cmds, &serial_, 1, nullptr, &err);
        ASSERT_TRUE(replies.has_value());
        // There is one slot for each command even when the batch stops early, so a reply keeps the
        // index of its command and a null marks a line without one.
        ASSERT_EQ(replies->size(), 3u);
        EXPECT_EQ((*replies)[0].asString(), "r1\r\n");
        EXPECT_TRUE((*replies)[1].isNull());
        EXPECT_EQ((*replies)[2].isString(), c.thirdReply) << c.flags;
        EXPECT_EQ(err.code(), c.code) << c.flags;
        if (c.code == 0) {
            std::vector<int32_t> codes;
            // A code of 0 does not prove that a line was answered: with flag 2 the codes are 0,
            // -1, 0 although the third reply is null.
            for (auto& v : err.userInfo().get("QVResponseCodes").asArray()) codes.push_back(v.asInt32());
            EXPECT_EQ(codes, c.codes) << c.flags;
        } else {
            EXPECT_EQ(err.localizedDescription(), "Error sending command to armband, error code -1.");
        }
    }
    // The 17 characters end just before the command list. Port 1 became \\.\COM1, and without a
    // peer serial the two fields before the list are -1 and 0.
    EXPECT_EQ(stub_.lastCall().substr(0, 17), "\\\\.\\COM1|14|-1|0|");

    // a conditional line without the capability is skipped, the batch completes
    stub_.fn<void (*)(unsigned)>("stub_set_capabilities")(2);
    // The stub now reports capability 2 while the line asks for 8, and 2 & 8 is 0. The skipped
    // line gets a null reply and code -2, which tells it apart from the -1 of a line that failed.
    qvp::Error err;
    auto replies =
        runner_.executeCommands({qvp::Value(DeviceList::commandWithParam("one", 0, 4, 8))}, &serial_, 1, nullptr, &err);
    ASSERT_TRUE(replies);
    EXPECT_TRUE((*replies)[0].isNull());
    EXPECT_EQ(err.code(), 0);
    EXPECT_EQ(err.userInfo().get("QVResponseCodes").asArray()[0].asInt32(), -2);

    // a line with letters outside ASCII is sent transliterated, never dropped
    stub_.reply("set welcomemsg Zoe", "ok\r\n");
    replies = runner_.executeCommands({qvp::Value("set welcomemsg Zo\xC3\xA9"), qvp::Value("one")}, &serial_, 1,
                                      nullptr, &err);
    ASSERT_TRUE(replies);
    EXPECT_EQ(replies->size(), 2u);
    EXPECT_NE(stub_.lastCall().find("|set welcomemsg Zoe;one;"), std::string::npos) << stub_.lastCall();
    // The bytes C3 9F become "ss" and C3 86 become "AE", while x stays. The three bytes E2 82 AC
    // are one character without an ASCII form and give one "?", and the stray byte FF gives
    // another.
    EXPECT_EQ(CommandRunner::asciiForm("\xC3\x9F\xC3\x86x\xE2\x82\xAC\xFF"), "ssAEx??");

    // single command
    auto one = runner_.executeCommand("one", &serial_, 1, nullptr, &err);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, "r1\r\n");
    qvp::Error single;
    // For a single command a failed line means no value at all, whereas a batch returns its list
    // with a null in it.
    EXPECT_FALSE(runner_.executeCommand("two", &serial_, 1, nullptr, &single));
    EXPECT_EQ(single.code(), -1);
}

// Two failures that a caller must tell apart: a busy lock gives no reply list, an unbound library
// gives a full list of nulls with an error.
TEST_F(CommandRunnerTest, BusyLockAndUnboundLibrary) {
    std::thread first = slowBatch();
    qvp::Error err;
    auto replies = runner_.executeCommands({qvp::Value("slow")}, &serial_, 1, nullptr, &err);
    first.join();
    EXPECT_FALSE(replies.has_value());
    EXPECT_EQ(err.code(), 21);
    EXPECT_EQ(err.domain(), "QVErrorDomain");
    EXPECT_EQ(err.localizedDescription(), "Another command  is in execution. Try again later.");
    // The count is still that of the first batch, so the refused one never reached the library.
    EXPECT_EQ(stub_.calls(), 1);

    SerialDllWrapper missing((std::string(QVSTUB_DIR) + "/lib/absent.so").c_str());
    replies = runner_.executeCommands({qvp::Value("a"), qvp::Value("b")}, &missing, 3, nullptr, &err);
    ASSERT_TRUE(replies);
    EXPECT_EQ(replies->size(), 2u);
    EXPECT_TRUE((*replies)[0].isNull());
    EXPECT_EQ(err.code(), -100);
    // Only the start of the text is compared, since what follows depends on the library that could
    // not be loaded.
    EXPECT_EQ(err.localizedDescription().rfind("Error: LoadLibrary(", 0), 0u);
}

// the firmware transfer's road waits for the lock, for the time it is given
TEST_F(CommandRunnerTest, LockedRunWaitsOnlyAsLongAsItMay) {
    std::thread first = slowBatch();
    CCmdResponseList batch;
    ASSERT_GE(batch.AddCmd("slow", 0, 0, 0), 0);
    int rc = 0;
    std::string text;
    // 10 ms run out while the first batch still has most of its 300 ms to go, so this returns
    // false without a call. The 10 s of the next attempt outlast the first batch.
    EXPECT_FALSE(runner_.runBatchLocked(&serial_, "\\\\.\\COM1", batch, std::chrono::milliseconds(10), &rc, &text));
    EXPECT_EQ(stub_.calls(), 1);
    EXPECT_TRUE(runner_.runBatchLocked(&serial_, "\\\\.\\COM1", batch, std::chrono::seconds(10), &rc, &text));
    first.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(stub_.calls(), 2);
    // and frees it again: a batch that only tries gets it
    stub_.fn<void (*)(int)>("stub_set_delay_ms")(0);
    qvp::Error err;
    // executeCommands does not wait for the lock, so a result here shows that runBatchLocked has
    // released it.
    EXPECT_TRUE(runner_.executeCommands({qvp::Value("slow")}, &serial_, 1, nullptr, &err).has_value());
    EXPECT_EQ(err.code(), 0);
}

TEST_F(CommandRunnerTest, WirelessPeerIsAPlainDecimalSerial) {
    stub_.reply("get product", "Product code: 171\r\n");
    const std::string good = "1234";
    qvp::Error err;
    // With a peer serial the last two fields before the command list read 1234 and 1, where a
    // wired call has -1 and 0.
    auto reply = runner_.executeCommand("get product", &serial_, 2, &good, &err);
    ASSERT_TRUE(reply);
    EXPECT_EQ(stub_.lastCall(), "\\\\.\\COM2|14|1234|1|get product;");
    // Digits alone are not enough, as "0" is refused too. The check comes before the library is
    // called, which the final count of 1 confirms.
    for (const std::string bad : {"12a", "../x", "0", ""}) {
        qvp::Error e;
        EXPECT_FALSE(runner_.executeCommands({qvp::Value("get product")}, &serial_, 2, &bad, &e).has_value()) << bad;
        EXPECT_EQ(e.code(), 4) << bad;
        EXPECT_EQ(e.localizedDescription(), "Invalid serial number.") << bad;
    }
    EXPECT_EQ(stub_.calls(), 1);
}
