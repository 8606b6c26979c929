// Native opens of disks and partitions and the pass-through commands on
// them, against a scripted kernel socket that knows one partition.
#include "fake_dsm.h"

#include "oxav_mpapi/dsm_access.h"

#include "qvwin/windows.h"
#include "qv/storport/ioctl.h"

#include <cstring>

namespace nt_passthrough_test
{

namespace
{

// Checks how device names become native paths and how the two pass-through commands treat what a
// disk answers. The fixture's callback plays the disk: it notes the first CDB byte of each
// request, serves an inquiry at once, and takes the outcome of other commands from a queue the
// test fills. Results are then compared with the recorded opens and commands, which shows whether
// a request was sent, and how often.
std::string narrow(const WCHAR *w)
{
    std::string s;
    for (; *w; ++w)
        s += static_cast<char>(*w);
    return s;
}

TEST(OxavDevNameToNtPath, NamesMapToTheirNativePaths)
{
    struct Case {
        const char *name;
        const char *path;
    } cases[] = {
        {"harddisk2\\Partition1", "\\Device\\harddisk2\\Partition1"},
        {"harddisk3", "\\Device\\harddisk3\\Partition0"},
        {"\\\\.\\harddisk4", "\\Device\\harddisk4\\Partition0"},
        {"\\DEVICE\\Harddisk0\\DR0", "\\DEVICE\\Harddisk0\\DR0"},
        {"\\\\.\\C:", "\\??\\C:"},
        {"5", "\\Device\\harddisk5\\Partition0"},
    };
    for (const Case &c : cases) {
        WCHAR wide[260];
        ASSERT_EQ(OxavDevNameToNtPath(c.name, wide), 0u) << c.name;
        EXPECT_EQ(narrow(wide), c.path) << c.name;
    }
    WCHAR wide[260];
    // 87 is ERROR_INVALID_PARAMETER; a null source and a null target are both refused with it.
    EXPECT_EQ(OxavAnsiToWide(nullptr, wide), 87u);
    EXPECT_EQ(OxavAnsiToWide("x", nullptr), 87u);
}

// The answer of the scripted disk to a pass-through request.
struct Answer {
    uint8_t scsiStatus;
    bool illegalRequest2602;
};

class PassThrough : public testing::Test
{
protected:
    void SetUp() override
    {
        // The native functions have to be loaded before a test can open a disk through them.
        ASSERT_TRUE(OxavLoadNtApis());
        dsm.passThrough = [this](std::string &buffer) -> int32_t {
            // The request is one buffer: a header, with sense and data areas at the offsets it
            // names. The header is copied out, so changes to it count only once it is copied back.
            SCSI_PASS_THROUGH h;
            memcpy(&h, buffer.data(), sizeof h);
            cdbs.push_back(h.Cdb[0]);
            // An inquiry is answered without using up a queued answer.
            if (h.Cdb[0] == 0x12) {
                memcpy(&buffer[h.DataBufferOffset + 8], "OXA     ", 8);
                return 0;
            }
            // With an empty queue the command succeeds, so a test needs to queue only the outcomes
            // it cares about.
            Answer a = answers.empty() ? Answer{0, false} : answers.front();
            if (!answers.empty())
                answers.erase(answers.begin());
            h.ScsiStatus = a.scsiStatus;
            memcpy(buffer.data(), &h, sizeof h);
            if (a.illegalRequest2602) {
                // Fixed-format sense data: key 5 is illegal request, and 10 further bytes after
                // byte 7 make 18 in all, which covers the code 26h/02h in bytes 12 and 13.
                uint8_t *sense = reinterpret_cast<uint8_t *>(&buffer[h.SenseInfoOffset]);
                sense[2] = 5;
                sense[7] = 10;
                sense[12] = 0x26;
                sense[13] = 0x02;
            }
            if (a.scsiStatus == 0)
                memset(&buffer[h.DataBufferOffset], 0xAB, 24);
            return 0;
        };
    }
    fakedsm::FakeDsm dsm;
    std::vector<uint8_t> cdbs;
    std::vector<Answer> answers;
};

TEST_F(PassThrough, AnInquiryReadsTheVendorOfTheNativeDisk)
{
    uint8_t data[36] = {};
    ASSERT_EQ(OxavNtScsiInquiry("harddisk2\\Partition1", 0, 0, data, sizeof data), 0u);
    EXPECT_EQ(memcmp(data + 8, "OXA", 3), 0);
    EXPECT_EQ(dsm.opened().back(), "\\Device\\harddisk2\\Partition1");
    ASSERT_EQ(OxavNtScsiInquiry("\\\\.\\C:", 1, 0x83, data, sizeof data), 0u);
    EXPECT_EQ(dsm.opened().back(), "\\??\\C:");
}

TEST_F(PassThrough, AFailedNativeOpenGivesItsWin32ErrorFromBothCommands)
{
    uint8_t data[36];
    uint8_t result[24];
    EXPECT_EQ(OxavNtScsiInquiry("5", 0, 0, data, sizeof data), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(dsm.opened().back(), "\\Device\\harddisk5\\Partition0");
    EXPECT_EQ(OxavNtScsiVendorCmdEF("5", result), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The open failed first, so no command may have reached the disk.
    EXPECT_TRUE(cdbs.empty());
}

TEST_F(PassThrough, TheVendorCommandIsRetriedOnceAndIllegalRequest2602Is548)
{
    uint8_t result[24] = {};
    // Both attempts fail with the same sense data. The call still returns 0 and puts 548 in the
    // first two bytes of the result, so callers must look there as well as at the return value.
    answers = {{2, true}, {2, true}};
    ASSERT_EQ(OxavNtScsiVendorCmdEF("harddisk2\\Partition1", result), 0u);
    uint16_t first;
    memcpy(&first, result, 2);
    EXPECT_EQ(first, 548u);
    EXPECT_EQ(cdbs, (std::vector<uint8_t>{0xEF, 0xEF}));

    cdbs.clear();
    // Status 8 is busy: the first attempt fails, the second succeeds, and its 0xAB bytes are what
    // the caller gets.
    answers = {{8, false}, {0, false}};
    ASSERT_EQ(OxavNtScsiVendorCmdEF("harddisk2\\Partition1", result), 0u);
    EXPECT_EQ(result[0], 0xAB);
    EXPECT_EQ(cdbs.size(), 2u);

    // Two busy answers use up the single retry, and this time the failure is in the return value.
    answers = {{8, false}, {8, false}};
    EXPECT_EQ(OxavNtScsiVendorCmdEF("harddisk2\\Partition1", result), static_cast<DWORD>(ERROR_IO_DEVICE));
}

} // namespace
} // namespace nt_passthrough_test
