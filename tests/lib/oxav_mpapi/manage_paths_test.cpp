// Path and device maintenance over a scripted control device: what each
// operation sends, the statuses it tells apart, its event-log entries and
// the warnings of its warning forms.
#include "manage_test_fixture.h"

#include "status_check.h"

#include <filesystem>
#include <fstream>

namespace manage_paths_test
{

namespace
{

using managefix::Key;
using managefix::path_record;

// The record stands for bus 3 and device number 5, which is where "bus 3" and "harddisk5" in the
// expected texts come from. `selection` carries the name and the warning capacity that the
// operations read or fill in.
class Paths : public managefix::Driver
{
protected:
    std::vector<uint8_t> path = path_record(1, 3, 5);
    qvmp_ManageSelection_t selection{};
    qvmp_StatusMsg_t s{};
};

// A command is told apart by module and code together: 111 is an unconfigure when sent to "mpio"
// and a restore when sent to "Mpx".
const Key kDelete{"Mpx", 21}, kUnconfigure{"mpio", 111}, kConfigure{"mpio", 110}, kVolById{"Mpx", 100},
    kRestore{"Mpx", 111}, kPathById{"Mpx", 109}, kPathMode{"Mpx", 110}, kPortMode{"Mpx", 55},
    kLunNames{"Mpx", 107};

// Returning a status through this function gives a script's lambda the return type uint32_t,
// whatever type the constant has.
uint32_t answer(uint32_t status)
{
    return status;
}

TEST_F(Paths, RemovalDeletesThePathThenUnconfiguresItsDevice)
{
    forget();
    ASSERT_EQ(MpapiRemovePath(path.data(), &selection, &s), 0);
    expect_clean(s);
    EXPECT_EQ(commands(), (std::vector<Key>{kDelete, kUnconfigure}));
    const std::vector<uint8_t> &del = byKey[kDelete];
    // The delete takes 320 bytes: the first 319 of the path record and a zero byte at the end.
    ASSERT_EQ(del.size(), 320u);
    EXPECT_EQ(memcmp(del.data(), path.data(), 319), 0);
    EXPECT_EQ(del[319], 0);
    // The unconfigure gets only the first 64 bytes of the record, the part that identifies the
    // path.
    EXPECT_EQ(byKey[kUnconfigure], std::vector<uint8_t>(path.begin(), path.begin() + 64));
}

TEST_F(Paths, APathTheDriverAlreadyDroppedIsStillUnconfigured)
{
    // A detached path counts as deleted already. Treating this status as an error would leave the
    // device configured with no path behind it.
    script[kDelete] = [](void *, int32_t) { return answer(MP_STATUS_PATH_DETACHED); };
    forget();
    EXPECT_EQ(MpapiRemovePath(path.data(), &selection, &s), 0);
    expect_clean(s);
    EXPECT_EQ(commands(), (std::vector<Key>{kDelete, kUnconfigure}));
}

TEST_F(Paths, ABusyPathIsLoggedAsBusyAndNamedWhenTheCallHasNoName)
{
    struct Case {
        int32_t number;
        const char *before, *after;
        uint32_t status;
        const char *event;
    } cases[] = {
        {5, "", "harddisk5", OXS_STATUS_BUSY, "MPAPI: Error: Device is busy."},
        {-1, "", "???", OXS_STATUS_BUSY, "MPAPI: Error: Device is busy."},
        {5, "harddisk9", "harddisk9", OXS_STATUS_BUSY, "MPAPI: Error: Device is busy."},
        {5, "", "", OXS_STATUS_INVALID_ARGUMENT, "MPAPI: Error: Internal error occured."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.after);
        uint32_t status = k.status;
        // The script outlives this statement, so it holds its own copy of the status.
        script[kUnconfigure] = [status](void *, int32_t) { return status; };
        std::vector<uint8_t> p = path_record(2, 0, k.number);
        snprintf(selection.currentName, sizeof selection.currentName, "%s", k.before);
        size_t before = events().size();
        EXPECT_EQ(MpapiRemovePath(p.data(), &selection, &s), -1);
        EXPECT_EQ(s.errStatus, -3);
        // errNo is the driver's status unchanged, which errStatus -3 goes with.
        EXPECT_EQ(s.errNo, k.status);
        EXPECT_STREQ(selection.currentName, k.after);
        std::vector<std::string> after = events();
        // One failed removal writes one entry and no more.
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), k.event);
    }
}

TEST_F(Paths, ACheckOfALiveVolumeOrAfterTheRescanSendsOnlyTheVolumeQuery)
{
    script[kVolById] = [](void *data, int32_t length) {
        EXPECT_EQ(length, 94664);
        // A one at offset 428 of the answer marks the volume as live. The check then ends with 0
        // and touches neither the path nor its device.
        uint32_t one = 1;
        memcpy(static_cast<uint8_t *>(data) + 428, &one, 4);
        return 0u;
    };
    forget();
    EXPECT_EQ(MpapiCheckReconfigPath(path.data(), &selection, &s), 0);
    EXPECT_EQ(commands(), std::vector<Key>{kVolById});
    EXPECT_EQ(byKey[kVolById].size(), 94664u);
    EXPECT_EQ(memcmp(byKey[kVolById].data(), path.data(), 64), 0);

    script.erase(kVolById);
    // Without the script the volume no longer reads as live, and now the rescan decides. Its
    // success is enough, so again nothing but the query goes out.
    MpapiState()->rescan = [] { return 0; };
    forget();
    EXPECT_EQ(MpapiCheckReconfigPath(path.data(), &selection, &s), 0);
    expect_clean(s);
    EXPECT_EQ(commands(), std::vector<Key>{kVolById});
}

TEST_F(Paths, ACheckWithoutARescanRebuildsThePathAndItsLastVolumeDeviceFirst)
{
    // A failing rescan is what leads to the rebuild.
    MpapiState()->rescan = [] { return -1; };
    script[kVolById] = [](void *data, int32_t) {
        auto *b = static_cast<uint8_t *>(data);
        uint32_t one = 1;
        // The count of one at offset 212 and the 64 bytes at offset 80 together bring about the
        // extra unconfigure at the head of the sequence. The second half of the test leaves both
        // alone, and that command is not sent.
        memcpy(b + 212, &one, 4);
        memset(b + 80, 0x5A, 64);
        return 0u;
    };
    forget();
    EXPECT_EQ(MpapiCheckReconfigPath(path.data(), &selection, &s), 0);
    expect_clean(s);
    std::vector<Key> sent = commands();
    // The order matters: the volume's device goes first, then the path is deleted and unconfigured
    // just as in a removal, and only then is it configured again from its 64 identifying bytes.
    ASSERT_EQ(sent, (std::vector<Key>{kVolById, kUnconfigure, kDelete, kUnconfigure, kConfigure}));
    EXPECT_EQ(byKey[kConfigure], std::vector<uint8_t>(path.begin(), path.begin() + 64));

    // A volume with more paths keeps its own device.
    script[kVolById] = [](void *, int32_t) { return 0u; };
    script[kConfigure] = [](void *, int32_t) { return answer(OXS_STATUS_BUSY); };
    forget();
    // Everything up to the configure succeeds, so its busy status becomes the result of the whole
    // check, and the missing name is filled in as for a busy removal.
    EXPECT_EQ(MpapiCheckReconfigPath(path.data(), &selection, &s), -1);
    EXPECT_EQ(s.errNo, OXS_STATUS_BUSY);
    EXPECT_EQ(commands(), (std::vector<Key>{kVolById, kDelete, kUnconfigure, kConfigure}));
    EXPECT_STREQ(selection.currentName, "harddisk5");
}

TEST_F(Paths, ARestoreCarriesItsFlagAndAStillDeadPathBecomesAWarning)
{
    script[kRestore] = [](void *, int32_t) { return answer(MP_STATUS_PATH_STILL_DEAD); };
    EXPECT_EQ(MpapiRestorePath(path.data(), MPAPI_RESTORE_BY_CLASS, &s), -1);
    EXPECT_EQ(s.errStatus, -3);
    EXPECT_EQ(s.errNo, 0x940u);
    ASSERT_EQ(byKey[kRestore].size(), 72u);
    // The block is 72 bytes, with the flag at offset 64 behind the identifying bytes. A restore by
    // class sends 0 there; the request without a selection below sends 1.
    EXPECT_EQ(word(byKey[kRestore], 64), 0u);

    qvmp_InBuf_t in{};
    in.cmd = QVMP_MANAGE_RESTORE;
    std::vector<qvmp_pvtErrMsg_t> warnings(1);
    qvmp_OutBuf_t out{};
    out.pPathStatus = warnings.data();
    // The caller owns the array of warnings and states its capacity here. The operation counts the
    // used entries in numPathStatus.
    selection.pathEntries = 1;
    strcpy(selection.currentName, "harddisk2");
    // The path is still dead, but the call returns 0 and tells of it in the warning only, so a
    // caller working through many paths can go on.
    EXPECT_EQ(MpapiRestorePathWithWarning(path.data(), &in, &selection, &out, &s), 0);
    EXPECT_EQ(word(byKey[kRestore], 64), 1u);
    ASSERT_EQ(out.numPathStatus, 1u);
    EXPECT_STREQ(warnings[0].data, "Warning: Device harddisk2 bus 3 path harddisk5 is currently dead.");
    // No entry left: the warning's refusal is the caller's.
    EXPECT_EQ(MpapiRestorePathWithWarning(path.data(), &in, &selection, &out, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD01Cu);

    // Only the still-dead status is softened into a warning. This one comes back as an error with
    // its own number, full list or not.
    script[kRestore] = [](void *, int32_t) { return answer(MP_STATUS_PATH_DETACHED); };
    EXPECT_EQ(MpapiRestorePathWithWarning(path.data(), &in, &selection, &out, &s), -1);
    EXPECT_EQ(s.errNo, 0x930u);
    script.erase(kRestore);
    // The list is still full, but a restore that succeeds needs no entry and so is not refused.
    EXPECT_EQ(MpapiRestorePathWithWarning(path.data(), &in, &selection, &out, &s), 0);
    expect_clean(s);
}

// Changing a path's mode starts with a query of its current record, which mode() scripts. Standby
// with reason 1 or 2 is treated as autostandby in these tests, and reason 0 as set by the user.
class PathMode : public Paths
{
protected:
    // The driver's current record of the path: standby and its reason.
    void mode(uint32_t standby, uint8_t reason)
    {
        script[kPathById] = [standby, reason](void *data, int32_t length) {
            EXPECT_EQ(length, 1472);
            auto *b = static_cast<uint8_t *>(data);
            // The standby word lies at offset 404 and the reason is the single byte at 412 of the
            // 1472-byte answer.
            memcpy(b + 404, &standby, 4);
            b[412] = reason;
            return 0u;
        };
    }
    qvmp_InBuf_t in{};
};

TEST_F(PathMode, AnAutostandbyPathNeedsTheForceBit)
{
    mode(1, 2);
    in.setVal = 0;
    forget();
    // The refusal returns 0 and is visible only in the status message. A caller that looks at the
    // return value alone would take the mode as changed.
    EXPECT_EQ(MpapiSetPathMode(&in, path.data(), &s), 0);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD010u);
    EXPECT_STREQ(s.data, "Path is in Autostandby, force option required");
    EXPECT_EQ(commands(), std::vector<Key>{kPathById});

    in.optionMask = QVMP_OPT_FORCE;
    forget();
    EXPECT_EQ(MpapiSetPathMode(&in, path.data(), &s), 0);
    expect_clean(s);
    // The force bit does not skip the query; it only lets the set command follow it. The new mode
    // goes out at offset 64.
    EXPECT_EQ(commands(), (std::vector<Key>{kPathById, kPathMode}));
    ASSERT_EQ(byKey[kPathMode].size(), 104u);
    EXPECT_EQ(memcmp(byKey[kPathMode].data(), path.data(), 64), 0);
    EXPECT_EQ(word(byKey[kPathMode], 64), 0u);
}

TEST_F(PathMode, AUserStandbyPathChangesWithoutForceAndAFailureIsLogged)
{
    mode(1, 0);
    in.setVal = 1;
    EXPECT_EQ(MpapiSetPathMode(&in, path.data(), &s), 0);
    EXPECT_EQ(word(byKey[kPathMode], 64), 1u);

    // The query still answers, so the failure comes from the set command itself. It returns -1 and
    // is logged, unlike the autostandby refusal.
    script[kPathMode] = [](void *, int32_t) { return answer(OXS_STATUS_INVALID_ARGUMENT); };
    size_t before = events().size();
    EXPECT_EQ(MpapiSetPathMode(&in, path.data(), &s), -1);
    EXPECT_EQ(s.errStatus, -3);
    ASSERT_EQ(events().size(), before + 1);
    EXPECT_EQ(events().back(), "MPAPI: Error: Internal error occured.");
}

TEST_F(PathMode, TheWarningFormTurnsTheAutostandbyRefusalIntoAWarning)
{
    mode(1, 1);
    in.cmd = QVMP_MANAGE_PATH_MODE;
    std::vector<qvmp_pvtErrMsg_t> warnings(1);
    qvmp_OutBuf_t out{};
    out.pPathStatus = warnings.data();
    selection.pathEntries = 1;
    EXPECT_EQ(MpapiSetPathModeWithWarning(&in, path.data(), &selection, &out, &s), 0);
    ASSERT_EQ(out.numPathStatus, 1u);
    EXPECT_STREQ(warnings[0].data, "Warning: harddisk5 is in Autostandby, force option required");
    // As with the restore, a second warning finds no free entry and the call fails.
    EXPECT_EQ(MpapiSetPathModeWithWarning(&in, path.data(), &selection, &out, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD01Cu);
}

class PortMode : public Paths
{
protected:
    // The module file names "hitachi" as managed, which is what lets the path of the first test
    // below be claimed. The stream is a temporary, so the file is closed and complete at the end
    // of that statement.
    void SetUp() override
    {
        Paths::SetUp();
        std::string common = dsm.dir + "/fs/C/Program Files/oxa/ZarvoCommon";
        std::filesystem::create_directories(common);
        std::ofstream(common + "/mpaa.lams") << "global:version:6.4.0\nmanaged:hitachi\n";
    }
};

TEST_F(PortMode, AHitachiOpenPathSendsTheOpenProductTextWithItsArrayAndPort)
{
    std::vector<uint8_t> p = path_record(3, 0, 6, "HITACHI ", "OPEN-V          ");
    uint8_t *inq = p.data() + 64;
    // The array number is worked out from this serial: its last five characters, 12345, read as
    // hexadecimal are 74565, sent as the six-digit text "074565".
    memcpy(inq + 36, "50012345", 8);
    inq[163] = 2;
    inq[164] = 0;
    inq[165] = 1;
    qvmp_ConfigId_t id{};
    qvmp_InBuf_t in{};
    in.setVal = 1;
    ASSERT_EQ(MpapiSetPortMode(&id, &in, p.data(), &s), 0) << std::hex << s.errNo;
    const std::vector<uint8_t> &b = byKey[kPortMode];
    ASSERT_EQ(b.size(), 68u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data()), 8), "HITACHI ");
    // "OPEN-V" is cut to "OPEN-" and the other 11 of the 16 bytes are zeros, not blanks. The
    // length is given on both sides because a plain string comparison would stop at the first
    // zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data() + 8), 16),
              std::string("OPEN-") + std::string(11, '\0'));
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 24), "074565");
    EXPECT_EQ(b[44], 1);
    EXPECT_EQ(word(b, 60), 0u);
    EXPECT_EQ(word(b, 64), 1u);
}

TEST_F(PortMode, APathNoModuleClaimsSendsNothing)
{
    size_t before = events().size();
    qvmp_ConfigId_t id{};
    qvmp_InBuf_t in{};
    forget();
    // The default record is of a vendor the module file does not list, so the refusal comes from
    // the library (-2) before the driver is asked, with one log entry.
    EXPECT_EQ(MpapiSetPortMode(&id, &in, path.data(), &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_TRUE(commands().empty());
    ASSERT_EQ(events().size(), before + 1);
    EXPECT_EQ(MpapiSetPortMode(nullptr, &in, path.data(), &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

TEST_F(Paths, LunNamesAreRefreshedWithoutABufferAndNothingGoesOutWithoutAHandle)
{
    forget();
    EXPECT_EQ(MpapiUpdateLunNames(&s), 0);
    EXPECT_EQ(commands(), std::vector<Key>{kLunNames});
    EXPECT_TRUE(byKey[kLunNames].empty());

    DsmHandle *handle = MpapiLibraryDriverHandle();
    uint32_t marker = handle->marker;
    // Clearing the marker makes the handle invalid without closing it. The old value is put back
    // so that later calls find a working handle again.
    handle->marker = 0;
    forget();
    EXPECT_EQ(MpapiUpdateLunNames(&s), -1);
    EXPECT_EQ(MpapiRemovePath(path.data(), &selection, &s), -1);
    handle->marker = marker;
    // `s` was last filled by the removal, so this shows the handle check of that operation; both
    // share the empty command list below.
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD007u);
    EXPECT_TRUE(commands().empty());

    // The handle is valid again, so the error is the one for a bad argument and not the one for a
    // missing handle.
    EXPECT_EQ(MpapiRemovePath(nullptr, &selection, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(MpapiRemovePath(path.data(), &selection, nullptr), -1);
}

} // namespace
} // namespace manage_paths_test
