/*
 * Checks how an error code becomes an error object: code 0 gives none, a known code gets its table
 * text, and a code above QV_ERROR_LAST gets a text built around the number. Further tests cover
 * two influences on the result: the caller's extra info, which overrides the standard entries, and
 * the installed strings table, which translates the standard text. A local helper reduces the
 * result to its description for such comparisons.
 */
#include "QVError.h"

#include <qvplatform/LocalizedStrings.h>

#include <gtest/gtest.h>

namespace {
// Code 0 yields an empty optional, which must not be dereferenced; it shows up as "(none)" in a
// failed comparison instead.
std::string description(uint32_t code, const qvp::Dict* info = nullptr) {
    auto e = QVError::errorWithQVErrorCode(code, info);
    return e ? e->localizedDescription() : "(none)";
}
}  // namespace

TEST(QVError, TableTextsAndCodes) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {QV_ERROR, "General error"},
        {QV_ERROR_UNSUPPORTED, "Device or platform is unsupported"},
        {QV_ERROR_UNINITIALIZED, "API library not initialized."},
        {QV_ERROR_INVALID_PARAMETER, "Invalid parameter passed to method."},
        {QV_ERROR_INVALID_HANDLE, "Invalid or expired handle."},
        {QV_ERROR_ACCESS_DENIED, "Security violation."},
        {QV_ERROR_ALREADY_LATEST, "Firmware is up to date, nothing newer."},
        {QV_ERROR_INSUFFICIENT_MEMORY, "Not enough memory is available to process the call."},
        {QV_ERROR_INSUFFICIENT_BUFFER, "Data area passed to method is too small."},
        {QV_ERROR_ARMBAND_NOT_EMPTY, "Armband has data."},
        {QV_ERROR_MISSING, "Data value is missing."},
        {QV_ERROR_MISSING_DRIVER, "Driver not installed."},
        {QV_ERROR_MISSING_SUBJECT, "Subject config is missing or incomplete."},
        {QV_ERROR_MISSING_SERIALNUMBER, "Serial number not specified."},
        {QV_ERROR_DEVICE_COMM, "Communications error with device."},
        {QV_ERROR_USER_CANCEL, "Cancelled by user."},
        {QV_ERROR_INTERNAL, "An unexpected internal error occurred."},
        {QV_ERROR_PARSING, "Error while parsing armband data."},
        {QV_ERROR_NOT_IMPLEMENTED, "Feature is unavailable."},
        {QV_ERROR_BATTERY_TOO_LOW, "Armband battery level is too low."},
        {QV_ERROR_BUSY, "Required resource is in use."},
        {QV_ERROR_LIBRARY, "Could not load required library."},
        {QV_ERROR_SERVER_COMM, "Communications error with server"},
        {QV_ERROR_SERVER_PROCESSING, "Server could not process request"},
        {QV_ERROR_NOT_AUTHORIZED, "not authorized to access feature or device"},
        {26, "Unexpeceted error 26"},
        {1000, "Unexpeceted error 1000"},
        {0x80000000u, "Unexpeceted error -2147483648"},
        {0xFFFFFFFFu, "Unexpeceted error -1"},
    };
    for (const auto& c : cases) {
        auto e = QVError::errorWithQVErrorCode(c.code, nullptr);
        ASSERT_TRUE(e.has_value()) << c.code;
        EXPECT_EQ(e->domain(), "QVErrorDomain");
        EXPECT_EQ(e->code(), static_cast<int64_t>(c.code));  // zero-extended, never negative
        // The fallback text prints the code as a signed 32-bit number while code() keeps it
        // unsigned: 0x80000000 reads -2147483648 in the text but is 2147483648 as a code.
        EXPECT_EQ(e->localizedDescription(), c.text) << c.code;
        // With no extra info the description is the single entry.
        EXPECT_EQ(e->userInfo().size(), 1u);
        // The table ends at QV_ERROR_LAST; from 26 on there is no raw text, although an error
        // object is still made.
        if (c.code <= QV_ERROR_LAST) {
            EXPECT_STREQ(QVErrorText(c.code), c.text);
        } else {
            EXPECT_EQ(QVErrorText(c.code), nullptr);
        }
    }
    EXPECT_EQ(QVErrorText(0), nullptr);
    EXPECT_EQ(QVError::errorWithQVErrorCode(0xFFFFFFFFu)->code(), 4294967295LL);
}

TEST(QVError, CodeZeroGivesNoError) {
    // Even a supplied description does not turn code 0 into an error.
    qvp::Dict info{{qvp::kLocalizedDescriptionKey, qvp::Value("ignored")}};
    EXPECT_FALSE(QVError::errorWithQVErrorCode(0, &info).has_value());
    EXPECT_FALSE(QVError::errorWithQVErrorCode(0, nullptr).has_value());
}

TEST(QVError, AdditionalInfoIsAddedAndWins) {
    // The caller's description replaces the table text, which would be "Required resource is in
    // use."
    qvp::Dict busy{{qvp::kLocalizedDescriptionKey, qvp::Value("Another command  is in execution. Try again later.")}};
    auto e = QVError::errorWithQVErrorCode(QV_ERROR_BUSY, &busy);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 21);
    EXPECT_EQ(e->localizedDescription(), "Another command  is in execution. Try again later.");

    qvp::Dict reason{{qvp::kLocalizedFailureReasonKey, qvp::Value("device 3 is held")}, {"QVExtra", qvp::Value(7)}};
    e = QVError::errorWithQVErrorCode(QV_ERROR_ACCESS_DENIED, &reason);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->localizedDescription(), "Security violation.");
    EXPECT_EQ(e->localizedFailureReason(), "device 3 is held");
    EXPECT_EQ(e->userInfo().get("QVExtra").asInt64(), 7);
    // Three entries: the table's description, the given failure reason and QVExtra.
    EXPECT_EQ(e->userInfo().size(), 3u);

    qvp::Dict empty;
    EXPECT_EQ(description(QV_ERROR_INTERNAL, &empty), "An unexpected internal error occurred.");
}

TEST(QVError, DescriptionsComeFromTheStringsTable) {
    // The last key still holds %d, so the lookup takes place before the number is filled in.
    qvp::ScopedLocalizedStrings table({
        {"General error", "Allgemeiner Fehler"},
        {"Device or platform is unsupported", "Nicht unterstuetzt"},
        {"Unexpeceted error %d", "Unerwarteter Fehler %d (%s%n%%)"},
    });
    EXPECT_EQ(description(QV_ERROR), "General error");  // used unchanged
    EXPECT_EQ(description(QV_ERROR_UNSUPPORTED), "Nicht unterstuetzt");
    // A text with no entry in the table falls back to itself.
    EXPECT_EQ(description(QV_ERROR_INVALID_HANDLE), "Invalid or expired handle.");
    // only the code is filled in; nothing else of a translation is a conversion
    EXPECT_EQ(description(77), "Unerwarteter Fehler 77 (%s%n%)");
    // 0xFFFFFFFE is printed signed, as -2; %s and %n stay literal because no argument exists for
    // them, and %% shrinks to one percent sign.
    EXPECT_EQ(description(0xFFFFFFFEu), "Unerwarteter Fehler -2 (%s%n%)");
}

TEST(QVError, ErrorNamesMatchTheirCodes) {
    // Checked at compile time, so a renumbered constant breaks the build rather than a test run.
    static_assert(QV_SUCCESS == 0 && QV_ERROR_BUSY == 21 && QV_ERROR_NOT_AUTHORIZED == 25 && QV_ERROR_LAST == 25);
    static_assert(QV_SERVER_NO_NEWER_FIRMWARE == 16 && QV_SERVER_INVALID_DATA_REQUEST == 6 && QV_SERVER_LAST == 16);
}
