// Array-module state, lists, supported devices, the periodic-test switch and
// the excluded-device list.
#include "iocmd_fixture.h"

#include "mpx_iocmd_modules.h"
#include "mpx_lam.h"

// Sends module commands through MpxIocmd and checks the result by a paired reading command, in the
// fixture's module descriptor, or in the log. Requests mostly come from Named, which zeroes a
// record before writing the module name, so a field that a test leaves alone is sent as 0. Module
// state and the exclusion list are tied together: an excluded identity blocks a new path, and
// moving the module from enabled to registered empties the list. The order of steps in the last
// test therefore matters.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_iocmd_modules_test
{
namespace
{

using namespace iocmdfix;

template <typename T> T Named(const char *name)
{
    T record;
    std::memset(&record, 0, sizeof record);
    // strncpy writes no terminator when the name fills the field; the names used here are short,
    // and the zeroed record ends them.
    std::strncpy(record.lamName, name, sizeof record.lamName);
    return record;
}

MpxExcludedDeviceBlock Excluded(uint32_t operation, const OxsDevIdUnion &identity)
{
    MpxExcludedDeviceBlock block = Named<MpxExcludedDeviceBlock>("testlam");
    block.operation = operation;
    block.identity = identity;
    return block;
}

TEST_F(IocmdTest, ModulesOfAClassByIndex)
{
    MpxLamInfoBlock info;
    std::memset(&info, 0, sizeof info);
    info.extensionClass = 2;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_LAM_INFO, &info, sizeof info), 0u);
    EXPECT_STREQ(info.lamName, "testlam");
    EXPECT_EQ(info.lamVersion, 1u);
    EXPECT_EQ(info.lamState, MPX_LAM_STATE_ENABLED);
    // The index counts within one class. The test module is number 0 of class 2, so number 1 is
    // already past the end.
    info.index = 1;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_LAM_INFO, &info, sizeof info), OXS_STATUS_NOT_FOUND);
    info.index = 0;
    info.extensionClass = 1;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_LAM_INFO, &info, sizeof info), OXS_STATUS_NOT_FOUND);
}

TEST_F(IocmdTest, SupportedDevicesAreAddedOnceListedAndRemoved)
{
    MpxLamDeviceBlock add = Named<MpxLamDeviceBlock>("testlam");
    add.operation = 1;
    std::memcpy(add.vendor, "VEND    ", 8);
    std::memcpy(add.product, "PRODUCT-ONE     ", 16);
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_LAM_DEVICE, &add, sizeof add), 0u);
    // A repeated add answers success but makes no second entry, which is why index 1 below finds
    // nothing.
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_LAM_DEVICE, &add, sizeof add), 0u);
    MpxLamDeviceByIndex get = Named<MpxLamDeviceByIndex>("testlam");
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_LAM_DEVICE, &get, sizeof get), 0u);
    EXPECT_STREQ(get.vendor, "VEND    ");
    EXPECT_STREQ(get.product, "PRODUCT-ONE     ");
    get.index = 1;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_LAM_DEVICE, &get, sizeof get), OXS_STATUS_NOT_FOUND);
    // The same record held "VEND" from the read before, so a zero first byte shows that a miss
    // clears the vendor.
    EXPECT_EQ(get.vendor[0], 0);

    add.operation = 0;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_LAM_DEVICE, &add, sizeof add), 0u);
    get.index = 0;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_LAM_DEVICE, &get, sizeof get), OXS_STATUS_NOT_FOUND);

    // Operation stays 0, a removal. The unknown module name is still refused, not taken as nothing
    // to remove.
    MpxLamDeviceBlock unknown = Named<MpxLamDeviceBlock>("nolam");
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_LAM_DEVICE, &unknown, sizeof unknown), OXS_STATUS_INVALID_ARGUMENT);
}

TEST_F(IocmdTest, PeriodicTestSwitchOfAModuleOrTheDefault)
{
    lam->noAutoPathTests = 1;
    MpxLamSettingBlock setting = Named<MpxLamSettingBlock>("testlam");
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_LAM_SETTING, &setting, sizeof setting), 0u);
    EXPECT_EQ(setting.noAutoPathTests, 1u);
    MpxLamSettingBlock unknown = Named<MpxLamSettingBlock>("nolam");
    // The 9 is a marker: the command answers an error and yet overwrites it with the driver's
    // default.
    unknown.noAutoPathTests = 9;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_LAM_SETTING, &unknown, sizeof unknown), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(unknown.noAutoPathTests, mpxNoAutoPathTests);
}

TEST_F(IocmdTest, ExcludedDevicesTakeOnlyThisDriversIdentities)
{
    OxsDevIdUnion own = VolIdentity(4);
    OxsDevIdUnion foreign = own;
    foreign.owner[1] = 'X'; // bytes 4 and 5 no longer "Mp"
    MpxExcludedDeviceBlock block = Excluded(0, foreign);
    // A foreign identity is answered with success although nothing is listed; the read below is
    // what shows that it was dropped.
    ASSERT_EQ(MpxIocmd(MP_IOCMD_EXCLUDE_DEVICE, &block, sizeof block), 0u);
    // The reading command uses the same block, but takes operation as the index into the list.
    // Setting it to 1 later asks for a second entry.
    MpxExcludedDeviceBlock read = Excluded(0, OxsDevIdUnion{});
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_EXCLUDED_DEVICE, &read, sizeof read), OXS_STATUS_NOT_FOUND);

    block = Excluded(0, own);
    ASSERT_EQ(MpxIocmd(MP_IOCMD_EXCLUDE_DEVICE, &block, sizeof block), 0u);
    ASSERT_EQ(MpxIocmd(MP_IOCMD_EXCLUDE_DEVICE, &block, sizeof block), 0u); // listed once
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_EXCLUDED_DEVICE, &read, sizeof read), 0u);
    EXPECT_STREQ(read.lamName, "testlam");
    EXPECT_EQ(std::memcmp(&read.identity, &own, sizeof own), 0);
    read.operation = 1;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_EXCLUDED_DEVICE, &read, sizeof read), OXS_STATUS_NOT_FOUND);

    // An excluded volume gets no path.
    EXPECT_EQ(Add(1, 0, Inq("FRAME1", 1), 4), nullptr);

    // Disabling the module drops its entries, each dumped at level 4.
    const LogSettings base = zarvoBaseLogSettings, fallback = zxDefaultLogSettings;
    // Both log settings are globals, so they are copied first and put back once the dump has been
    // checked.
    zarvoBaseLogSettings.level = ZX_LOG_DEBUG;
    zxDefaultLogSettings.level = ZX_LOG_DEBUG;
    MpxLamStateBlock state = Named<MpxLamStateBlock>("testlam");
    state.lamState = MPX_LAM_STATE_REGISTERED;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_LAM_STATE, &state, sizeof state), 0u);
    EXPECT_EQ(lam->lamState, MPX_LAM_STATE_REGISTERED);
    read.operation = 0;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_EXCLUDED_DEVICE, &read, sizeof read), OXS_STATUS_NOT_FOUND);
    // The dump starts at byte 0 of the identity: four zero bytes, then 4d 70 78, the letters "Mpx"
    // of the owner field at byte 4.
    EXPECT_TRUE(LogHas("Remove Excluded[00] 00 00 00 00 4d 70 78"));
    zarvoBaseLogSettings = base;
    zxDefaultLogSettings = fallback;
    MpxLamStateBlock unknown = Named<MpxLamStateBlock>("nolam");
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_LAM_STATE, &unknown, sizeof unknown), OXS_STATUS_NOT_FOUND);

    state.lamState = MPX_LAM_STATE_ENABLED;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_LAM_STATE, &state, sizeof state), 0u);
    block = Excluded(0, own);
    ASSERT_EQ(MpxIocmd(MP_IOCMD_EXCLUDE_DEVICE, &block, sizeof block), 0u);
    // Here 0 adds and 1 removes, the reverse of the supported-device command above.
    block.operation = 1;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_EXCLUDE_DEVICE, &block, sizeof block), 0u);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_EXCLUDED_DEVICE, &read, sizeof read), OXS_STATUS_NOT_FOUND);
}

} // namespace
} // namespace mpx_iocmd_modules_test
