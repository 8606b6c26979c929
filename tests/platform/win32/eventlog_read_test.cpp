/*
 * Checks how ReadEventLogA picks records and moves the position kept by the reader handle. The
 * fixture writes five entries to a fresh log and opens one reader, so record numbers start at 1
 * and match the event ids. Most checks go through numbers(), which reduces a read to its record
 * numbers in the order returned. Since successive reads on the handle share its position, the
 * order of calls within a test is part of what it checks.
 */
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winevt.h"

#include "eventlog_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

class EventLogReadTest : public EventLogWin32Test
{
protected:
    void SetUp() override
    {
        EventLogWin32Test::SetUp();
        // A skip or fatal assertion in the base SetUp returns only from that function, so it has
        // to be tested for here before anything is reported.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Equal strings make the five records equally long, which lets a size measured on the
        // first one fit each of the others.
        for (DWORD id = 1; id <= 5; ++id)
            report(id, {"same-size"});
        reader_ = OpenEventLogA(nullptr, "System");
        ASSERT_NE(reader_, nullptr);
    }
    void TearDown() override
    {
        // The reader is closed before the base class drops the machine and deletes its directory.
        if (reader_)
            CloseEventLog(reader_);
        EventLogWin32Test::TearDown();
    }

    std::vector<DWORD> numbers(DWORD flags, DWORD offset = 0, DWORD size = 65536)
    {
        std::vector<DWORD> out;
        for (const ParsedEventRecord &r : read(reader_, flags, offset, size))
            out.push_back(r.head.RecordNumber);
        return out;
    }

    HANDLE reader_ = nullptr;
};

// A read needs one mode and one direction; these pair the sequential mode with each direction.
constexpr DWORD kForwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
constexpr DWORD kBackwards = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;

TEST_F(EventLogReadTest, SequentialReadGoesOnFromWhereItStopped)
{
    // 16 bytes cannot hold even a record header. The failed call has to overwrite the 7 in got
    // with 0 and put the size of the next record in needed, without moving past that record.
    std::vector<uint8_t> buffer(16);
    DWORD got = 7, needed = 0;
    ASSERT_FALSE(ReadEventLogA(reader_, kForwards, 0, buffer.data(), 16, &got, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(got, 0u);
    ASSERT_GT(needed, sizeof(EVENTLOGRECORD));

    // A buffer for exactly one record reads one at a time.
    for (DWORD expected = 1; expected <= 5; ++expected)
        EXPECT_EQ(numbers(kForwards, 0, needed), std::vector<DWORD>{expected});
    buffer.resize(65536);
    // After record 5 the call fails with the end-of-file code instead of succeeding with zero
    // bytes.
    EXPECT_FALSE(ReadEventLogA(reader_, kForwards, 0, buffer.data(), 65536, &got, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));

    // An entry written after the end is read next.
    report(6);
    EXPECT_EQ(numbers(kForwards), std::vector<DWORD>{6});
}

TEST_F(EventLogReadTest, BackwardsFromTheNewest)
{
    // A new handle has no position yet, so the first backwards read starts at record 5 and one
    // call returns all five, newest first.
    EXPECT_EQ(numbers(kBackwards), (std::vector<DWORD>{5, 4, 3, 2, 1}));
    std::vector<uint8_t> buffer(4096);
    DWORD got = 0, needed = 0;
    EXPECT_FALSE(ReadEventLogA(reader_, kBackwards, 0, buffer.data(), 4096, &got, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
}

TEST_F(EventLogReadTest, SeekStartsAtTheRecordAndMovesThePosition)
{
    // The record named by the offset is itself included: seeking to 3 backwards gives 3, 2, 1.
    EXPECT_EQ(numbers(EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ, 3), (std::vector<DWORD>{3, 2, 1}));
    // 150 bytes have room for one of these records but not two, so the read stops after 4. The
    // sequential read that follows then yields 5, which shows that a seek leaves its position
    // behind.
    EXPECT_EQ(numbers(EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 4, 150), std::vector<DWORD>{4});
    EXPECT_EQ(numbers(kForwards), std::vector<DWORD>{5});
}

TEST_F(EventLogReadTest, BadFlagsAndOffsetsAreInvalid)
{
    struct Case {
        const char *name;
        DWORD flags;
        DWORD offset;
    } cases[] = {
        {"SeekMissingRecord", EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 99},
        {"SeekZero", EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 0},
        {"BothModes", EVENTLOG_SEEK_READ | EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 1},
        {"NoDirection", EVENTLOG_SEQUENTIAL_READ, 0},
        {"BothDirections", EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ, 0},
        {"UnknownFlag", kForwards | 0x100, 0},
    };
    std::vector<uint8_t> buffer(4096);
    for (const Case &c : cases) {
        DWORD got = 0, needed = 0;
        // Cleared for each row, so that a code left by the previous row cannot satisfy the check.
        SetLastError(0);
        EXPECT_FALSE(ReadEventLogA(reader_, c.flags, c.offset, buffer.data(), 4096, &got, &needed)) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.name;
    }
    DWORD got = 0;
    // The pointer for the needed size is required even when the buffer would be large enough.
    EXPECT_FALSE(ReadEventLogA(reader_, kForwards, 0, buffer.data(), 4096, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // None of them moved the position.
    EXPECT_EQ(numbers(kForwards).front(), 1u);
}

TEST_F(EventLogReadTest, ManyRecordsInOneCall)
{
    // Ids 6 to 150 join the five from SetUp, making 150 records. The 1 MiB buffer has to take them
    // in a single call, with no gap or repeat: element k holds number k + 1.
    for (DWORD id = 6; id <= 150; ++id)
        report(id, {"more"});
    std::vector<DWORD> all = numbers(kForwards, 0, 1 << 20);
    ASSERT_EQ(all.size(), 150u);
    for (DWORD k = 0; k < all.size(); ++k)
        EXPECT_EQ(all[k], k + 1);
}

} // namespace
