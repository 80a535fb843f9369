// The image container and the version queries, on byte tables.
#include <qvupgrade/Firmware.h>

#include <qvboot/ImageBuilder.h>

#include "Str.h"

#include <qvplatform/Log.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qvboot::Bytes;

const char kKey[] = "3F2A9C41D07E65B8A1C4E9F0327D5B6E";

// Takes ints so that character literals and plain numbers can be mixed in one list without a cast
// for each.
Bytes raw(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) {
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

// A header whose bytes 2..15 all hold characters: no NUL.
Bytes headerWithoutNul() {
    // Two magic bytes and the 14 letters 'a' to 'n' fill the 16 header bytes exactly.
    Bytes h = {'K', 'R'};
    for (int i = 0; i < 14; ++i) {
        h.push_back(static_cast<std::uint8_t>('a' + i));
    }
    return h;
}

// One call of GetImageVersion: capacity goes in, capacityOut is what the variable holds
// afterwards. The text is compared only when rc is 0 and a buffer was passed.
struct VersionCase {
    const char* name;
    Bytes image;
    bool nullImage;
    unsigned long capacity;
    bool nullText;
    int rc;
    std::string text;
    unsigned long capacityOut;
};

class ImageVersionTable : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ImageVersionTable, ResultTextAndCapacity) {
    const VersionCase& c = GetParam();
    char text[64];
    // The filler makes a write on a failing call visible in text[0].
    std::memset(text, 'x', sizeof text);
    unsigned long capacity = c.capacity;
    // The parameter is const, so the call gets a writable copy.
    Bytes image = c.image;
    int rc =
        GetImageVersion(c.nullImage ? nullptr : image.data(), image.size(), c.nullText ? nullptr : text, &capacity);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(capacity, c.capacityOut);
    if (rc == 0 && !c.nullText) {
        EXPECT_EQ(std::string(text), c.text);
    } else if (!c.nullText) {
        EXPECT_EQ(text[0], 'x') << "nothing is written on failure";
    }
}

// The capacity passed in must leave room for the NUL, but the one handed back does not count it:
// "1.2.3" fails with -3 at 5, and at 6 succeeds and returns 5. A failing call leaves the capacity
// as it was. Thirteen characters is the longest version, since the 16 header bytes also hold two
// magic bytes and the NUL. With a null text the call only reports the length, 6 for "9.2.22".
INSTANTIATE_TEST_SUITE_P(
    Container, ImageVersionTable,
    ::testing::Values(VersionCase{"NullImage", {}, true, 64, false, -1, "", 64},
                      VersionCase{"FifteenBytes", raw({'K', 'R', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false, 64,
                                  false, -2, "", 64},
                      VersionCase{"EmptyVersion", qvboot::makeImage("", {}), false, 64, false, 0, "", 0},
                      VersionCase{"CapacityEqualsLength", qvboot::makeImage("1.2.3", {}), false, 5, false, -3, "", 5},
                      VersionCase{"CapacityOneMore", qvboot::makeImage("1.2.3", {}), false, 6, false, 0, "1.2.3", 5},
                      VersionCase{"ThirteenCharacters", qvboot::makeImage("ABCDEFGHIJKLM", {1, 2}), false, 64, false, 0,
                                  "ABCDEFGHIJKLM", 13},
                      VersionCase{"NoNulInHeader", headerWithoutNul(), false, 64, false, -2, "", 64},
                      VersionCase{"NoNulAndBodyFollows",
                                  [] {
                                      Bytes b = headerWithoutNul();
                                      // This NUL is at offset 16, just behind the header, so a
                                      // search that ran on into the body would wrongly find an
                                      // end.
                                      b.push_back(0);
                                      return b;
                                  }(),
                                  false, 64, false, -2, "", 64},
                      VersionCase{"SizeQuery", qvboot::makeImage("9.2.22", {}), false, 64, true, 0, "", 6}),
    [](const auto& info) { return std::string(info.param.name); });

Bytes wrongMagic() {
    Bytes b = qvboot::makeImage("1.0", {});
    // Only the second magic byte changes, so nothing else can be the cause of the refusal.
    b[1] = 'X';
    return b;
}

TEST(Container, WrongMagicIsNotAnImage) {
    Bytes image = wrongMagic();
    unsigned long capacity = 64;
    EXPECT_EQ(GetImageVersion(image.data(), image.size(), nullptr, &capacity), -2);
    EXPECT_FALSE(IsValidFirmwareHeader(image.data(), image.size()));
}

TEST(Container, NullCapacityIsRefused) {
    Bytes image = qvboot::makeImage("1.0", {});
    char text[16];
    // A null capacity gives the same code as a buffer that is too small.
    EXPECT_EQ(GetImageVersion(image.data(), image.size(), text, nullptr), -3);
}

TEST(Container, SixteenBytesAreAValidEmptyImage) {
    Bytes image = qvboot::makeImage("", {});
    ASSERT_EQ(image.size(), 16u);
    CFirmware firmware(image.data(), static_cast<unsigned int>(image.size()));
    EXPECT_TRUE(firmware.IsValid());
    // Starts non-empty, so the empty result shows that GetVersion replaced the text.
    CStr version("old");
    EXPECT_EQ(firmware.GetVersion(version), 0);
    EXPECT_STREQ(version.Buffer(), "");
}

TEST(Container, HeaderWithoutNulPassesOnlyTheHeaderTest) {
    Bytes image = headerWithoutNul();
    image.push_back(0);
    CFirmware firmware(image.data(), static_cast<unsigned int>(image.size()));
    // The header test does not ask for a terminated version, but IsValid does. GetVersion reports
    // -1 here, where GetImageVersion gives -2 for such a header.
    EXPECT_TRUE(IsValidFirmwareHeader(image.data(), image.size()));
    EXPECT_FALSE(firmware.IsValid());
    CStr version;
    EXPECT_EQ(firmware.GetVersion(version), -1);
}

TEST(Container, ScrambledImageIsUnscrambledOnceWithItsKey) {
    Bytes plain = qvboot::makeImage("3.1.4", qvboot::tokenBody(2));
    Bytes scrambled = qvboot::scramble(plain, kKey);
    // If scrambling changed nothing, the comparisons below would prove nothing.
    ASSERT_NE(plain, scrambled);
    CFirmware firmware(kKey, scrambled.data(), static_cast<unsigned int>(scrambled.size()));
    EXPECT_TRUE(firmware.IsValid());
    unsigned char* first = firmware.GetImage();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Bytes(first, first + plain.size()), plain);
    EXPECT_EQ(firmware.GetImage(), first) << "the copy is made once";
    CStr version;
    EXPECT_EQ(firmware.GetVersion(version), 0);
    EXPECT_STREQ(version.Buffer(), "3.1.4");

    // the same key again drops the copy; the next one is made afresh
    firmware.SetKey(kKey);
    // Compared by content and not with the first pointer, because a fresh allocation may land at
    // the same address.
    unsigned char* second = firmware.GetImage();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Bytes(second, second + plain.size()), plain);
    // the stored bytes stay scrambled: a plain copy of them is not valid
    CFirmware other;
    // Only the stored bytes are taken over, not the key, so GetImage on this container returns
    // them still scrambled.
    other.SetImage(firmware);
    EXPECT_EQ(Bytes(other.GetImage(), other.GetImage() + other.GetImageLength()), scrambled);
}

TEST(Container, RefusedOrWrongKeyGivesNoValidImage) {
    Bytes plain = qvboot::makeImage("3.1.4", {});
    Bytes scrambled = qvboot::scramble(plain, kKey);
    // A refused key shows as a null image, so GetImage has to be checked before its result is
    // used.
    CFirmware shortKey("12AB", scrambled.data(), static_cast<unsigned int>(scrambled.size()));
    EXPECT_EQ(shortKey.GetImage(), nullptr) << "the scrambler refuses a key that short";
    EXPECT_FALSE(shortKey.IsValid());

    CFirmware wrongKey("00000000000000000000000000000000", scrambled.data(),
                       static_cast<unsigned int>(scrambled.size()));
    EXPECT_FALSE(wrongKey.IsValid());

    qvp::LogCapture log;
    std::string keyText = "00000000000000000000000000000000";
    // getFirmware hands back null instead of an invalid container, and logs its choice of image
    // before it tests the header.
    EXPECT_EQ(getFirmware(keyText.c_str(), scrambled.data(), static_cast<long>(scrambled.size())), nullptr);
    EXPECT_TRUE(log.contains("getFirmware: using supplied image.\n"));
    EXPECT_TRUE(log.contains("getFirmware: invalid header.\n"));
}

TEST(Container, SelfAssignmentKeepsTheImage) {
    Bytes plain = qvboot::makeImage("7.7", qvboot::tokenBody(1));
    CFirmware firmware(plain.data(), static_cast<unsigned int>(plain.size()));
    // The source pointer lies in the container's own buffer, so SetImage must not release that
    // buffer before it has taken the bytes.
    firmware.SetImage(firmware.GetImage(), firmware.GetImageLength());
    ASSERT_NE(firmware.GetImage(), nullptr);
    EXPECT_EQ(Bytes(firmware.GetImage(), firmware.GetImage() + firmware.GetImageLength()), plain);
    firmware.SetImage(firmware);
    EXPECT_EQ(Bytes(firmware.GetImage(), firmware.GetImage() + firmware.GetImageLength()), plain);
}

TEST(Container, SetImageKeepsTheKeyAndDropsTheCopy) {
    Bytes a = qvboot::makeImage("1.0", {});
    Bytes b = qvboot::makeImage("2.0", {});
    Bytes sa = qvboot::scramble(a, kKey);
    Bytes sb = qvboot::scramble(b, kKey);
    CFirmware firmware(kKey, sa.data(), static_cast<unsigned int>(sa.size()));
    CStr version;
    // This call makes the unscrambled copy of the first image. If SetImage kept that copy, the
    // next GetVersion would still answer "1.0".
    ASSERT_EQ(firmware.GetVersion(version), 0);
    EXPECT_STREQ(version.Buffer(), "1.0");
    firmware.SetImage(sb.data(), static_cast<unsigned int>(sb.size()));
    ASSERT_EQ(firmware.GetVersion(version), 0);
    EXPECT_STREQ(version.Buffer(), "2.0");
    // Dropping the key also drops the copy made with it, so the scrambled bytes themselves are
    // tested.
    firmware.SetKey(nullptr);
    EXPECT_FALSE(firmware.IsValid()) << "without the key the stored bytes are scrambled";
}

TEST(Container, SuppliedImageWinsAndAPlainOneNeedsNoKey) {
    Bytes plain = qvboot::makeImage("5.5", {});
    qvp::LogCapture log;
    CFirmware* firmware = getFirmware(nullptr, plain.data(), static_cast<long>(plain.size()));
    ASSERT_NE(firmware, nullptr);
    EXPECT_TRUE(log.contains("getFirmware: using supplied image.\n"));
    EXPECT_FALSE(log.contains("invalid header"));
    // The caller owns the container that getFirmware returns.
    delete firmware;
    EXPECT_EQ(getFirmware(nullptr, plain.data(), -1), nullptr) << "a negative length";
}

TEST(Container, WithoutBuiltInImageNothingIsLoaded) {
    // this test program has no DEFAULT_IMAGE section
    unsigned long length = 77;
    // The resource id is tested before the length is touched, hence the odd start value 77.
    EXPECT_EQ(LoadDefaultImage(nullptr, 10001, "IMAGE", nullptr, &length), -1);
    EXPECT_EQ(length, 77u) << "another resource id leaves the length alone";
    // A null buffer asks for the size only. Without an image that succeeds with length 0, and the
    // type name "ANY" is accepted as well.
    EXPECT_EQ(LoadDefaultImage(nullptr, 10000, "ANY", nullptr, &length), 0);
    EXPECT_EQ(length, 0u);
    unsigned char buffer[4];
    length = sizeof buffer;
    ::testing::internal::CaptureStderr();
    // With a buffer the same missing image is an error, and its message goes to stderr rather than
    // to the log. Each capture has to be fetched before the next one starts.
    EXPECT_EQ(LoadDefaultImage(nullptr, 10000, "IMAGE", buffer, &length), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not load image section");

    qvp::LogCapture log;
    ::testing::internal::CaptureStderr();
    // A null image makes getFirmware turn to the built-in one. Loading fails before there is a
    // header to test, so "invalid header" must not be logged.
    EXPECT_EQ(getFirmware(kKey, nullptr, 0), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not load image section");
    EXPECT_TRUE(log.contains("getFirmware: using default image.\n"));
    EXPECT_FALSE(log.contains("invalid header"));

    unsigned long size = 5;
    ::testing::internal::CaptureStderr();
    // On failure the caller's size stays at 5, so the returned pointer has to be checked and not
    // the size.
    EXPECT_EQ(GetDefaultImage(&size), nullptr);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(size, 5u);
    char text[16];
    unsigned long capacity = sizeof text;
    ::testing::internal::CaptureStderr();
    // The version query depends on the same built-in image and so fails too, although the buffer
    // is large enough.
    EXPECT_EQ(GetDefaultVersion("\\\\.\\COM1", text, &capacity), -1);
    (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
