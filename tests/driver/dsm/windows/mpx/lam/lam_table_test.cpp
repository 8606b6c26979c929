// The registration table: fourteen modules in the registry newest first, the
// words each registration writes, and which module claims a simulated LUN.
#include "lam_san_fixture.h"

using namespace lamfix;

namespace
{

std::vector<std::string> RegistryNames()
{
    std::vector<std::string> names;
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next)
        names.push_back(d->lamName);
    return names;
}

const char *ClaimedBy(LamDescriptor *lam)
{
    return lam != nullptr ? lam->lamName : "none";
}

} // namespace

TEST_F(LamSanTest, RegistryHoldsTheFourteenModulesNewestFirst)
{
    EXPECT_EQ(RegistryNames(),
              (std::vector<std::string>{"bv", "fenquil", "netapp", "zep", "dorva", "hitachi", "malvine",
                                        "hpxp", "ess", "hphsx", "vortagen", "quend", "kald", "generic"}));
}

TEST_F(LamSanTest, EachRegistrationWritesItsWords)
{
    struct Row {
        const char *name;
        uint32_t extensionClass, state;
        int32_t arrayType;
        uint32_t probeOnRegister, scsi2, proxCapable, hostReg[3], reporting;
        bool probe, trespassOnHang, niceNames;
    };
    const Row rows[] = {
        {"generic", 2, 0, 10, 1, 0, 0, {0, 0, 0}, 0, false, false, false},
        {"kald", 0, 3, 0, 0, 1, 1, {1, 1, 86400}, 1, true, false, false},
        {"quend", 1, 3, 16, 0, 1, 0, {1, 0, 0}, 0, true, true, true},
        {"vortagen", 1, 3, 1, 0, 1, 0, {1, 0, 0}, 0, true, true, true},
        {"zep", 1, 3, 12, 0, 1, 0, {1, 0, 0}, 0, true, true, true},
        {"hphsx", 3, 3, -1, 0, 0, 0, {0, 0, 0}, 0, true, false, false},
        {"ess", 2, 3, -1, 1, 0, 0, {0, 0, 0}, 0, true, false, true},
        {"hpxp", 2, 3, 6, 1, 0, 0, {0, 0, 0}, 0, true, false, false},
        {"malvine", 3, 3, 8, 0, 1, 0, {0, 0, 0}, 0, false, false, false},
        {"hitachi", 2, 3, 7, 1, 0, 0, {0, 0, 0}, 0, true, false, false},
        {"dorva", 3, 3, 11, 0, 1, 1, {0, 0, 0}, 0, false, false, true},
        {"netapp", 2, 3, 14, 1, 0, 0, {0, 0, 0}, 0, true, false, false},
        {"fenquil", 2, 3, 15, 1, 0, 0, {0, 0, 0}, 0, true, false, true},
        {"bv", 2, 3, 17, 1, 0, 0, {0, 0, 0}, 0, true, false, true},
    };
    uint8_t inquiry[256] = {};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LamDescriptor *d = Module(r.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->lamVersion, 1u);
        EXPECT_EQ(d->extensionClass, r.extensionClass);
        EXPECT_EQ(d->lamState, r.state);
        EXPECT_EQ(d->getArrayType(inquiry, nullptr), r.arrayType);
        EXPECT_EQ(d->probeOnRegister, r.probeOnRegister);
        EXPECT_EQ(d->scsi2ByModule, r.scsi2);
        EXPECT_EQ(d->registerPath != nullptr, r.scsi2 == 1);
        EXPECT_EQ(d->proxCapable, r.proxCapable);
        EXPECT_EQ(d->hostRegSupported, r.hostReg[0]);
        EXPECT_EQ(d->hostRegEnabled, r.hostReg[1]);
        EXPECT_EQ(d->hostRegInterval, r.hostReg[2]);
        EXPECT_EQ(d->appFpSupported + d->appFpEnabled + d->devUsageSupported + d->devUsageEnabled +
                      d->perfRptSupported + d->perfRptEnabled,
                  6 * r.reporting);
        EXPECT_EQ(d->assignVolumes != nullptr, r.trespassOnHang);
        EXPECT_EQ(d->lamIocmd != nullptr, r.niceNames);
        EXPECT_EQ(d->keepAltPosition, 1u);
        EXPECT_EQ(d->probePath != nullptr, r.probe);
        EXPECT_EQ(d->proxEnabled, std::string(r.name) == "dorva" ? 1u : 0u);
        EXPECT_EQ(d->relaxedPortKey != 0, std::string(r.name) == "netapp");
        EXPECT_EQ(d->rewritePathIdent != nullptr, std::string(r.name) == "netapp");
        ASSERT_NE(d->claim, nullptr);
        ASSERT_NE(d->getVolIdFromInq, nullptr);
        ASSERT_NE(d->getPortId, nullptr);
        ASSERT_NE(d->getPathState, nullptr);
        ASSERT_NE(d->getStsysInfo, nullptr);
        ASSERT_NE(d->trespassPath, nullptr);
        int32_t policy = 7;
        EXPECT_EQ(d->getStsysPolicy(&policy, inquiry), 0);
        EXPECT_EQ(policy, -1);
    }
}

TEST_F(LamSanTest, RegistrationsClearTheSwitchesButQuendZepAndBv)
{
    MpxFreeLamDescriptors();
    mpxNoAutoPathTests = 1;
    mpxLamSetting408 = 1;
    MpxInitLams();
    mpxNoAutoPathTests = 0;
    mpxLamSetting408 = 0;
    for (const char *name : {"generic", "kald", "vortagen"}) {
        EXPECT_EQ(Module(name)->noAutoPathTests, 0u) << name;
        EXPECT_EQ(Module(name)->lamSetting408, 0u) << name;
    }
    for (const char *name : {"hphsx", "ess", "hpxp", "malvine", "hitachi", "dorva", "netapp", "fenquil"}) {
        EXPECT_EQ(Module(name)->noAutoPathTests, 0u) << name;
        EXPECT_EQ(Module(name)->lamSetting408, 0u) << name;
    }
    for (const char *name : {"quend", "zep", "bv"}) {
        EXPECT_EQ(Module(name)->noAutoPathTests, 1u) << name;
        EXPECT_EQ(Module(name)->lamSetting408, 1u) << name;
    }
}

TEST_F(LamSanTest, OnlyListedDevicesAreClaimedWhileTheFamiliesAreUnmanaged)
{
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kFa1A0, 0))), "none");
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kSpa0, 0))), "none");
    LamDescriptor *generic = Module("generic");
    ASSERT_EQ(MpxAddSupportedDevice(&generic->supportedDevices, "OXA", "KALDER"), 0);
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kFa1A0, 1))), "generic");
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kSpa0, 1))), "none");
}

TEST_F(LamSanTest, AFamilyModuleWinsOverGeneric)
{
    EnableModules();
    LamDescriptor *generic = Module("generic");
    ASSERT_EQ(MpxAddSupportedDevice(&generic->supportedDevices, "OXA", "KALDERION"), 0);
    ASSERT_EQ(MpxAddSupportedDevice(&generic->supportedDevices, "QRT", ""), 0);
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kFa1A0, 0))), "kald");
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kSpa0, 0))), "vortagen");
}

class LamGatekeeperTest : public LamSanTest
{
protected:
    void Shape(san::Topology &t) override
    {
        for (san::ArrayConfig &a : t.arrays)
            a.masking.clear();
    }
};

TEST_F(LamGatekeeperTest, KothlunzGoesToKaldAndLunzToNone)
{
    EnableModules();
    LamPath &kothlunz = Open(kHba0, kFa1A0, 0);
    EXPECT_STREQ(ClaimedBy(Claim(kothlunz)), "kald");
    EXPECT_EQ(std::memcmp(paths[0].inquiry.data() + 16, "KOTHLUNZ", 8), 0);
    LamPath &lunz = Open(kHba0, kSpa0, 0);
    EXPECT_STREQ(ClaimedBy(Claim(lunz)), "none");
    EXPECT_EQ(std::memcmp(paths[1].inquiry.data() + 16, "LUNZ    ", 8), 0);
}
