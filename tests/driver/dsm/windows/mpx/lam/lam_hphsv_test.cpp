// The HP HSV module on crafted records: the claim, the array types, the
// owner and transition state, names and port texts.
#include "lam_record_fixture.h"
#include "lam_san_fixture.h"

#include "lam_hphsv.h"

#include <memory>

#include "daemon.h"
#include "mpx_probe.h"
#include "timeout.h"

// Decodes crafted HSV records first: array type, LUN state, owner, controller names and port
// texts, all taken from bytes of the INQUIRY data. Then it runs trespasses on a simulated array,
// where the module starts the LUN through a path and polls until the transition is over. Those
// polls wait on the time-out daemon, which a global environment keeps running around all tests,
// and the number of waits armed tells how often the module had to poll.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_hphsv_test
{
namespace
{

using namespace lamrec;

TEST_F(LamRecordTest, HsvVendorsAndModels)
{
    // HSV100 is type 3 and HSV110 type 4 under the accepted vendors, and -1 means not this
    // module's. HPX fails although it begins with HP, so the vendor is not matched as a prefix.
    struct Case {
        const char *vendor, *product;
        int32_t type;
    } cases[] = {
        {"HPQ", "HSV110", 4}, {"HPQ", "HSV200", -1}, {"DEC", "HSV100", 3},  {"COMPAQ", "HSV110", 4},
        {"HP", "HSV100", 3},  {"HP", "HSV210", -1},  {"HPX", "HSV100", -1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Record(c.vendor, c.product);
        EXPECT_EQ(HphsvKLam_getArrayType(r.data(), nullptr), c.type) << c.vendor << " " << c.product;
        EXPECT_EQ(HphsvKLam_claim(nullptr, r.data(), 1), c.type != -1 ? 1 : 0)
            << c.vendor << " " << c.product;
        // A null device with a last argument of 0 is refused for known models too.
        EXPECT_EQ(HphsvKLam_claim(nullptr, r.data(), 0), 0);
    }
}

TEST_F(LamRecordTest, HsvStateOwnerAndPortBytes)
{
    // Bit 0x20 in byte 0 gives state 3 whatever byte 96 holds. Otherwise bit 0x01 of byte 96 turns
    // state 1 into 2, the transition. Bit 0x40 decides the owner on its own: 0x41 gives state 2
    // with owner 0, 0x01 state 2 with owner 1.
    struct Case {
        uint8_t byte0, byte96;
        uint32_t lunState;
        uint8_t defaultOwner;
    } cases[] = {{0x00, 0x00, 1, 1}, {0x00, 0x41, 2, 0}, {0x00, 0x01, 2, 1},
                 {0x20, 0x00, 3, 1}, {0x20, 0x41, 3, 0}, {0x00, 0x40, 1, 0}};
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Record("COMPAQ", "HSV110");
        r[0] = c.byte0;
        r[96] = c.byte96;
        MpxStsysInfo info{};
        HphsvKLam_getStorageInfoFromInq(r.data(), &info);
        EXPECT_EQ(info.lunState, c.lunState) << (int)c.byte0 << "/" << (int)c.byte96;
        EXPECT_EQ(info.defaultOwner, c.defaultOwner) << (int)c.byte0 << "/" << (int)c.byte96;
        EXPECT_EQ(info.inquiryByte0, c.byte0 & 0x1F);
    }
    std::vector<uint8_t> r = Record("COMPAQ", "HSV110");
    // The id at byte 36 belongs to the controller that answered and the one at 46 to its partner.
    // This record reports controller 1, so the first id is expected under controllerName[1].
    std::memcpy(r.data() + 36, "5000-1FE1", 9);
    std::memcpy(r.data() + 46, "5000-1FE2", 9);
    const uint8_t identity[8] = {0x50, 0x00, 0x1F, 0xE1, 0x50, 0x00, 0x1F, 0xE0};
    std::memcpy(r.data() + 130, identity, 8);
    r[145] = 0x05;
    MpxStsysInfo info{};
    HphsvKLam_getStorageInfoFromInq(r.data(), &info);
    EXPECT_STREQ(info.name, "COMPAQ");
    EXPECT_STREQ(info.serial, "50001FE150001FE0");
    EXPECT_EQ(info.controller, 1);
    EXPECT_EQ(info.moduleByte, 1);
    EXPECT_STREQ(info.controllerName[1], "Controller B [ID  5000-1FE1]");
    EXPECT_STREQ(info.controllerName[0], "Controller A [ID  5000-1FE2]");
    EXPECT_STREQ((const char *)info.moduleFields, "0.0.0.0");
    EXPECT_EQ(info.lunFlags[3], 0);
    MpxPortKey key;
    HphsvKLam_getPortName(r.data(), &key);
    EXPECT_EQ(Display(key), "B 1");
    const LamPortRecord *port = reinterpret_cast<const LamPortRecord *>(&key);
    // The record keeps the raw 5 of byte 145, while the text for people reads B 1.
    EXPECT_EQ(port->portNumber, 5);
    EXPECT_EQ(std::memcmp(port->serial, identity, 8), 0);
    auto path = std::make_unique<MpxDevice>();
    std::memcpy(path->inquiry, r.data(), 256);
    char first[5] = {}, second[5] = {};
    ASSERT_EQ(Module("hphsx")->getPortNames(path.get(), first, second, nullptr), 0);
    EXPECT_STREQ(first, "1");
    EXPECT_STREQ(second, "1");
    // A space in a vendor's name ends it.
    r = Record("HP", "HSV100");
    // The structure still holds COMPAQ from the call above, so the match with HP also shows that
    // the shorter name is terminated.
    HphsvKLam_getStorageInfoFromInq(r.data(), &info);
    EXPECT_STREQ(info.name, "HP");
}

// ---- trespass on a simulated HSV array ----------------------------------------------------------

namespace san = qv::san;

// The base's time-out daemon the one-second waits of a trespass run on.
class DelayEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The time-out package is prepared before its daemon is created. Googletest runs this once
        // before the first test, so the daemon is there for each trespass.
        ZarvoTimeoutPreInit();
        zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
    }
    void TearDown() override
    {
        ZarvoDestroyDaemon(zarvoTimeoutDaemon);
        zarvoTimeoutDaemon = nullptr;
    }
};
::testing::Environment *const delayEnvironment = ::testing::AddGlobalTestEnvironment(new DelayEnv);

class HsvSanTest : public lamfix::LamSanTest
{
protected:
    // The array will answer three reads as still in transition, which fixes the number of waits
    // the trespass test expects.
    void Shape(san::Topology &t) override
    {
        t = san::families_topology(lamfix::kHost);
        for (san::ArrayConfig &a : t.arrays)
            if (a.name == "hsv1")
                a.transitionReads = 3;
    }
    void SetUp() override
    {
        LamSanTest::SetUp();
        // The delay package is set up anew for each test because the tests compare the armed count
        // with absolute numbers; a count left by an earlier trespass would break them.
        MpxDelayInit();
        MpxCancelDelays(); // counters from 0
    }
    MpxDevice *PathOn(size_t controller)
    {
        const san::ArrayConfig *a = topology.find_array("hsv1");
        return Add(lamfix::kHba1, a->controllers[controller].ports.back().wwpn, 0);
    }
    // Whether the array reports the path's controller as the LUN's owner.
    bool Owns(MpxDevice *path)
    {
        // A fresh INQUIRY is needed here: the copy kept in the path dates from before the
        // trespass.
        uint8_t inquiry[256] = {};
        EXPECT_EQ(OxsInquiry(path->lower, inquiry, nullptr), 0);
        return (inquiry[96] & 0x40) != 0;
    }
};

TEST_F(HsvSanTest, TrespassStartsTheLunOnItsControllerAndWaitsOutTheTransition)
{
    lamfix::EnableModules();
    MpxDevice *b = PathOn(1);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->lam->lamName, "hphsx");
    EXPECT_FALSE(Owns(b));
    std::vector<uint8_t> sent;
    // 0x1B is START STOP UNIT, and bit 0 of its byte 4, checked below, asks for a start.
    lamfix::sanObserver = [&](const simsan::CommandRequest &r) {
        if (!r.cdb.empty() && r.cdb[0] == 0x1B)
            sent = r.cdb;
    };
    uint32_t result = 9;
    b->lam->trespassPath(b, &result);
    EXPECT_EQ(result, 0u);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[4], 1);
    // Three reads in transition, three one-second waits, the fourth read owns.
    EXPECT_EQ(MpxDelayCount().armed, 3u);
    EXPECT_TRUE(Owns(b));
}

TEST_F(HsvSanTest, TrespassFailuresGiveTheirResults)
{
    lamfix::EnableModules();
    MpxDevice *a = PathOn(0);
    ASSERT_NE(a, nullptr);
    // Sense key, code and qualifier: 2/4/3, not ready with manual intervention required, has its
    // own result 3. Becoming ready (2/4/1) and an invalid field (5/24/0) both end as 1.
    struct Case {
        const char *sense;
        uint32_t result;
    } cases[] = {{"2/4/3", 3}, {"2/4/1", 1}, {"5/24/0", 1}};
    for (const Case &c : cases) {
        // The fault strikes once, so it is used up within its case and cannot disturb the next
        // one.
        Fault({{"kind", "lun"},
               {"array", "hsv1"},
               {"lun", 0},
               {"effect", "check"},
               {"sense", c.sense},
               {"once", true}});
        uint32_t result = 9;
        a->lam->trespassPath(a, &result);
        EXPECT_EQ(result, c.result) << c.sense;
    }
    // A failed start returns at once; the polling with its one-second waits is not entered.
    EXPECT_EQ(MpxDelayCount().armed, 0u);
}

} // namespace
} // namespace lam_hphsv_test
