// ALUA states from answer bytes: the target port group of VPD 0x83 and the
// access states of REPORT TARGET PORT GROUPS, reading only what was received.
#include "objects_fixture.h"
#include "scripted_path.h"

#include "scsi_status.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_alua_test
{
namespace
{

using namespace objfix;
using namespace scripted;

// RTPG data with the extended header: descriptors of (state, group, ports).
std::vector<uint8_t> Rtpg(const std::vector<std::tuple<uint8_t, uint16_t, uint8_t>> &groups,
                          int lengthDelta = 0)
{
    std::vector<uint8_t> data = {0, 0, 0, 0, 0x10, 7, 0, 0};
    for (auto [state, group, ports] : groups) {
        std::vector<uint8_t> d = {state, 0, (uint8_t)(group >> 8), (uint8_t)group, 0, 0, 0, ports};
        d.resize(8 + 4u * ports, 0);
        data.insert(data.end(), d.begin(), d.end());
    }
    uint32_t length = (uint32_t)data.size() - 4 + (uint32_t)lengthDelta;
    data[0] = (uint8_t)(length >> 24);
    data[1] = (uint8_t)(length >> 16);
    data[2] = (uint8_t)(length >> 8);
    data[3] = (uint8_t)length;
    return data;
}

TEST_F(ObjectsTest, GroupComesFromTheTargetPortGroupDesignator)
{
    std::vector<uint8_t> page = {0, 0x83, 0, 16, 0x01, 0x03, 0, 4, 9, 9, 9, 9, 0x01, 0x15, 0, 4, 0, 0, 0, 7};
    struct Case {
        uint32_t received;
        int32_t found, group;
    };
    const Case cases[] = {{20, 1, 7}, {19, 0, -1}, {12, 0, -1}, {3, 0, -1}};
    for (const Case &c : cases) {
        int32_t group = -1;
        EXPECT_EQ(MpxTpgFromVpd83(page.data(), c.received, &group), c.found) << c.received;
        EXPECT_EQ(group, c.group);
    }
    page[3] = 200; // a page length past the bytes received
    int32_t group = -1;
    EXPECT_EQ(MpxTpgFromVpd83(page.data(), 20, &group), 1);
}

TEST_F(ObjectsTest, RtpgGivesAccessStatesAndRejectsAnOverrunningDescriptor)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxDevice *b = Add(1, 1, Inq("FRAME1", 2), 1);
    a->tpg = 1;
    b->tpg = 2;
    a->accessState = b->accessState = 0xE;
    MpxVol *volume = a->vol;

    std::vector<uint8_t> exact = Rtpg({{0, 1, 1}, {1, 2, 1}});
    EXPECT_EQ(MpxApplyRtpg(volume, a->stsys, exact.data(), (uint32_t)exact.size()), 1);
    EXPECT_EQ(a->accessState, 0);
    EXPECT_EQ(b->accessState, 1);
    EXPECT_EQ(volume->federation->implicitTransitionTime, 7u);

    // The last descriptor says it has two ports, but the length ends after one.
    std::vector<uint8_t> overrun = Rtpg({{2, 1, 1}, {2, 2, 2}}, -4);
    EXPECT_EQ(MpxApplyRtpg(volume, a->stsys, overrun.data(), (uint32_t)overrun.size()), 0);
    EXPECT_EQ(a->accessState, 2);
    EXPECT_EQ(b->accessState, 2);
    EXPECT_TRUE(LogHas("Invalid length RTPG Descrptr Vol " + std::string(volume->idName) + " StSys FRAME1"));

    std::vector<uint8_t> tiny = Rtpg({});
    EXPECT_EQ(MpxApplyRtpg(volume, a->stsys, tiny.data(), (uint32_t)tiny.size()), 0);
    EXPECT_TRUE(LogHas("Invalid length 0 RTPG Data Vol "));

    // A length past the bytes received reads only those bytes.
    std::vector<uint8_t> cut = Rtpg({{0, 1, 1}, {0, 2, 1}});
    EXPECT_EQ(MpxApplyRtpg(volume, a->stsys, cut.data(), (uint32_t)cut.size() - 12), 0);
    EXPECT_EQ(a->accessState, 0);
    EXPECT_EQ(b->accessState, 2);
}

TEST_F(ObjectsTest, AluaStateIsReadThroughThePath)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    PathRecord record;
    a->lower = record.record;
    const std::vector<uint8_t> vpd = {0, 0x83, 0, 8, 0x01, 0x15, 0, 4, 0, 0, 0, 3};
    const std::vector<uint8_t> rtpg = Rtpg({{0, 3, 1}});
    script.Reset([&](const std::vector<uint8_t> &cdb, int) { return Good(cdb[0] == 0x12 ? vpd : rtpg); });
    EXPECT_EQ(MpxGetALUAState(a, a->vol, nullptr), 1);
    EXPECT_EQ(a->tpg, 3);
    EXPECT_EQ(a->accessState, 0);
    ASSERT_EQ(script.Count(), 2u);
    EXPECT_EQ(script.seen[0].cdb, (std::vector<uint8_t>{0x12, 1, 0x83, 0, 255, 0}));
    EXPECT_EQ(script.seen[1].cdb, (std::vector<uint8_t>{0xA3, 0x2A, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}));

    // A page that cannot be read leaves the group unknown.
    script.Reset([](const std::vector<uint8_t> &, int) { return Check(5, 0x24); });
    a->tpg = -1;
    EXPECT_EQ(MpxGetALUAState(a, a->vol, nullptr), 0);
    EXPECT_EQ(a->tpg, -1);
    a->lower = nullptr;
}

} // namespace
} // namespace mpx_alua_test
