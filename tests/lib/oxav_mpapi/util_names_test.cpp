// Pseudo-device names and the name checks, against a multipath driver that
// knows harddisk5 only.
#include "fake_dsm.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/oxav_util.h"

#include <cstring>

namespace util_names_test
{

namespace
{

// Scripts a driver that identifies device 5 and answers "not found" for other numbers, and records
// each number it is asked for, so tests can check how a name was turned into a number.
class NameChecks : public testing::Test
{
protected:
    void SetUp() override
    {
        dsm.iocmd = [this](const std::string &module, uint32_t command, void *data,
                           int32_t length) -> uint32_t {
            if (module != "mpio" || command != OXS_IOCMD_GET_DEVICE_ID || length != sizeof(OxsDeviceIdInfo))
                return OXS_STATUS_UNKNOWN_COMMAND;
            auto *info = static_cast<OxsDeviceIdInfo *>(data);
            // Recorded before the check, so failed lookups appear in the list too.
            lookedUp.push_back(info->userDev);
            if (info->userDev != 5)
                return OXS_STATUS_NOT_FOUND;
            strcpy(info->deviceId.owner, "Mpc");
            info->deviceId.version = 1;
            info->deviceId.kind = 6;
            return 0;
        };
        // Starts each test from a reset record, so the error fields checked later come from the
        // call under test.
        MpapiStatusReset(&status);
    }
    fakedsm::FakeDsm dsm;
    std::vector<uint32_t> lookedUp;
    qvmp_StatusMsg_t status;
};

TEST_F(NameChecks, ABareNumberIsRewrittenToItsHarddiskName)
{
    // The name is rewritten in place and grows from 1 to 9 characters plus the zero, so the buffer
    // must be larger than its first text.
    char name[32] = "5";
    EXPECT_EQ(MpapiValidateDevName(name, &status), 0);
    EXPECT_STREQ(name, "harddisk5");
    EXPECT_EQ(lookedUp, (std::vector<uint32_t>{5}));
}

TEST_F(NameChecks, AnUnknownCtdNameFailsAndStaysAsItWas)
{
    char name[32] = "c1t2d3";
    EXPECT_EQ(MpapiValidateDevName(name, &status), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD005u);
    EXPECT_STREQ(name, "c1t2d3");
    // The name is turned into 0x80010203, one byte each for controller, target and disk, and
    // looked up twice before the check gives up.
    EXPECT_EQ(lookedUp, (std::vector<uint32_t>{0x80010203u, 0x80010203u}));
    EXPECT_EQ(MpapiValidateDevName(nullptr, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
}

TEST_F(NameChecks, DeviceNumbersNameDevicesAndMinusOneNamesNone)
{
    char buffer[32];
    // Here -1 counts as success with a placeholder name; MpapiRecordDevName() below writes the
    // same placeholder but returns -1.
    EXPECT_EQ(MpapiDevNumToName(buffer, -1, &status), 0);
    EXPECT_STREQ(buffer, "harddisk??");
    EXPECT_EQ(MpapiDevNumToName(buffer, static_cast<int32_t>(0x80010203u), &status), 0);
    EXPECT_STREQ(buffer, "c1t2d3");
    // The driver does not know device 7, yet it gets a name: forming a name does not require the
    // device to exist.
    EXPECT_EQ(MpapiDevNumToName(buffer, 7, &status), 0);
    EXPECT_STREQ(buffer, "harddisk7");
    EXPECT_EQ(MpapiDevNumToName(buffer, 7, nullptr), -1);

    uint8_t record[376] = {};
    // A zeroed record would read as device number 0, so the "no device" value has to be stored
    // explicitly.
    int32_t none = -1;
    memcpy(record + MPX_VOLINFO_DEVICE_NUMBER_OFFSET, &none, sizeof none);
    MpapiStatusReset(&status);
    EXPECT_EQ(MpapiRecordDevName(record, buffer, &status), -1);
    EXPECT_STREQ(buffer, "harddisk??");
    EXPECT_EQ(status.errNo, 0x0EBAD005u);
    // This failure sets errNo but leaves errStatus at 0, so callers must go by the return value or
    // errNo.
    EXPECT_EQ(status.errStatus, 0);
}

TEST_F(NameChecks, CtdPatternsAndPathMatches)
{
    // The name checks return 0 for a match. Text after the disk number is tolerated, as the
    // trailing x shows.
    EXPECT_EQ(OxavIsCtdName("c1t2d3x"), 0u);
    EXPECT_EQ(OxavIsCtdName("harddisk1"), 0x0EBAD002u);
    EXPECT_EQ(OxavIsCtdName(nullptr), 0x0EBAD001u);
    uint8_t path[1472] = {};
    uint32_t bus = 1;
    uint64_t target = 2, lun = 3;
    // The bus is a 4-byte field while target and lun take 8 bytes each, so the copies below differ
    // in size.
    memcpy(path + MPX_PATHINFO_BUS_OFFSET, &bus, 4);
    memcpy(path + MPX_PATHINFO_TARGET_OFFSET, &target, 8);
    memcpy(path + MPX_PATHINFO_LUN_OFFSET, &lun, 8);
    EXPECT_EQ(OxavCtdNameMatchesPath("c1t2d3", path), 0u);
    EXPECT_EQ(OxavCtdNameMatchesPath("c1t2d4", path), 0x0EBAD002u);
    EXPECT_EQ(OxavCtdNameMatchesPath("c1t2d3", nullptr), 0x0EBAD001u);
    // Left uninitialized because the context's address is all that is needed; a null context is
    // refused even when the strings are equal.
    int context;
    EXPECT_EQ(OxavStrMatch(&context, "ab", "ab"), 0u);
    // The match is case-sensitive, so "aB" does not match "ab".
    EXPECT_EQ(OxavStrMatch(&context, "ab", "aB"), 0x0EBAD002u);
    EXPECT_EQ(OxavStrMatch(nullptr, "ab", "ab"), 0x0EBAD001u);
}

} // namespace
} // namespace util_names_test
