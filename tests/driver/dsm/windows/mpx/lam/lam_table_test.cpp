// The registration table: fourteen modules in the registry newest first, the
// words each registration writes, and which module claims a simulated LUN.
#include "lam_san_fixture.h"

#include "lam_vpd.h"
#include "mpx_periodic.h"
#include "mpx_trespass.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_table_test
{
namespace
{

using namespace lamfix;

std::vector<std::string> RegistryNames()
{
    std::vector<std::string> names;
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next)
        names.push_back(d->lamName);
    return names;
}

// No module is called "none", so a refused device compares and prints as readable text instead of
// a null pointer.
const char *ClaimedBy(LamDescriptor *lam)
{
    return lam != nullptr ? lam->lamName : "none";
}

TEST_F(LamSanTest, RegistryHoldsTheFourteenModulesNewestFirst)
{
    // The head of the list is the latest registration, so "generic", registered first, stands at
    // the end. A module added to the table shifts this list, and its place here shows where it was
    // registered.
    EXPECT_EQ(RegistryNames(),
              (std::vector<std::string>{"bv", "fenquil", "netapp", "zep", "dorva", "hitachi", "malvine",
                                        "hpxp", "ess", "hphsx", "vortagen", "quend", "kald", "generic"}));
}

TEST_F(LamSanTest, EachRegistrationWritesItsWords)
{
    // What one registration should leave in its descriptor. Some columns stand for several fields
    // or for the presence of a callback; the checks in the loop below say which.
    struct Row {
        const char *name;
        // State 3 is how the family modules start out: they claim nothing until EnableModules sets
        // them to 0.
        uint32_t extensionClass, state;
        int32_t arrayType;
        // The three hostReg numbers are supported, enabled and interval, in that order; only
        // "kald" has the last two set.
        uint32_t probeOnRegister, scsi2, proxCapable, hostReg[3], reporting;
        bool probe, trespassOnHang, niceNames;
    };
    // Rows are found by name, so their order is free: "zep" stands next to "quend" and "vortagen",
    // from which it differs only in its array type, not at its place in the registry.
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
    // All zeros, so the array types in the table are the answers to a record that names no vendor
    // or product.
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
        // The word and the callback go together: a module that sets scsi2ByModule has to supply
        // registerPath, and one that doesn't set it has to leave the callback null.
        EXPECT_EQ(d->registerPath != nullptr, r.scsi2 == 1);
        EXPECT_EQ(d->proxCapable, r.proxCapable);
        EXPECT_EQ(d->hostRegSupported, r.hostReg[0]);
        EXPECT_EQ(d->hostRegEnabled, r.hostReg[1]);
        EXPECT_EQ(d->hostRegInterval, r.hostReg[2]);
        // One column covers six flags through their sum: "kald" with 1 needs 6, and the other rows
        // with 0 need 0. A flag missing from "kald" would give 5 and fail.
        EXPECT_EQ(d->appFpSupported + d->appFpEnabled + d->devUsageSupported + d->devUsageEnabled +
                      d->perfRptSupported + d->perfRptEnabled,
                  6 * r.reporting);
        EXPECT_EQ(d->assignVolumes != nullptr, r.trespassOnHang);
        EXPECT_EQ(d->lamIocmd != nullptr, r.niceNames);
        EXPECT_EQ(d->keepAltPosition, 1u);
        EXPECT_EQ(d->probePath != nullptr, r.probe);
        // Words that a single module sets are checked against its name here instead of taking a
        // column each.
        EXPECT_EQ(d->proxEnabled, std::string(r.name) == "dorva" ? 1u : 0u);
        EXPECT_EQ(d->relaxedPortKey != 0, std::string(r.name) == "netapp");
        EXPECT_EQ(d->rewritePathIdent != nullptr, std::string(r.name) == "netapp");
        // These callbacks have no column because every module has to supply them; the other
        // fixtures' calls through a descriptor, such as getVolIdFromInq in Add, make no null
        // check.
        ASSERT_NE(d->claim, nullptr);
        ASSERT_NE(d->getVolIdFromInq, nullptr);
        ASSERT_NE(d->getPortId, nullptr);
        ASSERT_NE(d->getPathState, nullptr);
        ASSERT_NE(d->getStsysInfo, nullptr);
        ASSERT_NE(d->trespassPath, nullptr);
        // Starts at a value that is not the expected one, so the -1 below proves that the callback
        // wrote it.
        int32_t policy = 7;
        EXPECT_EQ(d->getStsysPolicy(&policy, inquiry), 0);
        EXPECT_EQ(policy, -1);
    }
}

TEST_F(LamSanTest, RegistrationsClearTheSwitchesButQuendZepAndBv)
{
    // SetUp has already run the registrations, so its descriptors are freed first; the second run
    // then builds a fresh registry instead of adding to the old one.
    MpxFreeLamDescriptors();
    mpxNoAutoPathTests = 1;
    mpxLamSetting408 = 1;
    MpxInitLams();
    // The globals go back to 0 before the checks. A 1 found below was therefore stored in the
    // descriptor at registration, and later tests don't inherit the setting.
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
    // The families are still in state 3 and nothing is listed for "generic" yet, so neither array
    // finds a taker.
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kFa1A0, 0))), "none");
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kSpa0, 0))), "none");
    LamDescriptor *generic = Module("generic");
    // The entry covers the first array only: its LUN 1 now goes to "generic", while LUN 1 of the
    // other array is still refused.
    ASSERT_EQ(MpxAddSupportedDevice(&generic->supportedDevices, "OXA", "KALDER"), 0);
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kFa1A0, 1))), "generic");
    EXPECT_STREQ(ClaimedBy(Claim(Open(kHba0, kSpa0, 1))), "none");
}

TEST_F(LamSanTest, AFamilyModuleWinsOverGeneric)
{
    EnableModules();
    LamDescriptor *generic = Module("generic");
    // Both arrays are listed for "generic", so it could take either LUN; the results below show
    // that an enabled family module comes first.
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
        // With no masking entries the host is shown no LUN of its own, and LUN 0 answers with the
        // array's placeholder device, whose product text the test reads.
        for (san::ArrayConfig &a : t.arrays)
            a.masking.clear();
    }
};

TEST_F(LamGatekeeperTest, KothlunzGoesToKaldAndLunzToNone)
{
    EnableModules();
    LamPath &kothlunz = Open(kHba0, kFa1A0, 0);
    EXPECT_STREQ(ClaimedBy(Claim(kothlunz)), "kald");
    // Bytes 16 to 31 of an INQUIRY record are the product, padded with blanks. This check comes
    // before the next Open, which may move the entries of paths.
    EXPECT_EQ(std::memcmp(paths[0].inquiry.data() + 16, "KOTHLUNZ", 8), 0);
    LamPath &lunz = Open(kHba0, kSpa0, 0);
    EXPECT_STREQ(ClaimedBy(Claim(lunz)), "none");
    // The record is filled in even though no module claimed the device, so a refusal can still be
    // traced to the product text. The four blanks make sure the product is not a longer name that
    // begins with LUNZ.
    EXPECT_EQ(std::memcmp(paths[1].inquiry.data() + 16, "LUNZ    ", 8), 0);
}

// A fabric with an array of every family: each LUN goes to its family's
// module, which names its storage system and port.
class LamFamiliesTest : public LamSanTest
{
protected:
    // Replaces the default topology as a whole, so the port constants of the fixture header are
    // not to be relied on for targets here; SecondPort looks them up instead.
    void Shape(san::Topology &t) override { t = san::families_topology(kHost); }

    // The second HBA's port of a controller of an array.
    san::Wwpn SecondPort(const char *array, size_t controller)
    {
        // The array has to exist in the topology and the controller index has to be in range, as
        // neither is checked. The last port in the controller's list is taken as the one that
        // kHba1 reaches.
        const san::ArrayConfig *a = topology.find_array(array);
        return a->controllers[controller].ports.back().wwpn;
    }
};

TEST_F(LamFamiliesTest, EachFamilyIsClaimedAndNamedByItsModule)
{
    EnableModules();
    struct Case {
        const char *array, *module, *stsysName, *port;
    } cases[] = {
        {"malvine1", "malvine", "Malvine", "0B"},
        {"dorva1", "dorva", "DORVA", "CL2-0B"},
        {"fenquil1", "fenquil", "Fenquil", "X1-C2-i1"},
        {"bv1", "bv", "BV", "VCTLB-04"},
        {"ess2105", "ess", "IBM 2105", "11"},
        {"ess2107", "ess", "IBM 2107", "1111"},
        {"xiv1", "ess", "IBM 2810XIV", "0102"},
        {"hitachiA", "hitachi", "HITACHI OPEN", "2G"},
        {"hitachiB", "hitachi", "HITACHI OPEN", "2G"},
        {"ams1", "hitachi", "HITACHI AMS", "11"},
        {"xpA", "hpxp", "HP OPEN", "2B"},
        {"eva1", "hpxp", "HP HSV", "B 2"},
        {"hsv1", "hphsx", "COMPAQ", "B 1"},
        {"xpB", "hpxp", "HP OPEN", "2B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.array);
        // Controller 1 is used, so the expected port names are those of the second controller,
        // such as "CL2-0B" for dorva1.
        MpxDevice *path = Add(kHba1, SecondPort(c.array, 1), 0);
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path->lam->lamName, c.module);
        MpxStsysInfo info{};
        path->lam->getStsysInfo(LamPathRecord(path), &info);
        EXPECT_STREQ(info.name, c.stsysName);
        ASSERT_NE(path->port, nullptr);
        EXPECT_EQ(std::string(path->port->key.portName), c.port);
        // A path test of the module reads the path again to the same volume.
        MpxPathState state{};
        // Both buffers start out as the record the path was added with, so the module has a full
        // record to work from when it tests the path.
        std::memcpy(state.inquiry, LamPathRecord(path), sizeof state.inquiry);
        std::memcpy(state.standard, LamPathRecord(path), sizeof state.standard);
        ASSERT_EQ(path->lam->getPathState(path, &state), 0);
        EXPECT_EQ(state.infoValid, 1u);
        // The volume id worked out by the path test has to equal the one Add derived from the
        // claim's record, or the same path would seem to lead to another volume.
        EXPECT_EQ(std::memcmp(state.volId, &path->vol->volId, sizeof state.volId), 0);
    }
    // NetApp's optimized path (the owner's controller) names the array.
    MpxDevice *netapp = Add(kHba1, SecondPort("netapp1", 0), 0);
    ASSERT_NE(netapp, nullptr);
    EXPECT_STREQ(netapp->lam->lamName, "netapp");
    EXPECT_EQ(std::string(netapp->port->key.portName), "0002");
    // Only the first 11 characters are compared, the length of "na-frame-01"; what follows them in
    // the field is left open.
    EXPECT_EQ(std::string(netapp->port->key.displayName, 11), "na-frame-01");
}

TEST_F(LamFamiliesTest, NiceNamesOfEachVolumeComeFromItsArray)
{
    EnableModules();
    struct Case {
        const char *array, *stsysName;
    } cases[] = {{"dorva1", ""}, {"fenquil1", "H1"}, {"bv1", "bv1"}, {"xiv1", "H1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.array);
        MpxDevice *path = Add(kHba1, SecondPort(c.array, 0), 0);
        ASSERT_NE(path, nullptr);
        ASSERT_NE(path->stsys, nullptr);
        EXPECT_EQ(path->stsys->hasDisplayText, 1u);
        // Only one path to the volume exists here, so its controller is made the owner before the
        // names are refreshed.
        MpxSetVolumeOwner(path->vol, (int32_t)MpxPathSp(path));
        EXPECT_EQ(OxaRefreshNNInfo(path->stsys), 0u);
        // The expected name is built from the array's name, for example "bv1-vol0", so a name
        // fetched from another array would not match.
        EXPECT_EQ(std::string(path->vol->niceName), std::string(c.array) + "-vol0");
        EXPECT_EQ(std::string(path->stsys->niceName), c.stsysName);
    }
}

} // namespace
} // namespace lam_table_test
