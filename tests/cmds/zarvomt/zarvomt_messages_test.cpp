// The reporter, the printer, the environment's display settings and the
// class and system codes.
#include "zarvomt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zarvomt_messages_test
{

namespace
{

// Calls the text, settings and code functions directly, with no library bound, and compares what
// they print, return or store. Most tests walk a table of inputs and expected texts. They share no
// fixture, so a test that changes zarvomtQuietOutput, zarvomtDisplay or an environment variable
// puts it back itself before it ends, or later tests in the process would see the change.
struct Report {
    int32_t code;
    uint32_t number;
    const char *message;
    const char *stderrText;
};

// The code picks the kind of report and the number picks the text within it; a pair without a text
// falls back to Command failed. Codes 7 and 8 take the caller's message instead, 7 with the ERROR
// prefix and 8 without.
TEST(ReportError, EachCodeReportsItsText)
{
    const Report cases[] = {
        {-2, 0x0EBAD005, nullptr, "\nERROR: No such device.\n\n"},
        {-2, 0x0EBAD001, nullptr, "\nERROR: Internal library error.\n\n"},
        {-2, 0x0EBAD000, nullptr, "\nCommand failed.\n\n"},
        {1, 0x0EBAD008, nullptr, "\nERROR: Unable to open file or library.\n\n"},
        {-1, 0x5, nullptr, "\nERROR: System error (0x5).\n\n"},
        {-3, 0x8170, nullptr, "\nERROR: Device not found.\n\n"},
        {-3, 0x1234, nullptr, "\nCommand failed.\n\n"},
        {-4, 0x22, nullptr, "\nERROR: Driver extension error (0x22).\n\n"},
        {7, 0, "Bad dev value 100%d", "\nERROR: Bad dev value 100%d\n\n"},
        {8, 0, "plain text", "plain text\n\n"},
        {42, 0, nullptr, "\nCommand failed.\n\n"},
    };
    for (const Report &c : cases) {
        OxavLibError_t error;
        // Filled with a non-zero pattern so that fields the reporter failed to set would show, the
        // empty function name included.
        memset(&error, 0x5A, sizeof error);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ZarvomtReportError(c.code, c.number, c.message, &error), 2);
        std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, c.stderrText) << c.code;
        EXPECT_EQ(error.errStatus, c.code);
        EXPECT_EQ(error.errCode, c.number);
        // The stored message is the printed one without its two final newlines; a leading newline
        // is kept.
        EXPECT_EQ(std::string(error.errMsg) + "\n\n", c.stderrText);
        EXPECT_STREQ(error.pErrExtra.errXtrModule, "zarvomt");
        EXPECT_STREQ(error.pErrExtra.errXtrFunc, "");
    }
    // Code 0 reports nothing whatever the number is, and accepts a null error block.
    EXPECT_EQ(ZarvomtReportError(0, 0x0EBAD005, nullptr, nullptr), 0);
}

// An unknown class of code still gives a text, with the number in hexadecimal.
TEST(ErrorText, DriverStatusesHaveTheirTexts)
{
    EXPECT_STREQ(ZarvomtErrorText(-3, 0x81D0), "Timeout error.");
    EXPECT_STREQ(ZarvomtErrorText(-3, 0x8111), "Device I/O is already suspended.");
    EXPECT_STREQ(ZarvomtErrorText(-3, 0), "Success.");
    EXPECT_STREQ(ZarvomtErrorText(5, 0x10), "Unknown error (0x10).");
}

TEST(Print, LongTextsArePrintedWholeAndPercentSignsAsText)
{
    std::string big(5000, 'q');
    testing::internal::CaptureStdout();
    // 5000 letters, the bar and the four characters of 100% make 5005, so the return value is the
    // full length printed. The percent sign comes from an argument and is not read as a format.
    EXPECT_EQ(ZarvomtPrint("%s|%s", big.c_str(), "100%"), 5005);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), big + "|100%");
}

TEST(Print, AProgramWithoutAConsolePrintsNothing)
{
    // With the flag set the printer returns 0, the number of characters it really wrote.
    zarvomtQuietOutput = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZarvomtPrint("Warning:Error occurred loading saved driver state from file %s\n", "f"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    zarvomtQuietOutput = 0;
}

TEST(DisplayEnvironment, WidthsOutsideTheRangeAreIgnored)
{
    struct Case {
        const char *value;
        int32_t width;
    } cases[] = {{"200", 80}, {"79", 80}, {"120abc", 120}, {"160", 160}, {"x", 80}};
    for (const Case &c : cases) {
        // Set back in each pass, because a refused value leaves the old width: 200 and 79 end at
        // 80 for that reason, and 120abc is read up to its digits.
        zarvomtDisplay.width = 80;
        setenv("QV_DISPLAY_WIDTH", c.value, 1);
        ZarvomtReadDisplayEnv();
        EXPECT_EQ(zarvomtDisplay.width, c.width) << c.value;
    }
    unsetenv("QV_DISPLAY_WIDTH");
    zarvomtDisplay.width = 80;
}

TEST(DisplayEnvironment, SwitchesAndTimeStampStyles)
{
    setenv("QV_DISPLAY_TIME_STAMP", "time_verbose", 1);
    setenv("QV_SHOW_VORT_ALU_NUMBER", "TRUE", 1);
    setenv("QV_SHOW_VORT_LUN_NAMES", "0", 1);
    // A word that is neither true nor false ends at 1 here, unlike the explicit 0 given for the
    // LUN names.
    setenv("QV_SHOW_VORT_OWNING_SP", "maybe", 1);
    ZarvomtReadDisplayEnv();
    EXPECT_EQ(zarvomtDisplay.timeStamps, 1);
    EXPECT_EQ(zarvomtDisplay.verboseTime, 1);
    EXPECT_EQ(zarvomtDisplay.showVortAluNumber, 1);
    EXPECT_EQ(zarvomtDisplay.showVortLunNames, 0);
    EXPECT_EQ(zarvomtDisplay.showVortOwningSp, 1);
    // Turns off the time stamps that time_verbose switched on above.
    setenv("QV_DISPLAY_TIME_STAMP", "FALSE", 1);
    ZarvomtReadDisplayEnv();
    EXPECT_EQ(zarvomtDisplay.timeStamps, 0);
    for (const char *v : {"QV_DISPLAY_TIME_STAMP", "QV_SHOW_VORT_ALU_NUMBER", "QV_SHOW_VORT_LUN_NAMES",
                          "QV_SHOW_VORT_OWNING_SP"})
        unsetenv(v);
    zarvomtDisplay = ZarvomtDisplaySettings{80, 0, 0, 1, 1, 1, 0};
}

// Matching is case-sensitive. An unknown or null class gives 14, one past the 13 of bv, while an
// unknown system gives -1.
TEST(Codes, ClassesAndSystemsAreNamedExactly)
{
    EXPECT_EQ(ZarvomtClassIndex("kald"), 0);
    EXPECT_EQ(ZarvomtClassIndex("generic"), 7);
    EXPECT_EQ(ZarvomtClassIndex("bv"), 13);
    EXPECT_EQ(ZarvomtClassIndex("Kald"), 14);
    EXPECT_EQ(ZarvomtClassIndex(nullptr), 14);
    EXPECT_EQ(ZarvomtOsType("WINDOWS"), 4);
    EXPECT_EQ(ZarvomtOsType("LINUX"), 5);
    EXPECT_EQ(ZarvomtOsType("windows"), -1);
    EXPECT_EQ(ZarvomtOsType(""), -1);
}

TEST(HexDump, SixteenBytesALine)
{
    uint8_t bytes[18];
    // Steps of 15 reach exactly 255 at index 17, so the bytes cover both ends of the range without
    // overflowing.
    for (int i = 0; i < 18; ++i)
        bytes[i] = static_cast<uint8_t>(i * 15);
    testing::internal::CaptureStdout();
    // Eighteen bytes give a full line of sixteen and a rest of two. Each cell, the last included,
    // is followed by a space, and a blank line closes the dump.
    ZarvomtHexDump(bytes, 18);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 \nf0 ff \n\n");
}

} // namespace
} // namespace zarvomt_messages_test
