// The engine's command dispatcher, its reading commands and the commands it
// routes to their features (policy by module name).
#include "iocmd_fixture.h"

#include "oxav_mpapi/iocmd.h"

#include "dsm_disk.h"
#include "dsm_zarvodev.h"
#include "mpx_iocmd.h"
#include "mpx_iocmd_control.h"
#include "mpx_iocmd_settings.h"
#include "mpx_objects_internal.h"
#include "mpx_select.h"
#include "mpx_services.h"

#include <memory>

// Exercises the MpxIocmd dispatcher and the commands behind it: a number selects the command, the
// length is checked against its record, and the handler fills the caller's record in place. Tests
// build volumes with Add, then name them by instance, volume identity, path identity or user
// device number, and compare answers and records with the live MpxDevice and MpxVol. The answer
// for a miss differs between commands and kinds of identity, so the exact codes are part of what
// is checked. Records are often filled with a marker byte to show which fields a command leaves
// alone.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_iocmd_test
{
namespace
{

using namespace iocmdfix;

TEST_F(IocmdTest, ByInstanceListsEachOpenVolumeThenEndsWithThree)
{
    // Four paths lead to volume 1 and the later Add gives volume 2 a single path, so the listing
    // must give two volumes, not five paths.
    for (uint32_t hba = 1; hba <= 4; hba++)
        Add(hba, 0, Inq("FRAME1", (uint8_t)hba), 1);
    Add(1, 1, Inq("FRAME1", 1), 2);
    auto request = Zeroed<MpxVolInfoByInstance>();
    request->extensionClass = MPX_EXT_CLASS_ANY;
    std::vector<uint32_t> answers;
    for (uint64_t n = 0;; n++) {
        request->instance = n;
        uint32_t answer = MpxIocmd(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, request.get(), sizeof *request);
        answers.push_back(answer);
        // The 3 marks the end of the list; the bound on n stops the loop if it never comes.
        if (answer == 3 || n > 10)
            break;
        if (n == 0) {
            EXPECT_EQ(request->extensionClass, 2u); // the volume's class comes back
            // The wildcard was overwritten by the answer, so it has to be set again before the
            // next volume is asked for.
            request->extensionClass = MPX_EXT_CLASS_ANY;
            EXPECT_EQ(request->info.pathCount, 4);
            // Inquiry data hold the vendor from byte 8.
            EXPECT_EQ(std::memcmp(request->info.paths[0].inquiry + 8, "TST", 3), 0); // vendor at 72
        }
    }
    EXPECT_EQ(answers, (std::vector<uint32_t>{0, 0, 3}));

    request->instance = 0;
    // Instance 0 exists, but the class filter hides it, and the answer is the same as for a volume
    // that is not there.
    request->extensionClass = MPX_EXT_CLASS_MPC; // the test module is of class 2
    EXPECT_EQ(MpxIocmd(1, request.get(), sizeof *request), OXS_STATUS_NO_SUCH_VOLUME);
    request->extensionClass = MPX_EXT_CLASS_MPAA;
    EXPECT_EQ(MpxIocmd(1, request.get(), sizeof *request), 0u);
    EXPECT_TRUE(LogHas("MpxIocmdGetVolInfoFromVolInstance 0 size 94608."));
    EXPECT_TRUE(LogHas("MpxIocmd cmd 1 pData"));
}

TEST_F(IocmdTest, ByInstanceAnswersNoVolumeForAClosedVolumeAndPicksTheDeadMark)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    // The two marks get different values so that the answer shows which of them was copied.
    a->vol->dead = 1;
    a->vol->allDead = 0;
    auto request = Zeroed<MpxVolInfoByInstance>();
    request->extensionClass = MPX_EXT_CLASS_ANY;
    EXPECT_EQ(MpxIocmd(1, request.get(), sizeof *request), 0u);
    EXPECT_EQ(request->info.deadMark, 1u);
    // The field works both ways: 0 on entry selects dead, which is 1 here, and 1 selects allDead,
    // which is 0. Since the answer overwrites the selector, it must be set before each call.
    request->info.deadMark = 1; // selector: all-paths-dead
    EXPECT_EQ(MpxIocmd(1, request.get(), sizeof *request), 0u);
    EXPECT_EQ(request->info.deadMark, 0u);

    // A reference count of 0 stands for a closed volume. The real count is put back afterwards so
    // that the volume leaves the test as it entered.
    int32_t open = a->vol->refCount;
    a->vol->refCount = 0;
    EXPECT_EQ(MpxIocmd(1, request.get(), sizeof *request), OXS_STATUS_NO_SUCH_VOLUME);
    a->vol->refCount = open;
}

TEST_F(IocmdTest, NonZeroReservedWordFailsAndLeavesTheRecordAsSent)
{
    Add(1, 0, Inq("FRAME1", 1), 1);
    auto request = Zeroed<MpxVolInfoByInstance>();
    request->reserved = 1;
    request->extensionClass = MPX_EXT_CLASS_ANY;
    EXPECT_EQ(MpxIocmd(1, request.get(), sizeof *request), OXS_STATUS_INVALID_ARGUMENT);
    // Volume 1 does have a path, so a count still at 0 shows that the check came before any
    // filling.
    EXPECT_EQ(request->info.pathCount, 0);

    auto byId = Zeroed<MpxVolInfoById>();
    byId->identity = VolIdentity(1);
    byId->reserved[1] = 5;
    EXPECT_EQ(MpxIocmd(3, byId.get(), sizeof *byId), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(byId->info.pathCount, 0);
    // Command 100 does not test them.
    EXPECT_EQ(MpxIocmd(100, byId.get(), sizeof *byId), 0u);
    EXPECT_EQ(byId->info.pathCount, 1);
}

TEST_F(IocmdTest, LengthsAndNumbersTheTableDoesNotServe)
{
    struct Case {
        uint32_t command, length, answer;
    };
    // A known command with a wrong length answers bad size, even the obsolete 17, whose own answer
    // appears only at its proper length. A number that is not known answers unknown command.
    const Case cases[] = {
        {17, MP_IOCMD_OBSOLETE_17_BYTES, OXS_STATUS_OBSOLETE},
        {17, 4119, OXS_STATUS_BAD_SIZE},
        {1, 94607, OXS_STATUS_BAD_SIZE},
        {3, 94584, OXS_STATUS_BAD_SIZE},
        {4, 1471, OXS_STATUS_BAD_SIZE},
        {301, 8, OXS_STATUS_SUCCESS},
        {301, 4, OXS_STATUS_BAD_SIZE},
        {9999, 8, OXS_STATUS_UNKNOWN_COMMAND},
    };
    // Larger than the longest length in the table, 94607, so a handler given any of these lengths
    // stays inside the buffer.
    std::vector<uint8_t> buffer(100000, 0);
    for (const Case &c : cases)
        EXPECT_EQ(MpxIocmd(c.command, buffer.data(), c.length), c.answer) << c.command << " " << c.length;
    EXPECT_TRUE(LogHas("MpxIocmd cmd 9999 is Unrecognized."));
}

TEST_F(IocmdTest, UnknownNumbersGoToThePlatformCallout)
{
    // The callout's answer decides the rest: unknown command makes the dispatcher log the number
    // as unrecognized, as for 91, while another answer goes back to the caller unchanged and
    // without that message, as for 90.
    mpxIocmdCallout = [](uint32_t command, void *, uint32_t) -> uint32_t {
        return command == 90 ? OXS_STATUS_NOT_ALLOWED : OXS_STATUS_UNKNOWN_COMMAND;
    };
    uint32_t word = 0;
    EXPECT_EQ(MpxIocmd(90, &word, 4), OXS_STATUS_NOT_ALLOWED);
    EXPECT_FALSE(LogHas("MpxIocmd cmd 90 is Unrecognized."));
    EXPECT_EQ(MpxIocmd(91, &word, 4), OXS_STATUS_UNKNOWN_COMMAND);
    EXPECT_TRUE(LogHas("MpxIocmd cmd 91 is Unrecognized."));
}

TEST_F(IocmdTest, ByVolumeIdentityAndByPathIdentity)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    auto byId = Zeroed<MpxVolInfoById>();
    byId->identity = VolIdentity(1);
    EXPECT_EQ(MpxIocmd(3, byId.get(), sizeof *byId), 0u);
    // The same volume, named by its array-class extension.
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(&byId->info.identity) + 20,
                          reinterpret_cast<uint8_t *>(&byId->identity) + 20, 44),
              0);
    // The owner field of the returned identity carries the extension's name, so it is compared
    // separately from the bytes at 20 and beyond.
    EXPECT_STREQ(byId->info.identity.owner, a->vol->extensionName);
    byId->identity = VolIdentity(9);
    EXPECT_EQ(MpxIocmd(3, byId.get(), sizeof *byId), OXS_STATUS_NO_SUCH_VOLUME);

    byId->identity = a->devId;
    EXPECT_EQ(MpxIocmd(100, byId.get(), sizeof *byId), 0u);
    OxsDevIdUnion unknown = a->devId;
    // Flipping all bits of one byte makes an identity that is sure to differ from the path's own.
    unknown.value[20] ^= 0xFF;
    byId->identity = unknown;
    EXPECT_EQ(MpxIocmd(100, byId.get(), sizeof *byId), OXS_STATUS_NO_SUCH_VOLUME);

    auto path = Zeroed<MpxPathInfo>();
    path->devId = a->devId;
    EXPECT_EQ(MpxIocmd(109, path.get(), sizeof *path), 0u);
    EXPECT_EQ(path->slot, 0u);
    path->devId = unknown;
    // The same unknown path identity gets a different code here than from command 100 above.
    EXPECT_EQ(MpxIocmd(109, path.get(), sizeof *path), OXS_STATUS_NOT_FOUND);
}

TEST_F(IocmdTest, VolumeIdentityMessagePrintsAtMost32Characters)
{
    auto byId = Zeroed<MpxVolInfoById>();
    byId->identity = VolIdentity(1);
    // The value has no terminator, so an unbounded print would run through it into the B's that
    // follow. The nonzero reserved bytes also make the command fail, yet the message is still
    // logged.
    std::memset(byId->identity.value, 'A', sizeof byId->identity.value);
    std::memset(&byId->reserved, 'B', sizeof byId->reserved); // no terminator inside the identity
    EXPECT_EQ(MpxIocmd(3, byId.get(), sizeof *byId), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(LogHas("MpxIocmdGetVolInfoFromVolId Vol " + std::string(32, 'A') + "."));
}

TEST_F(IocmdTest, ByUserDeviceNumber)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    // The number has its top bit set. It is -2147418112 in the signed field of MpxPathInfo, hence
    // the cast below, and must still match.
    Number(a, 0x80010000);
    auto path = Zeroed<MpxPathInfo>();
    path->userDevice = (int32_t)0x80010000;
    EXPECT_EQ(MpxIocmd(4, path.get(), sizeof *path), 0u);
    EXPECT_EQ(std::memcmp(&path->devId, &a->devId, 64), 0);
    // No path was given number 77; this lookup calls that an invalid argument, not a missing
    // volume.
    path->userDevice = 77;
    EXPECT_EQ(MpxIocmd(4, path.get(), sizeof *path), OXS_STATUS_INVALID_ARGUMENT);

    auto byPath = Zeroed<MpxVolInfoByPath>();
    byPath->userDevice = 0x80010000;
    EXPECT_EQ(MpxIocmd(2, byPath.get(), sizeof *byPath), 0u);
    EXPECT_EQ(byPath->info.pathCount, 1);
    byPath->reserved[7] = 1;
    EXPECT_EQ(MpxIocmd(2, byPath.get(), sizeof *byPath), OXS_STATUS_INVALID_ARGUMENT);
}

TEST_F(IocmdTest, VendorProductOfAVolumesFirstPath)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    struct Case {
        OxsDevIdUnion identity;
        uint32_t answer;
    };
    OxsDevIdUnion unknownPath = a->devId;
    unknownPath.value[20] ^= 0xFF;
    // Either kind of identity finds the volume's first path, but the misses differ: an unknown
    // volume is no such volume, an unknown path is not found.
    const Case cases[] = {
        {VolIdentity(1), 0},
        {a->devId, 0},
        {VolIdentity(2), OXS_STATUS_NO_SUCH_VOLUME},
        {unknownPath, OXS_STATUS_NOT_FOUND},
    };
    for (const Case &c : cases) {
        MpxVidPidById request;
        std::memset(&request, 0, sizeof request);
        request.identity = c.identity;
        EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_VID_PID_FROM_DEVICE_ID, &request, sizeof request), c.answer);
        if (c.answer == 0) {
            // A string comparison holds only if the eight characters keep their padding blanks and
            // are followed by a terminator.
            EXPECT_STREQ(request.vendor, "TST     ");
            EXPECT_EQ(std::memcmp(request.product, "ARRAY", 5), 0);
        }
    }
}

TEST_F(IocmdTest, SavedReservationKeyOnlyWhenOneIsSaved)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxPrKeyById request;
    std::memset(&request, 0xAA, sizeof request);
    request.identity = VolIdentity(1);
    // Having no key is not an error. The caller learns it from saved being 0 and must not read
    // key, which still holds the fill.
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_PR_KEY_BY_DEVICE_ID, &request, sizeof request), 0u);
    EXPECT_EQ(request.saved, 0u);
    EXPECT_EQ(request.key[0], 0xAA); // untouched
    EXPECT_TRUE(LogHas("MpxIocmdGetPRKeyByDeviceId no saved PR Key"));

    a->vol->registered = 1;
    // The key is taken from bytes 8 to 15 of the saved parameters. They are set to 1 through 8, so
    // key[7] must come back as 8.
    for (int i = 0; i < 8; i++)
        a->vol->savedProParams[8 + i] = (uint8_t)(i + 1);
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_PR_KEY_BY_DEVICE_ID, &request, sizeof request), 0u);
    EXPECT_EQ(request.saved, 1u);
    EXPECT_EQ(request.key[7], 8);
    request.identity = VolIdentity(2);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_PR_KEY_BY_DEVICE_ID, &request, sizeof request),
              OXS_STATUS_NO_SUCH_VOLUME);
}

TEST_F(IocmdTest, ArrayInfoOfAVolumeAndTheControllerOfAPath)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1, 1), 1);
    Number(a, 7);
    auto info = Zeroed<MpxVolArrayInfo>();
    info->identity = VolIdentity(1);
    // One owner is unknown and the other known: the unknown current controller is reported as -1,
    // while default owner 5 comes back as controller 1.
    a->vol->ownerKnown = 0;
    a->vol->defaultOwnerKnown = 1;
    a->vol->defaultOwner = 5;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_VOL_ARRAY_INFO, info.get(), sizeof *info), 0u);
    EXPECT_EQ(info->defaultController, 1);
    EXPECT_EQ(info->currentController, -1);
    EXPECT_EQ(std::memcmp(&info->volumeIdentity, &info->identity, sizeof info->identity), 0);
    EXPECT_EQ(info->pathCount, 0); // per-path entries only for class "Mpc"
    info->identity = VolIdentity(3);
    // The second command takes the same record and answers an unknown volume with invalid
    // argument.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_VOL_ARRAY_INFO_2, info.get(), sizeof *info), OXS_STATUS_INVALID_ARGUMENT);

    MpxVortPathInfo path;
    std::memset(&path, 0, sizeof path);
    path.userDevice = 7;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_VORT_PATH_INFO, &path, sizeof path), 0u);
    EXPECT_EQ(path.mark, MP_VOL_ARRAY_PATH_MARK);
    EXPECT_EQ(path.controller, a->controller);
    path.userDevice = 99;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_VORT_PATH_INFO, &path, sizeof path), OXS_STATUS_INVALID_ARGUMENT);
    // This record has a status field of its own, which repeats the command's answer.
    EXPECT_EQ(path.status, OXS_STATUS_INVALID_ARGUMENT);
}

TEST_F(IocmdTest, ArrayPortDataOfTheVolumesArray)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    auto request = Zeroed<MpxArrayPortData>();
    request->identity = VolIdentity(1);
    // Success alone does not say whether data were copied, so the 0xEE fill is what shows that
    // none were.
    std::memset(request->portData, 0xEE, sizeof request->portData);
    // An array without data, or whose module has not read them yet, gives none.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PORT_DATA, request.get(), sizeof *request), 0u);
    MpxArrayData data{};
    ZarvoRWSemaInit(&data.sema, "TestArraySpecificDataSema");
    // The array borrows a local object. It has to be detached before the semaphore is freed and
    // the object goes out of scope, as the end of the test does.
    a->stsys->arrayData = &data;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PORT_DATA, request.get(), sizeof *request), 0u);
    EXPECT_EQ(request->portData[0], 0xEE);

    uint8_t port[MP_ARRAY_PORT_DATA_BYTES];
    // Counting from 1 gives neighbouring bytes different values, so a copy shifted by a byte would
    // not compare equal.
    for (size_t i = 0; i < sizeof port; i++)
        port[i] = (uint8_t)(i + 1);
    data.portData = port;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PORT_DATA, request.get(), sizeof *request), 0u);
    EXPECT_EQ(std::memcmp(request->portData, port, sizeof port), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(request.get())[65], 0) << "the data start at 66";

    // A path identity answers 0 without data; a volume of no volume 0x8170.
    std::memset(request->portData, 0xEE, sizeof request->portData);
    request->identity = a->devId;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PORT_DATA, request.get(), sizeof *request), 0u);
    EXPECT_EQ(request->portData[0], 0xEE);
    request->identity = VolIdentity(9);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PORT_DATA, request.get(), sizeof *request), OXS_STATUS_NOT_FOUND);
    EXPECT_TRUE(LogHas("MpxGetArrayPortData: Device Not Found"));
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PORT_DATA, request.get(), 151), OXS_STATUS_BAD_SIZE);
    EXPECT_TRUE(LogHas("MpxGetArrayPortData:  pData is NULL or size does not match"));
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PORT_DATA, nullptr, sizeof *request), OXS_STATUS_BAD_SIZE);
    a->stsys->arrayData = nullptr;
    ZarvoFreeRWSema(&data.sema);
}

TEST_F(IocmdTest, PolicyByNameSetsEachVolumeThroughTheVolumeModeCommand)
{
    // The by-name command sets volumes through this hook, a global that is cleared again at the
    // end of the test.
    mpxSetVolPolicyHandler = MpxIocmdSetVolPolicy;
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxVol *volume = a->vol;
    // A value to recognise: setting the policy must send the volume's present priority along, not
    // reset it.
    volume->priority = 7;
    MpxLamPolicyBlock block{};
    std::strcpy(block.lamName, "testlam");
    block.policy = MPX_POLICY_ROUND_ROBIN;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_POLICY_BY_NAME, &block, sizeof block), 0u);
    EXPECT_EQ(volume->policy, MPX_POLICY_ROUND_ROBIN);
    EXPECT_EQ(volume->priority, 7u) << "the volume's own mode words go with the policy";
    EXPECT_EQ(lam->defaultPolicy, (int32_t)MPX_POLICY_ROUND_ROBIN);
    EXPECT_TRUE(LogHas("set to Policy RoundRobin"));

    // The command's checks refuse a number it does not name; the module
    // keeps it as its default.
    block.policy = 12;
    // The answer is still 0 although the volume refused policy 12; the failure shows in the log
    // and in the volume's unchanged policy.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_POLICY_BY_NAME, &block, sizeof block), 0u);
    EXPECT_EQ(volume->policy, MPX_POLICY_ROUND_ROBIN);
    EXPECT_EQ(lam->defaultPolicy, 12);
    EXPECT_TRUE(LogHas("- Invalid Parameter"));
    EXPECT_TRUE(LogHas("Failed to set Volume " + std::string(volume->idName) + " Policy to 12"));

    std::strcpy(block.lamName, "nosuchlam");
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_POLICY_BY_NAME, &block, sizeof block), OXS_STATUS_NO_SUCH_VOLUME);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_POLICY_BY_NAME, &block, 67), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_VOL_POLICY_BY_NAME, nullptr, sizeof block), OXS_STATUS_BAD_SIZE);
    mpxSetVolPolicyHandler = nullptr;
}

} // namespace
} // namespace mpx_iocmd_test
