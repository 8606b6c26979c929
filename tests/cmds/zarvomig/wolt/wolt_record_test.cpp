// The engine's result texts, handle texts and the record's stored sizes.
#include "wolt_record.h"

#include "wolt_tech.h"

#include <gtest/gtest.h>

#include <string>

namespace wolt_record_test
{

namespace
{

// Plain tables check the conversions from numbers to text and the record's size arithmetic,
// without a database or a device. The error text combines two numbers: the result picks the prefix
// and the detail picks the message behind it. The name lookups differ in how they answer an
// unknown number, which callers have to allow for.
TEST(WoltErrorText, EachResultClassHasItsText)
{
    struct Case {
        uint32_t result;
        uint32_t detail;
        std::string text;
    } cases[] = {
        {0, 0, "success"},
        {100, 0, "DAVO error(0): Unknown error"},
        {100, 114, "DAVO error(114): Unknown error"},
        {100, 7, "DAVO error(7): Needs recovery"},
        {100, 49, "DAVO error(49): Unable to scrub the abandoned device.  Device is offline"},
        {100, 113, "DAVO error(113): Source and target disk should have the same block size"},
        {static_cast<uint32_t>(-3), 0x81A0, "DAVO_QV error(0x81a0): I/O error. (device is unavailable)"},
        {static_cast<uint32_t>(-3), 0x81C0, "DAVO_QV error(0x81c0): Device is busy."},
        {200, static_cast<uint32_t>(-30994), "DAVO_DB error(-30994): "},
        {600, 3, "DAVO_TEST error(3): "},
        {42, 7, "Unknown return code 42; unknown error code 7\n"},
    };
    for (const Case &c : cases) {
        // Copied into a string at once, because the next call writes its text into the same
        // buffer.
        std::string text = Wolt_ErrorText(c.result, c.detail);
        // For result 200 just the prefix is compared; the text that follows it is left open here.
        if (c.result == 200)
            EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        else
            EXPECT_EQ(text, c.text) << c.result << " " << c.detail;
    }
    // The buffer an earlier call left is overwritten.
    Wolt_ErrorText(100, 22);
    EXPECT_STREQ(Wolt_ErrorText(42, 7), "Unknown return code 42; unknown error code 7\n");
}

TEST(WoltHandle, ClusterHandlesPrintWithTheirLetterAndKeysCarryTheHandle)
{
    // A handle above 1000000 prints as "c" and the excess, so 1000007 gives "c7", while exactly
    // 1000000 stays a plain number.
    struct Case {
        uint32_t handle;
        const char *text;
    } cases[] = {{1000007, "c7"}, {1000000, "1000000"}, {5, "5"}};
    for (const Case &c : cases) {
        char text[16];
        Wolt_HandleText(c.handle, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    // The handle fills the low 32 bits and 0x321 stands above them.
    EXPECT_EQ(Wolt_Key(5), 0x32100000005ull);
}

TEST(WoltRecord, TheStoredLengthIs655AndTheTailAndTheCopyHoldsItWhole)
{
    EXPECT_EQ(Wolt_RecordStoredLength(160), 815u);
    EXPECT_EQ(Wolt_RecordStoredLength(0), 655u);
    // The allocation is at least one byte longer than the 655 bytes that are stored.
    EXPECT_GE(Wolt_RecordAllocLength(0), 656u);
    WoltMigrationRecord *record = Wolt_RecordAlloc(160);
    ASSERT_NE(record, nullptr);
    // The index works out to 159, the last byte of the 160-byte tail, which must read zero after
    // allocation.
    EXPECT_EQ(record->tech[159 - 8 + 8], 0);
    free(record);
}

TEST(WoltTexts, StatesOperationsAndTechnologiesAreNamed)
{
    EXPECT_STREQ(Wolt_StateText(6), "committedAndRedirected");
    EXPECT_STREQ(Wolt_StateText(42), "unknown");
    EXPECT_STREQ(Wolt_OpText(8), "cleanup");
    // An unknown operation gives null, unlike an unknown state or technology, so a caller has to
    // test it before printing.
    EXPECT_EQ(Wolt_OpText(3), nullptr);
    EXPECT_STREQ(Wolt_TechText(7), "TEST");
    EXPECT_STREQ(Wolt_TechText(1), "unknown");
}

} // namespace

} // namespace wolt_record_test
