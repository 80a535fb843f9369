// The builds without the Bluetooth rows, and the help listing (its caches are
// process-wide, so this program holds its only cases).
#include "cui_test_support.h"

using testing::HasSubstr;

// Gives the shared fixture a GR24 armband, so every case here runs against that model. The cases
// check which rows this build offers, and by request counts that help and unknown names are
// settled without asking the armband.
class Cui24Test : public CuiTest {
protected:
    Cui24Test() : CuiTest(qvemu::ArmbandKind::GR24) {}
};

// Both halves sit in one case because their order matters: the first help must run with no armband
// to show the fallback texts, and the second must find the listing already cached.
TEST_F(Cui24Test, HelpWithoutAnArmbandThenFromTheCache) {
    fakepacket::install(nullptr);
    testing::internal::CaptureStdout();
    auto [r, text] = interp("help");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_THAT(text,
                testing::StartsWith("<Banner Not Available>Version not available\r\n  Data acquisition commands\r\n"
                                    "     channel - Review channel parameters\r\n"));
    EXPECT_THAT(text, HasSubstr("\r\n  System maintainance commands\r\n"));
    EXPECT_THAT(text, HasSubstr("           ? - Display this message\r\n"));
    EXPECT_THAT(text, testing::EndsWith("        long - Inspect or set a long (32 bit) memory location\r\n"));
    EXPECT_THAT(out, HasSubstr("Aurwell Version 5.2 <Banner Not Available>\r\n"));

    // a second help in the process asks the armband nothing
    fakepacket::install(&model);
    auto [r2, text2] = interp("help");
    EXPECT_EQ(r2, 0);
    // The second listing opens directly with the first heading, with neither banner nor version
    // text before it.
    EXPECT_THAT(text2, testing::StartsWith("\r\n  Data acquisition commands\r\n"));
    EXPECT_EQ(model.requestCount(), 0u);
    EXPECT_EQ(interp("?").second, text2);
}

TEST_F(Cui24Test, NoBluetoothRows) {
    const char* lines[] = {"get bluetoothname", "get bluetoothaddr", "set bluetoothname x", "get bt_link_data"};
    for (const char* line : lines) {
        auto [r, text] = interp(line);
        EXPECT_EQ(r, -1);
        EXPECT_THAT(text, HasSubstr("is an unrecognized command\r\n")) << line;
    }
    testing::internal::CaptureStdout();
    // With a trailing space and no value, the line ends in the usage text on standard output, not
    // in the unrecognized-command reply checked above.
    auto [r, text] = interp("set bluetoothname ");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_THAT(out, HasSubstr("usage: set <parameter>"));
    EXPECT_EQ(model.requestCount(), 0u);
}

TEST_F(Cui24Test, GetUsageListsEveryRow) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(interp("get").first, -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::StartsWith("usage: get <parameter> [value [value value]]\r\n\n"
                                         "where <parameter> is one of:\r\n\n    led\r\n    value\r\n"));
    EXPECT_THAT(out, testing::EndsWith("    orientation\r\n    timezonechange\r\n"));
    std::size_t rows = 0;
    // A row starts with a newline and four spaces, so counting that pattern counts rows. The
    // search resumes at p + 1 to step past the match just found.
    for (std::size_t p = out.find("\n    "); p != std::string::npos; p = out.find("\n    ", p + 1)) ++rows;
    EXPECT_EQ(rows, 69u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(interp("set").first, -1);
    out = testing::internal::GetCapturedStdout();
    rows = 0;
    for (std::size_t p = out.find("\n    "); p != std::string::npos; p = out.find("\n    ", p + 1)) ++rows;
    // The set listing has eight rows fewer than get; adding or removing a row in either means
    // changing its count here.
    EXPECT_EQ(rows, 61u);
}

// The full reply is compared, so label, number and line ending are all fixed for this model.
TEST_F(Cui24Test, ModelRowsOfThisArmband) {
    EXPECT_EQ(send("get capabilities").second, "Capabilities: 10\r\n");
    EXPECT_EQ(send("get productcode").second, "Product code: 200\r\n");
    EXPECT_EQ(send("get boardseries").second, "Series: 14\r\n");
}
