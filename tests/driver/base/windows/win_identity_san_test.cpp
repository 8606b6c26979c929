// The identity rules over what the simulated arrays of the default fabric
// answer: every Kalderion volume is known by its volume id, every QRT volume
// by the NAA name of its first designator, and every path of a volume gives
// the same identity (a passive QRT path included).
#include "../../../platform/san/san_fixture.h"

#include "kalderion.h"
#include "win_driver.h"
#include "win_identity.h"

#include <cstring>

namespace win_identity_san_test
{

using namespace santest;

namespace
{

// The identity the rules give for the LUN behind one path.
OxsDevIdUnion IdentityOf(simsan::San &s, san::Wwpn initiator, san::Wwpn target, uint32_t lun,
                         NTSTATUS *status)
{
    drain_ua(s, initiator, target, lun);
    auto standard = run(s, Cmd(initiator, target, lun, inquiry(), {}, 255));
    auto page = run(s, Cmd(initiator, target, lun, inquiry(0x83, true), {}, 255));
    EXPECT_EQ(standard.status, simsan::kStatusGood);
    EXPECT_EQ(page.status, simsan::kStatusGood);
    standard.data.resize(ZARVO_WIN_INQUIRY_BYTES, 0);
    page.data.resize(ZARVO_WIN_INQUIRY_BYTES, 0);
    OxsDevIdUnion id{};
    *status = ZarvoWinBuildDeviceIdentity(standard.data.data(), page.data.data(), &id);
    return id;
}

TEST(IdentityOfSimulatedArrays, KalderionVolumesAreKnownByVolumeIdOnEveryPath)
{
    TempFabric f;
    auto s = open_san(f.dir());
    const san::ArrayConfig &kald = s->snapshot()->topology.arrays[0];
    ASSERT_EQ(kald.family, "kalderion");
    zarvoWinParams.oxavConfigVcmDb = 0;
    for (const san::LunConfig &lun : kald.luns) {
        for (san::Wwpn target : {kFa1A0, kFa2A0}) {
            NTSTATUS status;
            OxsDevIdUnion id = IdentityOf(*s, kHba0, target, lun.lun, &status);
            ASSERT_EQ(status, STATUS_SUCCESS) << lun.name;
            EXPECT_EQ(id.kind, 2u) << lun.name;
            uint64_t volId;
            std::memcpy(&volId, id.value, sizeof volId);
            EXPECT_EQ(volId, simsan::kald_volume_id(kald, lun.devnum)) << lun.name;
            for (size_t i = sizeof volId; i < sizeof id.value; i++)
                EXPECT_EQ(id.value[i], 0) << lun.name;
        }
    }
}

TEST(IdentityOfSimulatedArrays, QrtVolumesAreKnownByTheirNaaNameOnActiveAndPassivePaths)
{
    TempFabric f;
    auto s = open_san(f.dir());
    const san::ArrayConfig &qrt = s->snapshot()->topology.arrays[1];
    ASSERT_EQ(qrt.family, "qrt");
    for (const san::LunConfig &lun : qrt.luns) {
        for (san::Wwpn target : {kSpa0, kSpb0}) {
            NTSTATUS status;
            OxsDevIdUnion id = IdentityOf(*s, kHba0, target, lun.lun, &status);
            ASSERT_EQ(status, STATUS_SUCCESS) << lun.name;
            EXPECT_EQ(id.kind, 5u) << lun.name;
            EXPECT_EQ(std::memcmp(id.value, lun.naa.data(), 16), 0) << lun.name;
        }
    }
}

} // namespace
} // namespace win_identity_san_test
