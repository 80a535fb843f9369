// Shared fixture of the command library's unit tests.
#ifndef CUI_TESTS_SUPPORT_H
#define CUI_TESTS_SUPPORT_H

#include "cui_private.h"
#include "fake_packet.h"

#include <CmdResponseList.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qvemu/ArmbandModel.h>
#include <qvplatform/Clock.h>

#include <string>
#include <utility>
#include <vector>

// Every test starts with a reset packet link that is joined to a fresh model. TearDown takes the
// model out of the link before the member is destroyed, so the link never keeps a dangling
// pointer.
class CuiTest : public ::testing::Test {
protected:
    explicit CuiTest(qvemu::ArmbandKind kind = qvemu::ArmbandKind::RX720) : model(kind) {}

    void SetUp() override {
        fakepacket::reset();
        fakepacket::install(&model);
        // Delays inside the model cost no real time.
        model.setSleeper([](std::chrono::milliseconds) {});
    }
    void TearDown() override { fakepacket::install(nullptr); }

    // One line through SendCommand: result and output text.
    std::pair<int, std::string> send(const std::string& line, unsigned int outSize = 65536,
                                     const char* port = "\\.\\COM3") {
        std::string copy = line;
        // The 0x7f filling exposes a missing terminator, which zeros would hide. The extra byte
        // keeps data() usable when outSize is 0.
        std::vector<char> out(outSize + 1, '\x7f');
        int r = SendCommand(port, 14, 0xFFFFFFFFu, 0, nullptr, copy.data(), out.data(), outSize);
        return {r, r >= 0 ? std::string(out.data()) : std::string()};
    }

    // One line through the interpreter with its reply area, in a session.
    std::pair<int, std::string> interp(const std::string& line) {
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(serial_open("\\.\\COM3", CUI_SPEED, 14, 0xFFFFFFFFu, 0));
        // The area starts zeroed, so a handler that writes nothing yields an empty text.
        std::vector<char> area(1 << 20);
        std::string copy = line;
        int r = cui::cmd_interp(copy.data(), area.data(), static_cast<unsigned>(area.size()));
        serial_close();
        return {r, std::string(area.data())};
    }

    // Requests of one code in the model's log.
    std::vector<qvemu::Record> requestsOf(std::uint8_t code) const {
        std::vector<qvemu::Record> out;
        for (const auto& r : model.requests())
            if (r.record[0] == code) out.push_back(r.record);
        return out;
    }

    // The order of these members matters: scoped_ needs clock_, and the model is built while the
    // manual clock is already in place. They are destroyed in reverse.
    qvp::ManualClock clock_;
    qvp::ScopedClock scoped_{clock_};
    qvemu::ArmbandModel model;
};

#endif
