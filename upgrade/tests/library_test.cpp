// The libraries' own small functions, frames and built-in images, through
// their exports (shipped and test builds), without an armband.
#include "LibHandle.h"

#include <qvupgrade/LibSupport.h>
#include <qvupgrade/SrecUpgrade.h>
#include <qvupgrade/UpgradeApi.h>
#include <qvupgrade/Validate.h>

#include <qvboot/ImageBuilder.h>
#include <qvboot/TestImages.h>

#include <qv_settings.h>

#include <qvplatform/Log.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qvboot::Bytes;
using qvtest::LibHandle;

// the library's own cursor type: a call through a pointer of another type is undefined
using BuildLineFn = decltype(&buildLine);
using WriteHexFn = void (*)(unsigned char, char**);
using MapErrorFn = char* (*)(unsigned long, char*, unsigned long);
using NextMultipleFn = int (*)(int, int);
using NormalizeFn = const char* (*)(const char*, char*, unsigned long);
using SetLogDirFn = int (*)(const char*);
using TrimFn = char* (*)(char*);
using GetDefaultImageFn = unsigned char* (*)(unsigned long*);

// The pointer carries no length, so it must refer to at least 69 readable bytes; a shorter
// exported array would be read past its end.
Bytes frameOf(const unsigned char* p) { return Bytes(p, p + 69); }

// 0xAB, 3, 60, 0, source 14, destination, record, checksum, 0xBA x 4.
Bytes expectedFrame(std::uint32_t dst, std::uint8_t code, std::uint8_t seq, std::uint16_t addr, std::uint16_t size,
                    std::uint16_t value) {
    // Bytes 3 to 6 and 20 to 63 are not set below, so they stay zero and add nothing to the
    // checksum.
    Bytes f(69, 0);
    f[0] = 0xAB;
    f[1] = 3;
    f[2] = 60;
    f[7] = 14;
    // The destination goes in with its high byte first, unlike the address, size and value further
    // down, which go low byte first.
    f[8] = dst >> 24;
    f[9] = dst >> 16;
    f[10] = dst >> 8;
    f[11] = dst;
    f[12] = code;
    f[13] = seq;
    f[14] = addr & 0xFF;
    f[15] = addr >> 8;
    f[16] = size & 0xFF;
    f[17] = size >> 8;
    f[18] = value & 0xFF;
    f[19] = value >> 8;
    // The sum takes in bytes 1 to 63, so the leading 0xAB, the checksum itself and the 0xBA tail
    // stay out of it, and only the low eight bits are kept.
    unsigned sum = 0;
    for (int i = 1; i < 64; ++i) sum += f[i];
    f[64] = sum & 0xFF;
    for (int i = 65; i < 69; ++i) f[i] = 0xBA;
    return f;
}

TEST(Frames, TokenLibraryProtectAndRebootFrames) {
    LibHandle lib(qvtest::shippedLibrary(26));
    EXPECT_EQ(*lib.data<unsigned>("setprotectCommandData_len"), 69u);
    EXPECT_EQ(*lib.data<unsigned>("rebootCommandData_len"), 69u);
    EXPECT_EQ(frameOf(lib.data<unsigned char>("setprotectCommandData")),
              expectedFrame(0xFFFFFFFF, 0x93, 2, QV_PROTECT_GUARD_ADDRESS, 2, QV_PROTECT_GUARD_VALUE));
    Bytes reboot = frameOf(lib.data<unsigned char>("rebootCommandData"));
    EXPECT_EQ(reboot, expectedFrame(0xFFFFFFFF, 0x84, 0, 0, 0, 0));
    // A literal ties the checksum to a number that expectedFrame did not compute: 3 + 60 + 14 + 4
    // x 0xFF + 0x84 = 1229 = 0x4CD, of which 0xCD remains.
    EXPECT_EQ(reboot[64], 0xCD);
}

TEST(Frames, SrecLibrariesBootModeAndMergeBootFrames) {
    LibHandle lib24(qvtest::shippedLibrary(24));
    LibHandle lib25(qvtest::shippedLibrary(25));
    Bytes bootmode = expectedFrame(0xFFFFFFFE, 0x85, 0, 0, 0, 0);
    // Same checksum as the reboot frame, because the destination is one lower and the code one
    // higher, and the two cancel out in the sum.
    EXPECT_EQ(bootmode[64], 0xCD);
    EXPECT_EQ(frameOf(lib24.data<unsigned char>("bootmode")), bootmode);
    EXPECT_EQ(*lib24.data<unsigned>("bootmode_len"), 69u);
    EXPECT_EQ(lib24.symbol("mergeboot"), nullptr);
    EXPECT_EQ(frameOf(lib25.data<unsigned char>("bootmode")), bootmode);
    EXPECT_EQ(frameOf(lib25.data<unsigned char>("mergeboot")),
              expectedFrame(0xFFFFFFFF, 0x93, 10, QV_MERGEBOOT_GUARD_ADDRESS, 2, QV_MERGEBOOT_GUARD_VALUE));
}

TEST(Exports, EachLibraryExportsItsOwnEntryPoints) {
    for (int kind : {24, 25, 26}) {
        LibHandle lib(qvtest::shippedLibrary(kind));
        for (const char* name : {"doUpgrade", "doRestart", "getDefaultVersion", "getImageVersion", "getFirmware",
                                 "LoadDefaultImage", "MapErrorCode", "SetLogDir", "MyInitFunc", "MyTermFunc"}) {
            EXPECT_NE(lib.symbol(name), nullptr) << kind << " " << name;
        }
        // Only library 25 has the two Ex entry points; 24 must not export them either, so both
        // directions are compared.
        bool ex = kind == 25;
        EXPECT_EQ(lib.symbol("doUpgradeEx") != nullptr, ex) << kind;
        EXPECT_EQ(lib.symbol("doRestartEx") != nullptr, ex) << kind;
        EXPECT_EQ(lib.symbol("WaitForAck") != nullptr, kind == 26) << kind;
        EXPECT_EQ(lib.symbol("buildLine") != nullptr, kind != 26) << kind;
        EXPECT_EQ(lib.symbol("Transfer"), nullptr) << "internal names stay hidden";
    }
    // nothing pins a library in memory: closed, it is gone
    for (int kind : {24, 25, 26}) {
        std::string path = qvtest::testLibrary(kind);
        { LibHandle lib(path); }
        // RTLD_NOLOAD loads nothing and yields a handle only if the library is still resident, so
        // null proves the unload. The handle has to go out of scope first, hence the block of its
        // own above.
        EXPECT_EQ(dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << kind;
    }
}

struct LineCase {
    const char* name;
    Bytes record;  // the body from offset 16
    // Length of the line including its final carriage return, or -1 when no line can be built; in
    // that case the text below is not compared.
    int rc;
    std::string line;
};

class BuildLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(BuildLineTable, LineFromRecord) {
    const LineCase& c = GetParam();
    LibHandle lib(qvtest::shippedLibrary(24));
    auto buildLine = lib.fn<BuildLineFn>("buildLine");
    Bytes image = qvboot::makeImage("1", c.record);
    // Starts at 16 because makeImage puts a header of that length in front of the record.
    SrecCursor cursor{image.data(), image.size(), 16};
    // The filler makes a terminator or any other byte written directly behind the line visible.
    std::vector<char> line(128, '#');
    int rc = buildLine(&cursor, line.data(), 128);
    EXPECT_EQ(rc, c.rc);
    if (rc > 0) {
        // Built with an explicit length, since the line has no terminator to stop at.
        EXPECT_EQ(std::string(line.data(), rc), c.line);
        // The conditions keep the index inside the vector: a line filling all 128 bytes would have
        // nothing behind it, and the byte is then compared with itself.
        EXPECT_EQ(line[rc < 128 ? rc : 127], rc < 128 ? '#' : line[127]) << "no NUL, nothing behind the line";
        // A built line moves the cursor over the count byte and the bytes it counts: the
        // three-byte record takes it from 16 to 20, the end record from 16 to 17.
        EXPECT_EQ(cursor.position, 16 + c.record[0] + 1u);
    } else {
        // A refused record leaves the cursor where it was.
        EXPECT_EQ(cursor.position, 16u);
    }
}

// n must fit the single count byte, so at most 255. The filler is no matching checksum, and the
// 61-byte case still expects a line: buildLine formats a record without verifying it.
Bytes recordOf(std::size_t n) {
    Bytes r(n + 1, 0x5A);
    r[0] = static_cast<std::uint8_t>(n);
    return r;
}

// A data line takes 2n + 5 characters: two for the type, two for the count, two per counted byte
// and the carriage return. Three bytes give 11, 61 give 127, and 62 would need 129, more than the
// 128 on offer.
INSTANTIATE_TEST_SUITE_P(Srec, BuildLineTable,
                         ::testing::Values(LineCase{"ThreeBytes", {3, 0x12, 0x34, 0xAB}, 11, "S1031234AB\r"},
                                           LineCase{"EndRecord", {0}, 5, "S900\r"},
                                           LineCase{"SixtyOneBytes", recordOf(61), 127,
                                                    [] {
                                                        // 61 is 0x3D, so the text is 4 + 122 + 1 = 127
                                                        // characters long.
                                                        std::string l = "S13D";
                                                        for (int i = 0; i < 61; ++i) l += "5A";
                                                        return l + "\r";
                                                    }()},
                                           LineCase{"SixtyTwoBytes", recordOf(62), -1, ""},
                                           LineCase{"RecordPastTheImage", {5, 1, 2}, -1, ""},
                                           LineCase{"NoRecordLeft", {}, -1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Srec, WriteHexByteIsUpperCaseAndAdvances) {
    LibHandle lib(qvtest::shippedLibrary(24));
    auto writeHexByte = lib.fn<WriteHexFn>("writeHexByte");
    // Zeroed so that the string comparison finds an end whether or not writeHexByte writes one.
    char buffer[8] = {};
    char* p = buffer;
    writeHexByte(0xAB, &p);
    writeHexByte(0x0F, &p);
    EXPECT_EQ(p, buffer + 4);
    EXPECT_STREQ(buffer, "AB0F");
}

TEST(Support, MapErrorCodeTable) {
    LibHandle lib(qvtest::shippedLibrary(26));
    auto map = lib.fn<MapErrorFn>("MapErrorCode");
    struct {
        unsigned long code;
        // Capacity including the terminator: with 6 the text is cut to the five characters "0x7
        // (", and with 1 only the terminator fits.
        unsigned long size;
        const char* text;
    } cases[] = {
        {7, 64, "0x7 (ERROR_INSUFFICIENT_BUFFER)"},
        {0, 64, "0x0 (ERROR_FILE_NOT_FOUND)"},
        {3, 64, "0x3 (ERROR_SHARING_VIOLATION)"},
        {255, 64, "0xFF"},
        {8, 64, "0x8"},
        {7, 6, "0x7 ("},
        {255, 1, ""},
    };
    for (const auto& c : cases) {
        char buffer[64];
        // No zero is left in the buffer, so the terminator that ends the comparison must come from
        // the call, also where the text is cut.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(map(c.code, buffer, c.size), buffer);
        EXPECT_STREQ(buffer, c.text) << c.code << "/" << c.size;
    }
    char untouched[4] = {'a', 'b', 'c', 0};
    EXPECT_EQ(map(7, untouched, 0), untouched);
    EXPECT_STREQ(untouched, "abc") << "size 0 writes nothing";
    // The buffer pointer is handed back even when it is null, whatever size is claimed.
    EXPECT_EQ(map(7, nullptr, 10), nullptr);
}

TEST(Support, NextMultipleTable) {
    LibHandle lib(qvtest::shippedLibrary(26));
    auto next = lib.fn<NextMultipleFn>("NextMultiple");
    EXPECT_EQ(next(138, 5), 140);
    // Rounds up to a multiple of the second argument, so 69 becomes 70, while 70, already a
    // multiple, stays as it is.
    EXPECT_EQ(next(69, 5), 70);
    EXPECT_EQ(next(70, 5), 70);
    EXPECT_EQ(next(0, 5), 0);
    EXPECT_EQ(next(1, 64), 64);
    // Up means towards positive infinity: the next multiple of 5 from -3 is 0, not -5.
    EXPECT_EQ(next(-3, 5), 0);
    // A step of zero or less returns the number unchanged; dividing by zero would be undefined.
    EXPECT_EQ(next(7, 0), 7) << "m = 0 does nothing harmful";
    EXPECT_EQ(next(7, -4), 7);
}

TEST(Support, LogDirectoryAndTrailingSlash) {
    LibHandle lib(qvtest::shippedLibrary(24));
    auto setLogDir = lib.fn<SetLogDirFn>("SetLogDir");
    auto trim = lib.fn<TrimFn>("TrimTrailingSlash");
    EXPECT_EQ(setLogDir(nullptr), -1);
    EXPECT_EQ(setLogDir(""), -1);
    // 511 characters are the longest directory accepted and 512 are refused, as are null and the
    // empty string.
    EXPECT_EQ(setLogDir(std::string(511, 'd').c_str()), 0);
    EXPECT_EQ(setLogDir(std::string(512, 'd').c_str()), -1);
    EXPECT_EQ(setLogDir("C:\\logs\\"), 0);
    // A writable array, since trim takes a non-const pointer. The text ends in two backslashes and
    // just one of them is removed.
    char a[] = "C:\\logs\\\\";
    EXPECT_STREQ(trim(a), "C:\\logs\\");
    char b[] = "logs";
    EXPECT_STREQ(trim(b), "logs");
    // The empty string has no last character to look at, so it must come back as it is.
    char c[] = "";
    EXPECT_STREQ(trim(c), "");
    EXPECT_EQ(trim(nullptr), nullptr);
}

TEST(Support, NormalizePortTable) {
    LibHandle lib(qvtest::shippedLibrary(26));
    auto normalize = lib.fn<NormalizeFn>("NormalizePort");
    char buffer[50];
    const char* framework = "\\.\\COM3";
    // This compares pointers, not text: a name already in this form is returned itself and not
    // copied into the buffer.
    EXPECT_EQ(normalize(framework, buffer, sizeof buffer), framework) << "used unchanged";
    EXPECT_EQ(normalize(nullptr, buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(normalize("COM12", buffer, sizeof buffer), "\\\\.\\COM12");
    // The longest name that fits: 4 characters of prefix + 45 + the terminator = 50, the size of
    // the buffer. One more character gives null and a log entry.
    std::string fits(45, 'C');
    EXPECT_STREQ(normalize(fits.c_str(), buffer, sizeof buffer), ("\\\\.\\" + fits).c_str());
    qvp::LogCapture log;
    std::string tooLong(46, 'C');
    EXPECT_EQ(normalize(tooLong.c_str(), buffer, sizeof buffer), nullptr);
    EXPECT_TRUE(log.contains("NormalizePortName: insufficient buffer for " + tooLong + "\n"));
}

TEST(BuiltInImage, ShippedLibrariesHaveNone) {
    for (int kind : {24, 25, 26}) {
        LibHandle lib(qvtest::shippedLibrary(kind));
        char text[32];
        unsigned long capacity = sizeof text;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(lib.fn<QvGetDefaultVersionFn>("getDefaultVersion")("\\.\\COM1", text, &capacity), -1) << kind;
        // Created after the version query, so that the messages checked below come from doUpgrade
        // alone.
        qvp::LogCapture log;
        // no image at all: refused before any port is looked at
        EXPECT_EQ(lib.fn<QvDoUpgradeFn>("doUpgrade")(nullptr, nullptr, 0, "\\.\\COM1", nullptr), -1) << kind;
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.contains("getFirmware: using default image.\n"));
        EXPECT_TRUE(log.contains("doUpgrade: invalid or missing firmware image.\n"));
        EXPECT_FALSE(log.contains("performUpgrade"));
    }
}

TEST(BuiltInImage, EachTestBuildFindsItsOwnImage) {
    // all three at once: each must read its own section
    LibHandle lib24(qvtest::testLibrary(24));
    // The three handles stay open together through the loop, so a symbol or section shared between
    // the libraries would show up as a wrong image.
    LibHandle lib25(qvtest::testLibrary(25));
    LibHandle lib26(qvtest::testLibrary(26));
    const LibHandle* libs[] = {&lib24, &lib25, &lib26};
    int kinds[] = {24, 25, 26};
    for (int i = 0; i < 3; ++i) {
        const LibHandle& lib = *libs[i];
        unsigned long length = 0;
        unsigned char* image = lib.fn<GetDefaultImageFn>("GetDefaultImage")(&length);
        // Stops the test here, because the next line builds a range from the pointer.
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(Bytes(image, image + length), qvboot::builtInTestImage(kinds[i]));
        // The image comes from the library as an array the caller has to free, once per call.
        delete[] image;

        std::string version = qvboot::builtInTestVersion(kinds[i]);
        char text[32];
        unsigned long capacity = sizeof text;
        EXPECT_EQ(lib.fn<QvGetDefaultVersionFn>("getDefaultVersion")("\\.\\COM1", text, &capacity), 0);
        EXPECT_STREQ(text, version.c_str());
        // On return capacity holds the length of the version without its terminator, no longer the
        // size of the buffer.
        EXPECT_EQ(capacity, version.size());
        // A capacity equal to the length leaves no room for the terminator, so -3 is expected; a
        // six-character version needs seven. The null port in the call does not change that
        // answer.
        capacity = version.size();
        EXPECT_EQ(lib.fn<QvGetDefaultVersionFn>("getDefaultVersion")(nullptr, text, &capacity), -3);
    }
}

TEST(BuiltInImage, LibraryImageVersionSetsTheCapacity) {
    LibHandle lib(qvtest::shippedLibrary(24));
    // An empty body is enough, as the version is read without any record being present.
    Bytes image = qvboot::makeImage("9.2.22", {});
    char text[100];
    unsigned long capacity = sizeof text;
    EXPECT_EQ(lib.fn<QvGetImageVersionFn>("getImageVersion")(image.data(), image.size(), text, &capacity), 0);
    EXPECT_STREQ(text, "9.2.22");
    EXPECT_EQ(capacity, 6u);
}

struct CheckCase {
    const char* name;
    bool token;  // token body, else S-record body
    Bytes body;
    qvupgrade::ImageFault fault;
    // Zero-based index of the record at which the check stopped; 0 also when no fault is found.
    unsigned record;
};

// googletest finds this by argument lookup and prints the case name in failure messages, not the
// raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ImageCheckTable : public ::testing::TestWithParam<CheckCase> {};

// The checks on a buffer; an S-record image that passes builds every line up
// to its end record.
TEST_P(ImageCheckTable, FaultAndLines) {
    using qvupgrade::ImageFault;
    const CheckCase& c = GetParam();
    Bytes image = qvboot::makeImage("1", c.body);
    qvupgrade::ImageCheck check = c.token ? qvupgrade::CheckTokenImage(image.data(), image.size())
                                          : qvupgrade::CheckSrecImage(image.data(), image.size());
    EXPECT_EQ(check.fault, c.fault) << qvupgrade::ImageFaultText(check.fault);
    EXPECT_EQ(check.record, c.record);
    if (c.token || check.fault != ImageFault::None) {
        return;
    }
    LibHandle lib(qvtest::shippedLibrary(24));
    auto buildLine = lib.fn<BuildLineFn>("buildLine");
    SrecCursor cursor{image.data(), image.size(), 16};
    char line[128];
    for (;;) {
        int rc = buildLine(&cursor, line, sizeof line);
        // Also ends the loop on a bad image: a refused record would not move the cursor, and the
        // same call would repeat forever.
        ASSERT_GT(rc, 0);
        // The second character is the record type, and 9 marks the line built from the end record.
        if (line[1] == '9') {
            break;
        }
    }
}

// Works on its own copy, so the shared body stays intact for the other cases. Flipping the top bit
// shifts the sum by 128 modulo 256, which can never leave the checksum matching.
Bytes flipped(Bytes body, std::size_t at) {
    body[at] ^= 0x80;
    return body;
}

using qvupgrade::ImageFault;
// Each record takes 14 bytes: count, two address bytes, ten data bytes and checksum. The end
// record therefore sits at offset 42 and the body is 43 bytes long.
const Bytes kThree = qvboot::srecBody(0x100, qvboot::randomBytes(30, 2), 10);  // records at 0, 14, 28

// The offsets follow from that layout: 14 + 5 hits a data byte of record 1, and 28 + 1 an address
// byte of record 2. Cutting three bytes leaves 40, so record 2 runs out; cutting one removes just
// the end record, reported as record 3. The count-one record has a matching checksum, so its
// shortness is the only fault.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ImageCheckTable,
    ::testing::Values(CheckCase{"SrecValid", false, kThree, ImageFault::None, 0},
                      CheckCase{"SrecTrailingBytesAfterEnd", false,
                                [] {
                                    // Bytes behind the end record are not examined, so the extra
                                    // one does no harm.
                                    Bytes b = kThree;
                                    b.push_back(7);
                                    return b;
                                }(),
                                ImageFault::None, 0},
                      CheckCase{"SrecLongestRecord", false,
                                [] {
                                    // 58 data bytes plus two of address and one of checksum make a
                                    // count of 61, the largest accepted.
                                    Bytes b = qvboot::srecRecord(0, Bytes(58, 1));
                                    b.push_back(0);
                                    return b;
                                }(),
                                ImageFault::None, 0},
                      CheckCase{"SrecDataByteChanged", false, flipped(kThree, 14 + 5), ImageFault::BadChecksum, 1},
                      CheckCase{"SrecAddressChanged", false, flipped(kThree, 28 + 1), ImageFault::BadChecksum, 2},
                      CheckCase{"SrecCountOne", false, Bytes{1, 0xFE, 0}, ImageFault::ShortRecord, 0},
                      CheckCase{"SrecCountSixtyTwo", false,
                                [] {
                                    // One data byte more gives a count of 62, whose line would not
                                    // fit the 128-byte buffer.
                                    Bytes b = qvboot::srecRecord(0, Bytes(59, 1));
                                    b.push_back(0);
                                    return b;
                                }(),
                                ImageFault::LongRecord, 0},
                      CheckCase{"SrecPastEnd", false, Bytes(kThree.begin(), kThree.end() - 3), ImageFault::PastEnd, 2},
                      CheckCase{"SrecNoEnd", false, Bytes(kThree.begin(), kThree.end() - 1), ImageFault::NoEndRecord,
                                3},
                      CheckCase{"SrecEndOnly", false, Bytes{0}, ImageFault::NothingToWrite, 0},
                      CheckCase{"SrecEmpty", false, Bytes{}, ImageFault::NoEndRecord, 0},
                      CheckCase{"TokenOneBlock", true, qvboot::tokenBody(1), ImageFault::None, 0},
                      CheckCase{"TokenHeaderOnly", true, Bytes{}, ImageFault::NothingToWrite, 0},
                      CheckCase{"TokenPartBlock", true, Bytes(65, 1), ImageFault::BadSize, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageCheck, NoImageOrNoHeader) {
    EXPECT_EQ(qvupgrade::CheckSrecImage(nullptr, 0).fault, ImageFault::NoHeader);
    // The cast selects the overload that takes a firmware object instead of a buffer and a length.
    EXPECT_EQ(qvupgrade::CheckTokenImage(static_cast<CFirmware*>(nullptr)).fault, ImageFault::NoHeader);
    // The body is valid, so the header byte changed next is the only reason for the refusal.
    Bytes image = qvboot::makeImage("1", qvboot::tokenBody(1));
    image[1] = 'X';
    EXPECT_EQ(qvupgrade::CheckTokenImage(image.data(), image.size()).fault, ImageFault::NoHeader);
    EXPECT_EQ(qvupgrade::CheckSrecImage(image.data(), 15).fault, ImageFault::NoHeader);
}

}  // namespace
