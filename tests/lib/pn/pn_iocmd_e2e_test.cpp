// The "Pn" commands on a booted default machine, where no driver serves the
// module: the base driver refuses it (OXS_STATUS_UNAVAILABLE), so every call
// fails; a command of
// the base driver through the same synchronous handle is answered.
#include "pn_machine.h"

#include "pn/oxazarpn.h"

#include "oxav_mpapi/base_iocmd.h"

#include <functional>

namespace pn_iocmd_e2e_test
{

namespace
{

class PnCommands : public pnmachine::PnMachine
{
protected:
    static void SetUpTestSuite() { BootDefault("PNCMDHOST"); }
};

TEST_F(PnCommands, EveryPnCallFailsWhereNoDriverServesTheModule)
{
    std::vector<machinefix::PseudoDisk> disks = Disks();
    ASSERT_FALSE(disks.empty());
    const std::string disk = "harddisk" + std::to_string(disks[0].disk);
    uint64_t device = disks[0].userDev;
    OxavPnDevInfo devInfo{};
    OxavPnVolInfo volInfo{};
    char name[OXAV_PN_VOLUME_NAME_BYTES] = "kept";
    const std::pair<const char *, std::function<int()>> calls[] = {
        {"oxavPnSetAccessControl", [&] { return oxavPnSetAccessControl(disks[0].userDev, 0x5); }},
        {"oxavPnRemapPseudoDev", [&] { return oxavPnRemapPseudoDev(disk.c_str(), 9); }},
        {"oxavPnFirstOpenPolicy", [&] { return oxavPnFirstOpenPolicy(&device, 1); }},
        {"oxavPnGetDevInfo", [&] { return oxavPnGetDevInfo(&devInfo); }},
        {"oxavPnGetVolInfo", [&] { return oxavPnGetVolInfo(&volInfo); }},
        {"oxavGetPseudoName", [&] { return oxavGetPseudoName(&device, name); }},
    };
    for (const auto &[what, call] : calls)
        EXPECT_EQ(call(), 1) << what;
    EXPECT_STREQ(name, "kept");
    uint8_t record[20] = {};
    EXPECT_EQ(oxavPnIocmd("Pn", 1, record, sizeof record), static_cast<int>(OXS_STATUS_UNAVAILABLE));
    EXPECT_EQ(oxavPnIocmd(std::string(32, 'P').c_str(), 1, record, sizeof record), 1)
        << "a name that does not fit";

    OxsDeviceIdInfo info{};
    info.userDev = disks[0].userDev;
    EXPECT_EQ(oxavPnIocmd("oxav", OXS_IOCMD_GET_DEVICE_ID_INFO, &info, sizeof info), 0);
    EXPECT_EQ(memcmp(&info.deviceId, &disks[0].identity, sizeof info.deviceId), 0);
}

} // namespace

} // namespace pn_iocmd_e2e_test
