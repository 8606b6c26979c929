// The multipath driver's parameters: each value read with its bounds, a
// missing value keeping the built-in default (the recovery time excepted).
#include "mpx_fixture.h"

#include "dsm_entry.h"
#include "dsm_scsi_cmd.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_entry_test
{
namespace
{

using namespace mpxfix;

const std::u16string kKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavMpxParams\\Parameters";
const std::u16string kDisk = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\DiskParams";

struct Case {
    const char16_t *name; // null: no value written
    bool disk;            // the value lives in the disk class's key
    uint32_t value;
    uint32_t MpxWinParams::*field;
    uint32_t expected;
};

const Case kCases[] = {
    {u"PassThruTimeout", false, 4, &MpxWinParams::passThruTimeout, 30},
    {u"PassThruTimeout", false, 5, &MpxWinParams::passThruTimeout, 5},
    {u"PassThruTimeout", false, 100, &MpxWinParams::passThruTimeout, 100},
    {u"PassThruTimeout", false, 101, &MpxWinParams::passThruTimeout, 30},
    {u"TimeoutValue", true, 0, &MpxWinParams::diskTimeoutValue, 10},
    {u"TimeoutValue", true, 256, &MpxWinParams::diskTimeoutValue, 256},
    {u"TimeoutValue", true, 257, &MpxWinParams::diskTimeoutValue, 10},
    {u"MaximumLogLevel", false, 5, &MpxWinParams::maximumLogLevel, 3},
    {u"MaximumLogLevel", false, 4, &MpxWinParams::maximumLogLevel, 4},
    {u"AlterDiskTOV", false, 7, &MpxWinParams::alterDiskTov, 1},
    {nullptr, false, 0, &MpxWinParams::volPeriodicRecoveryTime, 0},
    {u"VolPeriodicRecoveryTime", false, 60, &MpxWinParams::volPeriodicRecoveryTime, 60},
    {u"VolPeriodicRecoveryTime", false, 61, &MpxWinParams::volPeriodicRecoveryTime, 10},
    {nullptr, false, 0, &MpxWinParams::passThruTimeout, 30},
    {nullptr, false, 0, &MpxWinParams::handleNonRwCdbs, 1},
    {u"SupportSPT2ReserveTranslation", false, 9, &MpxWinParams::supportSpt2ReserveTranslation, 1},
    {u"PlatformLogMask", false, 0x1008, &MpxWinParams::platformLogMask, 0x1008},
};

TEST_F(MpxTest, ParametersAreBoundedAsTheTableSays)
{
    const MpxWinParams defaults = mpxWinParams;
    const LogSettings logDefaults = dsmMpioLogSettings;
    const uint32_t passThruDefault = dsmPassThruTimeout;
    int index = 0;
    for (const Case &c : kCases) {
        // A key pair of its own for each case: nothing of another case is read.
        std::u16string suffix = u"\\Case" + std::u16string(1, (char16_t)(u'A' + index++));
        std::u16string key = kKey + suffix, disk = kDisk + suffix;
        CreateKeyPath(key);
        CreateKeyPath(disk);
        mpxWinParams = defaults;
        if (c.name != nullptr) {
            uint32_t value = c.value;
            ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, (c.disk ? disk : key).c_str(), c.name,
                                            REG_DWORD, &value, sizeof value),
                      STATUS_SUCCESS);
        }
        MpxWinReadParameters(key.c_str(), disk.c_str());
        EXPECT_EQ(mpxWinParams.*c.field, c.expected)
            << (c.name != nullptr ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name))
                                  : "no value")
            << " = " << c.value;
        // The pass-through requests the driver builds take the timeout read.
        if (c.field == &MpxWinParams::passThruTimeout) {
            EXPECT_EQ(dsmPassThruTimeout, c.expected);
        }
    }
    // The "mpio" module's settings follow the level and mask read.
    EXPECT_EQ(dsmMpioLogSettings.logMask, 0x1008u);
    mpxWinParams = defaults;
    dsmMpioLogSettings = logDefaults;
    dsmPassThruTimeout = passThruDefault;
}

} // namespace
} // namespace dsm_entry_test
