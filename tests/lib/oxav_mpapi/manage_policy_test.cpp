// Volume policy and stream-I/O threshold over the snapshot fixture's driver
// (the session's volumes) and a scripted control device (the commands the
// operations send), and the small public slots 20 to 23.
#include "manage_test_fixture.h"

#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_tables.h"
#include "status_check.h"

namespace manage_policy_test
{

namespace
{

using managefix::Key;

// The operations are called on the session's own volume records, which SetUp collects in
// `volumes`. Their owner and current policy decide what is sent, so the three volumes differ in
// these.
class Policy : public managefix::SnapshotDriver
{
protected:
    void SetUp() override
    {
        managefix::SnapshotDriver::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        script[{"Mpx", MP_IOCMD_GET_EXT_MODE}] = [](void *data, int32_t) {
            // The driver reports 7 as a module's default policy, a value no test asks for, so it
            // cannot be mistaken for one that was set.
            static_cast<MpxExtModeInfo *>(data)->defaultPolicy = 7;
            return 0u;
        };
        // harddisk1 "Mp" at policy 0, harddisk2 "Mpc" at 3, harddisk3 "Mpc" at 3.
        populate(3, 2, true);
        driver.volumes[1].policy = 3;
        driver.volumes[2].owner = "Mpc";
        driver.volumes[2].policy = 3;
        qvmp_StatusMsg_t s;
        // Owners and policies were changed in the driver's volumes, and the session sees them only
        // after this refresh.
        ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
        void **list = nullptr;
        uint16_t count = 0;
        ASSERT_EQ(qvmp_getVolList(session, 0, &list, &count, 0, 0, &s), 0);
        // The tests index volumes 0 to 2 directly, so a shorter list must end the test here.
        ASSERT_EQ(count, 3);
        for (uint16_t v = 0; v < count; ++v)
            volumes.push_back(
                static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(list[v])->entry)->volume);
        // Only the list is given back. The volume records it led to stay in use, and the tests
        // below do not refresh the session after this point.
        qvmp_SessionObjRelease(session, list, &s);
    }
    // The last block of a multipath command.
    const std::vector<uint8_t> &block(uint32_t command) { return byKey[{"Mpx", command}]; }

    std::vector<MpapiSnapVolume *> volumes;
    qvmp_StatusMsg_t s{};
    qvmp_InBuf_t in{};
    qvmp_ManageSelection_t selection{};
};

const Key kVolMode{"Mpx", MP_IOCMD_SET_VOL_MODE}, kGetExt{"Mpx", MP_IOCMD_GET_EXT_MODE},
    kSetExt{"Mpx", MP_IOCMD_SET_EXT_MODE};

TEST_F(Policy, ANewPolicyIsSentWithTheVolumesModeBlockAndTheSameOneIsNot)
{
    forget();
    ASSERT_EQ(MpapiSetVolModePolicy(volumes[0], 2, &s), 0);
    expect_clean(s);
    ASSERT_EQ(commands(), std::vector<Key>{kVolMode});
    const std::vector<uint8_t> &b = block(MP_IOCMD_SET_VOL_MODE);
    // The 136 bytes are the 64-byte volume id, the policy at 64, 52 bytes of the volume's present
    // mode at 68 and 16 zero bytes from 120. The present mode is sent along so that a change of
    // policy leaves the other settings as they were.
    ASSERT_EQ(b.size(), 136u);
    EXPECT_EQ(memcmp(b.data(), &volumes[0]->volumeId, 64), 0);
    EXPECT_EQ(word(b, 64), 2u);
    EXPECT_EQ(memcmp(b.data() + 68, volumes[0]->volumeFields + 8, 52), 0);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 120, b.end()), std::vector<uint8_t>(16, 0));
    forget();
    // No refresh lies between the two calls, so the first one must have noted the new policy in
    // the volume record for this one to find nothing to do.
    EXPECT_EQ(MpapiSetVolModePolicy(volumes[0], 2, &s), 0);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(MpapiSetVolModePolicy(nullptr, 2, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

// The owner decides first: "Mp" gives 0 although its class is 3. Only for "Mpx" is the class
// looked at, where 1 gives 1 and 4 gives 4. An owner that is none of these, such as "oxav" or an
// empty one, gives 4 whatever its class.
TEST(PolicyExtension, AVolumeIsOfTheExtensionItsIdentityOrForTheDriversOwnItsClassNames)
{
    struct Case {
        const char *owner;
        uint32_t arrayClass;
        int index;
    } cases[] = {{"Mp", 3, 0},  {"Mpc", 0, 1}, {"Mpaa", 0, 2}, {"Mpap", 0, 3},
                 {"Mpx", 1, 1}, {"Mpx", 4, 4}, {"oxav", 1, 4}, {"", 2, 4}};
    for (const Case &k : cases) {
        MpapiSnapVolume v{};
        strcpy(v.volumeId.owner, k.owner);
        v.arrayClass = k.arrayClass;
        EXPECT_EQ(MpapiVolumeExtensionIndex(&v), k.index) << k.owner << " " << k.arrayClass;
    }
}

TEST_F(Policy, TheDriversAdaptiveFormsReachItAsZero)
{
    in.setVal = 12; // "co"
    forget();
    // This volume stands at policy 3, so the 0 that "co" turns into is a change and is sent.
    ASSERT_EQ(MpapiSetPolicy(&in, volumes[1], &selection, nullptr, &s), 0);
    ASSERT_EQ(commands(), std::vector<Key>{kVolMode});
    EXPECT_EQ(word(block(MP_IOCMD_SET_VOL_MODE), 64), 0u);
}

TEST_F(Policy, ARefusedPolicyIsARowForANamedDeviceAFailureForAClassAndSkippedOtherwise)
{
    // The same refused policy is tried with three selections. A named device gets a row and the
    // call returns 0, a class makes the call fail, and with no selection the volume is passed over
    // without a word.
    in.setVal = 11; // "so": not for "Mpc" volumes
    std::vector<qvmp_pvtErrMsg_t> rows(1);
    qvmp_OutBuf_t out{};
    out.pStatus = rows.data();
    selection.rows = 1;
    strcpy(selection.currentName, "harddisk3");
    forget();
    in.optionMask = QVMP_OPT_BY_DEVICE;
    EXPECT_EQ(MpapiSetPolicy(&in, volumes[2], &selection, &out, &s), 0);
    EXPECT_STREQ(rows[0].data, "'so' is not a valid policy for harddisk3.");
    EXPECT_EQ(rows[0].errStatus, -2);
    EXPECT_EQ(static_cast<uint32_t>(rows[0].errNo), 0x0EBAD001u);
    // The caller's one row is now counted as used, so the refusal cannot be written down and the
    // call fails for want of space.
    selection.row = 1;
    EXPECT_EQ(MpapiSetPolicy(&in, volumes[2], &selection, &out, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD01Cu);

    in.optionMask = QVMP_OPT_BY_CLASS;
    EXPECT_EQ(MpapiSetPolicy(&in, volumes[2], &selection, &out, &s), -1);
    EXPECT_STREQ(s.data, "Internal error.");
    EXPECT_EQ(s.errNo, 0x0EBAD001u);

    in.optionMask = 0;
    EXPECT_EQ(MpapiSetPolicy(&in, volumes[2], &selection, &out, &s), 0);
    // Whichever way the refusal was told, the driver was not asked to change the volume.
    EXPECT_TRUE(commands().empty());
}

TEST_F(Policy, ACodeOutsideTheTableIsRefusedBeforeItsNameIsRead)
{
    // Codes 10 and 13 lie just beside the valid 11 and 12, and the last is the largest a 32-bit
    // value can hold. Reading a policy name with one of them would go to no valid entry, so the
    // range check has to come first.
    for (uint32_t code : {10u, 13u, 0xFFFFFFFFu}) {
        in.setVal = code;
        EXPECT_EQ(MpapiSetPolicy(&in, volumes[0], &selection, nullptr, &s), -1) << code;
        EXPECT_STREQ(s.data, "Received invalid policy.");
        EXPECT_EQ(s.errNo, 0x0EBAD001u);
        // One good class is named, which leaves the code as the only reason for the refusal.
        in.numArrays = 1;
        in.arrayIdxs[0] = 1;
        EXPECT_EQ(MpapiSetModulePolicy(&in, &s), -1);
        EXPECT_EQ(s.errNo, 0x0EBAD001u);
    }
    EXPECT_TRUE(commands().empty());
}

TEST_F(Policy, AThresholdNeedsStreamIoOnANamedVolumeAndGoesToEveryVolumeOtherwise)
{
    std::vector<qvmp_pvtErrMsg_t> rows(1);
    qvmp_OutBuf_t out{};
    out.pStatus = rows.data();
    selection.rows = 1;
    in.setVal = 64;
    in.optionMask = QVMP_OPT_BY_DEVICE;
    forget();
    // The volume is at policy 0, not stream I/O. As it was named, the refusal is a row and the
    // call returns 0.
    EXPECT_EQ(MpapiSetStreamIoThreshold(&in, volumes[0], &selection, &out, &s), 0);
    EXPECT_STREQ(rows[0].data, "Policy must be set to StreamIO in order to set threshold.");
    EXPECT_EQ(rows[0].errNo, static_cast<int32_t>(0x0EBAD001u));
    EXPECT_TRUE(commands().empty());

    // Without a selection the policy is not looked at, and the threshold goes to each volume in
    // turn. It lies at offset 84, which is 16 bytes into the mode part of the block.
    in.optionMask = 0;
    for (MpapiSnapVolume *v : volumes) {
        ASSERT_EQ(MpapiSetStreamIoThreshold(&in, v, &selection, &out, &s), 0);
        const std::vector<uint8_t> &b = block(MP_IOCMD_SET_VOL_MODE);
        EXPECT_EQ(memcmp(b.data(), &v->volumeId, 64), 0);
        EXPECT_EQ(word(b, 84), 64u);
    }
    EXPECT_EQ(commands().size(), 3u);
}

TEST_F(Policy, AModulesDefaultPolicyIsSetInItsExtensionModeRecord)
{
    in.numArrays = 1;
    in.arrayIdxs[0] = 1; // vortagen
    in.setVal = 3;       // "rr"
    forget();
    ASSERT_EQ(MpapiSetModulePolicy(&in, &s), 0) << std::hex << s.errNo;
    // The record is read before it is written, so that the fields other than the policy go back as
    // the driver gave them.
    ASSERT_EQ(commands(), (std::vector<Key>{kGetExt, kSetExt}));
    const std::vector<uint8_t> &b = block(MP_IOCMD_SET_EXT_MODE);
    ASSERT_EQ(b.size(), 228u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 4), "vortagen");
    EXPECT_EQ(word(b, 68), 0u);
    EXPECT_EQ(word(b, 128), 3u);

    struct Case {
        // A default policy is set for exactly one class, so counts of 2 and 0 are refused. Slots
        // 14 and 15 name no usable class, and code 11 is a known policy that this module does not
        // take.
        uint32_t slots, slot, code;
    } refused[] = {{1, 1, 11}, {1, 15, 3}, {2, 1, 3}, {0, 1, 3}, {1, 14, 3}};
    forget();
    for (const Case &k : refused) {
        in.numArrays = k.slots;
        in.arrayIdxs[0] = k.slot;
        in.setVal = k.code;
        EXPECT_EQ(MpapiSetModulePolicy(&in, &s), -1) << k.slot << " " << k.code;
        EXPECT_EQ(s.errStatus, -2);
        EXPECT_EQ(s.errNo, 0x0EBAD001u);
    }
    // The checks come before the record is read: not even the query was sent.
    EXPECT_TRUE(commands().empty());
}

using SetVolPolicy = int (*)(qvmp_Session_t *, uint64_t, const char *, uint32_t, uint64_t, uint64_t,
                             qvmp_StatusMsg_t *);

TEST_F(Policy, SlotTwentySetsANamedVolumesPolicyByItsBit)
{
    auto op = reinterpret_cast<SetVolPolicy>(qvmp_ExportedFuncs.qvmp_SetVolPolicy);
    forget();
    // The slot takes a bit where the inner operation takes a code: bit 0x1 becomes code 3 in the
    // block. The volume was at 0, so it is sent once and the repeat below sends nothing.
    ASSERT_EQ(op(session, 0, "harddisk1", 0x1, 0, 0, &s), 0) << std::hex << s.errNo;
    expect_clean(s);
    ASSERT_EQ(commands(), std::vector<Key>{kVolMode});
    EXPECT_EQ(word(block(MP_IOCMD_SET_VOL_MODE), 64), 3u);
    forget();
    EXPECT_EQ(op(session, 0, "harddisk1", 0x1, 0, 0, &s), 0);
    EXPECT_TRUE(commands().empty());

    // A bit the volume cannot take, a bit beyond the known ones, an unknown device and a missing
    // name end in the same error.
    struct Case {
        const char *name;
        uint32_t bit;
    } refused[] = {{"harddisk1", 0x8}, {"harddisk1", 0x10000}, {"harddisk9", 0x1}, {nullptr, 0x1}};
    for (const Case &k : refused) {
        EXPECT_EQ(op(session, 0, k.name, k.bit, 0, 0, &s), -1) << k.bit;
        EXPECT_EQ(s.errStatus, -2);
        EXPECT_EQ(s.errNo, 0x0EBAD001u);
    }
    EXPECT_EQ(op(nullptr, 0, "harddisk1", 0x1, 0, 0, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_TRUE(commands().empty());
}

TEST_F(Policy, SlotTwentyNeedsTheSessionsSnapshot)
{
    // A session opened without a snapshot has no volumes in which to look up the name. The error
    // number differs from that of a bad argument, so a caller can tell the two apart.
    qvmp_Session_t *bare = nullptr;
    ASSERT_EQ(qvmp_SessionOpen(0, &bare, QVMP_SESSION_NO_SNAPSHOT, 0, &s), 0);
    auto op = reinterpret_cast<SetVolPolicy>(qvmp_ExportedFuncs.qvmp_SetVolPolicy);
    EXPECT_EQ(op(bare, 0, "harddisk1", 0x1, 0, 0, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD000u);
    qvmp_SessionClose(bare, 0, 0, &s);
}

TEST_F(Policy, SlotsTwentyOneToTwentyThreeAnswerWithoutADriver)
{
    forget();
    EXPECT_EQ(qvmp_ExportedFuncs.qvmp_CimOnlyOp(session, 0, 0, 0, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD00Cu);
    EXPECT_STREQ(s.data, "The command is only supported on CIM Clients.");
    // `s` still holds the refusal of slot 21, so a clean status afterwards shows that the stub
    // resets it and does not merely return 0.
    EXPECT_EQ(qvmp_ExportedFuncs.qvmp_StubOp22(0, 0, 0, 0, 0, 0, 0, &s), 0);
    expect_clean(s);
    EXPECT_EQ(qvmp_ExportedFuncs.qvmp_StubOp23(0, 0, 0, 0, 0, &s), 0);
    expect_clean(s);
    EXPECT_TRUE(commands().empty());
}

} // namespace
} // namespace manage_policy_test
