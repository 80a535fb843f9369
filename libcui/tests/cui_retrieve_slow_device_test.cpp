// A full data file over the line paced at 921600 baud: every byte back
// exactly, in 358 bulk requests.
#include "CuiDeviceFixture.h"
#include "test_descrambler.h"

#include <qvemu/DataFile.h>

using namespace cuitest;

// The text reply holds two characters per data byte plus 40 more, so n = 3145728 gives 6291496
// characters. The buffer allows 4096 beyond the 2n.
TEST_F(CuiDeviceTest, FullDataFilePacedReadsBackExactly) {
    attach(qvemu::ArmbandKind::RX720, true);
    const std::size_t n = 3145728;
    const std::string key = "0123456789ABCDEF0123456789ABCDEF";
    model->dataFile().setFile(qvemu::DataFileBuilder::pattern(n, 77));
    auto [r, text] = send(24, "ret X " + key, 0, static_cast<unsigned>(2 * n + 4096));
    ASSERT_EQ(r, static_cast<int>(2 * n + 40));
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(testscramble::readDump(text, key, back));
    EXPECT_TRUE(back == model->dataFile().file());
    auto log = model->dataFile().bulkRequests();
    // 357 full requests of 8800 bytes cover 3141600 bytes, and the last one asks for the remaining
    // 4128.
    ASSERT_EQ(log.size(), 358u);
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].offset, 8800 * i);
        EXPECT_EQ(log[i].length, i + 1 < log.size() ? 8800u : n % 8800);
        // The cast takes the difference modulo 256, so the step from id 255 to 0 still counts as
        // 1.
        if (i) {
            EXPECT_EQ(static_cast<std::uint8_t>(log[i].transferId - log[i - 1].transferId), 1);
        }
    }
}
