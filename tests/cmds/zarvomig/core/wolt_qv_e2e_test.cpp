// The migration driver's settings on a booted default machine: each sent to
// OxavDm through the generic extension and mirrored in its KMD record.
#include "wolt_qv.h"

#include "machine_fixture.h"
#include "migcore_machine.h"
#include "oxav_ident.h"
#include "oxav_log.h"
#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_status.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace wolt_qv_e2e_test
{

namespace
{

// Fixture for tests that change a driver setting through WoltQV and then look at it from outside.
// The machine is booted once for the suite, while the WoltQV session is opened and closed around
// each test. Record() shows the stored KMD record and Log() the lines written, so a test can
// compare the driver's answer, the record and the log. Driver settings outlive a test because the
// machine keeps running, which is why the tests switch off redirection, cloning, funnelling and
// suspension again under the key that set them.
class DriverInterface : public migcore_test::DisksMachine
{
protected:
    static void SetUpTestSuite()
    {
        // Debug lines are written: the settings' success lines are Debug.
        setenv("ZARVO_LOG_LEVEL", "Debug", 1);
        Boot("WOLTHOST");
    }
    static void TearDownTestSuite() { Halt(); }
    void SetUp() override
    {
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // asked for here before machine_ and the disks are used.
        migcore_test::DisksMachine::SetUp();
        if (HasFatalFailure())
            return;
        // This is the directory Log() reads from. It is created before WoltQV_OxavInit so that it
        // exists for whatever the session logs from its start.
        logs_ = machine_ + "/fs/C/Program Files/OXA/Quorvanel/ZarvoCommon/logs";
        std::filesystem::create_directories(logs_);
        uint32_t status = 0;
        ASSERT_EQ(WoltQV_OxavInit(&status), 0) << std::hex << status;
    }
    // GoogleTest runs this even after a fatal failure in SetUp, so the results of both closing
    // calls are ignored. The KMD context is closed before the OxavDm session, and both before the
    // base class finishes with the machine.
    void TearDown() override
    {
        uint32_t status = 0;
        WoltQV_KmdClose(&status);
        WoltQV_OxavFini(&status);
        machinefix::BootedMachine::TearDown();
    }
    // The fields of the record of `property` keyed by `name` = the
    // identity's text, as "name=value" lines; "none" without a record.
    std::string Record(const char *property, const char *name, const OxsDevIdUnion &identity)
    {
        // A context of its own is opened for each look, separate from the one WoltQV keeps, so the
        // answer comes from the stored record and not from that session's state.
        KmdContext *kmd = nullptr;
        uint32_t error = 0;
        if (Kmd_Open(&kmd, &error) != 0)
            return "no context";
        std::string text = Hex(identity);
        // The key only points into `text`, which therefore has to live until the lookup is done.
        // The casts are needed because KmdPair holds non-const pointers.
        KmdPair key = {const_cast<char *>(name), text.data()};
        KmdPair *pairs = nullptr;
        uint32_t count = 0;
        std::string out = "none";
        // A failed lookup and an empty record both leave "none". The fields are joined in the
        // order they are returned and without the key field, so a test that compares the whole
        // string also fixes their order.
        if (Kmd_GetRecord(kmd, property, &key, &pairs, &count, &error) == 0 && count) {
            out.clear();
            for (uint32_t i = 0; i < count; ++i)
                out += std::string(pairs[i].name) + "=" + pairs[i].value + "\n";
        }
        Kmd_FreePairs(pairs, count);
        Kmd_Close(kmd, &error);
        return out;
    }
    std::string Log()
    {
        // The file is read anew on each call, so lines written since the last call are seen. If it
        // cannot be opened the result is an empty string, and a search in it finds nothing.
        std::ifstream in(logs_ + "/DAVO.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const OxsDevIdUnion &Id(size_t i) const { return disks_[i].identity; }
    std::string logs_;
};

TEST_F(DriverInterface, RedirectionIsSetAndMirroredAndRefusedForOneDeviceOrAnotherKey)
{
    uint32_t status = 0;
    // Source and target are the same device. The refusal must also leave no record behind, or a
    // later boot could bring back a setting the driver never took.
    EXPECT_EQ(WoltQV_SetRedirection(&Id(0), &Id(0), 1, 0, 0x51, &status), -3);
    EXPECT_EQ(status, OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(Record(WOLT_KMD_REDIRECT, "src", Id(0)), "none");

    ASSERT_EQ(WoltQV_SetRedirection(&Id(0), &Id(1), 1, 0, 0x51, &status), 0) << std::hex << status;
    // The key is stored as hexadecimal text without a prefix, so 0x51 becomes "51".
    EXPECT_EQ(Record(WOLT_KMD_REDIRECT, "src", Id(0)), "tgt=" + Hex(Id(1)) + "\nkey=51\n");
    EXPECT_NE(Log().find("API: Debug: Successful call to turn ON redirection"), std::string::npos);

    // Device 1 is now the target of a redirection held under key 0x51, so a setting under 0x52 is
    // answered with busy. The log carries the same status as text.
    EXPECT_EQ(WoltQV_SetAccessControl(&Id(1), 3, 0x52, 1, &status), -3);
    EXPECT_EQ(status, OXS_STATUS_BUSY);
    EXPECT_NE(Log().find("Failed to set access control: OxavStatus_Drv_Err=-3, errCode=0x81c0"),
              std::string::npos);

    // The second pass switches off a redirection that is already gone. It has to succeed as well,
    // so a caller may repeat the call after an uncertain result.
    for (int twice = 0; twice < 2; ++twice) {
        ASSERT_EQ(WoltQV_SetRedirection(&Id(0), &Id(1), 0, 0, 0x51, &status), 0) << std::hex << status;
        EXPECT_EQ(Record(WOLT_KMD_REDIRECT, "src", Id(0)), "none");
    }
}

TEST_F(DriverInterface, AccessControlOfTypeNoneClearsTheMaskAndItsRecord)
{
    uint32_t status = 0;
    ASSERT_EQ(WoltQV_SetAccessControl(&Id(0), 3, 0x61, 3, &status), 0) << std::hex << status;
    EXPECT_EQ(Record(WOLT_KMD_ACCESS, "src", Id(0)), "bm=3\nkey=61\n");
    // The status command is sent straight to the driver, so the mask is checked apart from its
    // record. The block goes out with a mask of 0, and the 3 can only come from the reply.
    DmLimitAccessBlock shown = {Id(0), 0, 0, 0x61};
    ASSERT_EQ(platf_OxavCoreDmIocmd(&g_woltDevDb->connection, DM_IOCMD_LIMIT_ACCESS_STATUS, &shown,
                                    sizeof shown, &status),
              0);
    EXPECT_EQ(shown.mask, 3u);
    ASSERT_EQ(WoltQV_SetAccessControl(&Id(0), 0, 0x61, 3, &status), 0) << std::hex << status;
    // Set to a value the driver does not hold, so that the 0 expected below has to come from the
    // reply.
    shown.mask = 9;
    ASSERT_EQ(platf_OxavCoreDmIocmd(&g_woltDevDb->connection, DM_IOCMD_LIMIT_ACCESS_STATUS, &shown,
                                    sizeof shown, &status),
              0);
    EXPECT_EQ(shown.mask, 0u);
    EXPECT_EQ(Record(WOLT_KMD_ACCESS, "src", Id(0)), "none");
    EXPECT_NE(Log().find("API: Debug: Set access control on NONE"), std::string::npos);
}

TEST_F(DriverInterface, CloningAndFunnellingAreMirroredAndTheirStateReadsBack)
{
    uint32_t status = 0;
    ASSERT_EQ(WoltQV_SetWriteCloningDirection(&Id(0), &Id(1), 1, 1, 1, 0x71, &status), 0)
        << std::hex << status;
    EXPECT_EQ(Record(WOLT_KMD_CLONING, "src", Id(0)),
              "tgt=" + Hex(Id(1)) + "\nbHostManagedCopy=1\nkey=71\nfirstWriteError=1\nfaultDevBehavior=1\n");
    // The state starts as zeros, so the ones and the peer identity compared below must have been
    // filled in by the call.
    WoltCloningState state = {};
    ASSERT_EQ(WoltQV_GetWriteCloning(&Id(0), &state, 0x71, &status), 0) << std::hex << status;
    EXPECT_EQ(state.state, 1u);
    EXPECT_EQ(state.hostManagedCopy, 1u);
    EXPECT_EQ(memcmp(&state.peer, &Id(1), sizeof state.peer), 0);
    ASSERT_EQ(WoltQV_SetWriteCloning(&Id(0), &Id(1), 0, 0, 0, 0x71, &status), 0) << std::hex << status;
    EXPECT_EQ(Record(WOLT_KMD_CLONING, "src", Id(0)), "none");

    ASSERT_EQ(WoltQV_SetFunneling(&Id(0), &Id(1), 1, 0x71, &status), 0) << std::hex << status;
    // Unlike the other records, this one is keyed by "tgt" and not by "src". Its mpvol field
    // repeats the identity of the target.
    EXPECT_EQ(Record(WOLT_KMD_FUNNEL, "tgt", Id(1)), "key=71\nmpvol=" + Hex(Id(1)) + "\n");
    ASSERT_EQ(WoltQV_SetFunneling(&Id(0), &Id(1), 0, 0x71, &status), 0) << std::hex << status;
    EXPECT_EQ(Record(WOLT_KMD_FUNNEL, "tgt", Id(0)), "none");
}

TEST_F(DriverInterface, ATestBlockReadsTheSecondBlockOfItsSize)
{
    uint32_t status = 0;
    EXPECT_EQ(WoltQV_ReadTestBlock(&Id(0), 512, &status), 0) << std::hex << status;
    // Offsets and lengths are in bytes: the second half of a 1024-byte read from 0 must equal a
    // 512-byte read from 512.
    uint8_t first[1024], second[512];
    ASSERT_EQ(WoltQV_DeviceRw(&Id(0), 0, sizeof first, first, &status), 0) << std::hex << status;
    ASSERT_EQ(WoltQV_DeviceRw(&Id(0), 512, sizeof second, second, &status), 0) << std::hex << status;
    EXPECT_EQ(memcmp(first + 512, second, sizeof second), 0);
    // Offset 100 is not on a 512-byte boundary. The refusal is -3 with a driver status, not the -2
    // that stands for a missing argument.
    EXPECT_EQ(WoltQV_DeviceRw(&Id(0), 100, 512, second, &status), -3);
    EXPECT_EQ(status, OXS_STATUS_INVALID_ARGUMENT);
}

TEST_F(DriverInterface, SuspensionHoldsUnderItsKey)
{
    uint32_t status = 0;
    ASSERT_EQ(WoltQV_SuspendIO(&Id(0), 1, 0x81, &status), 0) << std::hex << status;
    // Only the key that suspended the device may resume it. After the refusal the device is still
    // suspended, so the resume with 0x81 below is also what frees it for the following tests.
    EXPECT_EQ(WoltQV_SuspendIO(&Id(0), 0, 0x82, &status), -3);
    EXPECT_EQ(status, OXS_STATUS_BUSY);
    EXPECT_NE(Log().find("resuming IO failed: OxavStatus_Drv_Err=-3, errCode=0x81c0"), std::string::npos);
    ASSERT_EQ(WoltQV_SuspendIO(&Id(0), 0, 0x81, &status), 0) << std::hex << status;
}

TEST_F(DriverInterface, NamesUserDevicesAndIdentitiesConvertUnderTheDevicesLock)
{
    uint32_t status = 0;
    std::string name = "harddisk" + std::to_string(disks_[0].disk);
    // The outputs start as -1 or zeros, which differ from the values expected, so a call that
    // returned 0 without filling them in would be noticed.
    int32_t userDev = -1;
    OxsDevIdUnion identity = {};
    char canonical[32] = {};
    ASSERT_EQ(WoltQV_GetDeviceInfoFromName(name.c_str(), &userDev, &identity, canonical, &status), 0)
        << std::hex << status;
    EXPECT_EQ(static_cast<uint32_t>(userDev), disks_[0].userDev);
    EXPECT_EQ(canonical, name);
    EXPECT_EQ(memcmp(&identity, &Id(0), sizeof identity), 0);
    int32_t back = -1;
    ASSERT_EQ(WoltQV_GetUserDevFromDeviceId(&Id(0), &back, &status), 0) << std::hex << status;
    EXPECT_EQ(back, userDev);
    // The name is also accepted with "machine/" in front of it, while a name that matches no
    // device gives false.
    EXPECT_TRUE(WoltQV_HasPersistentDeviceId(("machine/" + name).c_str()));
    EXPECT_FALSE(WoltQV_HasPersistentDeviceId("bogus"));
    EXPECT_NE(WoltQV_GetDeviceIdFromName("bogus", &identity, &status), 0);
    EXPECT_NE(Log().find("Failed to convert name to userDev"), std::string::npos);
}

TEST_F(DriverInterface, CloneIoControlIsSetInTheDriverAndItsRecord)
{
    uint32_t status = 0;
    ASSERT_EQ(WoltQV_SetCloneIoControl(0, 3, &status), 0) << std::hex << status;
    // This record belongs to no device: it is found by its bEnableReads field, here "1". Record()
    // looks records up by an identity, so the lookup is written out. The single field that comes
    // back is the one for writes, "0" because they were switched off.
    KmdPair reads = {const_cast<char *>("bEnableReads"), const_cast<char *>("1")};
    KmdContext *kmd = nullptr;
    ASSERT_EQ(Kmd_Open(&kmd, &status), 0);
    KmdPair *pairs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(Kmd_GetRecord(kmd, "dm_control_io_to_clones", &reads, &pairs, &count, &status), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(pairs[0].value, "0");
    Kmd_FreePairs(pairs, count);
    Kmd_Close(kmd, &status);
    EXPECT_NE(Log().find("Set IO Cloning Control in kernel/kmd: reads=on, writes=off"), std::string::npos);
    // Switches cloned writes on again, since the setting takes no device and would otherwise hold
    // for the tests that follow.
    ASSERT_EQ(WoltQV_SetCloneIoControl(1, 3, &status), 0) << std::hex << status;
}

TEST_F(DriverInterface, TheDriversFirstWriteErrorStatesReadBackSwapped)
{
    // A driver value of 2 reads back as 1 and a 1 as 2, while 0 stays 0.
    struct Case {
        uint32_t driver, read;
    } cases[] = {{2, 1}, {1, 2}, {0, 0}};
    for (const Case &c : cases) {
        // The block is sent directly to the driver, because the raw number has to arrive there
        // unchanged. Only the way back goes through WoltQV, so the swap seen is the one made on
        // reading.
        DmCloneWritesBlock on = {};
        on.source = Id(0);
        on.target = Id(1);
        on.on = 1;
        on.key = 0xA1;
        on.firstWriteError = c.driver;
        uint32_t status = 0;
        ASSERT_EQ(
            platf_OxavCoreDmIocmd(&g_woltDevDb->connection, DM_IOCMD_CLONE_WRITES, &on, sizeof on, &status),
            0)
            << std::hex << status;
        WoltCloningState state = {};
        ASSERT_EQ(WoltQV_GetWriteCloning(&Id(0), &state, 0xA1, &status), 0) << std::hex << status;
        EXPECT_EQ(state.firstWriteError, c.read) << c.driver;
        // The same block with `on` cleared ends the cloning, still under key 0xA1, so the next row
        // can start it afresh.
        on.on = 0;
        on.firstWriteError = 0;
        ASSERT_EQ(
            platf_OxavCoreDmIocmd(&g_woltDevDb->connection, DM_IOCMD_CLONE_WRITES, &on, sizeof on, &status),
            0);
    }
}

TEST_F(DriverInterface, TheFirstWriteErrorOfACloningRecordIsExchanged)
{
    uint32_t status = 0;
    ASSERT_EQ(WoltQV_SetWriteCloning(&Id(0), &Id(1), 1, 1, 0, 0x91, &status), 0) << std::hex << status;
    // The value goes both ways: 2 goes in as the new state, and the 1 stored when cloning was set
    // comes back. The record then shows firstWriteError=2.
    int32_t value = 2;
    ASSERT_EQ(WoltQV_ExchangeFirstWriteError(&Id(1), &Id(0), &value, &status), 0) << std::hex << status;
    EXPECT_EQ(value, 1);
    EXPECT_NE(Record(WOLT_KMD_CLONING, "src", Id(0)).find("firstWriteError=2"), std::string::npos);
    value = 2;
    ASSERT_EQ(WoltQV_ExchangeFirstWriteError(&Id(0), nullptr, &value, &status), 0);
    EXPECT_EQ(value, 2);
    ASSERT_EQ(WoltQV_SetWriteCloning(&Id(0), &Id(1), 0, 0, 0, 0x91, &status), 0) << std::hex << status;
}

TEST_F(DriverInterface, TheFunnellingStateReadsBackFromTheDriver)
{
    // The state starts at 7, which is neither of the expected answers, so the 1 and later the 0
    // must have been read from the driver.
    uint32_t status = 0, state = 7;
    ASSERT_EQ(WoltQV_SetDeviceFunneling(&Id(0), 1, 0xA1, &status), 0) << std::hex << status;
    ASSERT_EQ(platf_OxavCoreFunnelStatus(&Id(0), &state, &status), 0) << std::hex << status;
    EXPECT_EQ(state, 1u);
    ASSERT_EQ(WoltQV_SetDeviceFunneling(&Id(0), 0, 0xA1, &status), 0) << std::hex << status;
    ASSERT_EQ(platf_OxavCoreFunnelStatus(&Id(0), &state, &status), 0) << std::hex << status;
    EXPECT_EQ(state, 0u);
}

// SPC: a REGISTER or RESERVE parameter list carries the reservation key at 0
// and the service-action key at 8, big-endian.
void PutKey(uint8_t *at, uint64_t key)
{
    // The first byte takes the top eight bits: for 0x0123456789ABCDEF the shift of 56 gives 0x01
    // at 0, and the last shift of 0 gives 0xEF at 7.
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
}

TEST_F(DriverInterface, AReservationMadeThroughTheMigrationDriverReadsBack)
{
    const uint64_t key = 0x0123456789ABCDEFull;
    uint8_t list[WOLT_PR_OUT_BYTES] = {};
    uint32_t status = 0;
    // Nothing is registered yet, so the reservation key at 0 stays zero and only the new key at 8
    // is given.
    PutKey(list + 8, key);
    ASSERT_EQ(WoltQV_PrOut(&Id(0), 0x00, list, &status), 0) << std::hex << status; // register
    memset(list, 0, sizeof list);
    // From now on the initiator has to name itself by its registered key at 0. The release below
    // uses the same list unchanged.
    PutKey(list, key);
    ASSERT_EQ(WoltQV_PrOut(&Id(0), 0x01, list, &status), 0) << std::hex << status; // reserve
    uint8_t reply[WOLT_PR_IN_BYTES] = {};
    ASSERT_EQ(WoltQV_PrReadReservation(&Id(0), reply, &status), 0) << std::hex << status;
    // Byte 7 is the low byte of the additional length. The descriptor starts after the 8-byte
    // header, so its key is at 8 and its scope and type are at 8 + 13 = 21.
    EXPECT_EQ(reply[7], 16); // one reservation descriptor
    uint8_t expected[8];
    PutKey(expected, key);
    EXPECT_EQ(memcmp(reply + 8, expected, 8), 0);
    EXPECT_EQ(reply[21] & 0x0F, 5); // write exclusive, registrants only
    ASSERT_EQ(WoltQV_PrOut(&Id(0), 0x02, list, &status), 0) << std::hex << status; // release
    // A service-action key of zero takes the registration away. The current key stays at 0, since
    // the device checks it first.
    PutKey(list + 8, 0);
    ASSERT_EQ(WoltQV_PrOut(&Id(0), 0x00, list, &status), 0) << std::hex << status; // unregister
    // Filled with 0xFF so that the length of 0 has to come from the reply and not from an
    // untouched buffer.
    memset(reply, 0xFF, sizeof reply);
    ASSERT_EQ(WoltQV_PrReadReservation(&Id(0), reply, &status), 0) << std::hex << status;
    EXPECT_EQ(reply[7], 0);
    // No disk of the machine has this identity. The arguments are complete, so the failure is -3
    // with a status and not -2.
    OxsDevIdUnion absent = machinefix::OwnIdentity(0x77);
    EXPECT_EQ(WoltQV_PrReadReservation(&absent, reply, &status), -3);
    EXPECT_EQ(status, OXS_STATUS_NOT_FOUND);
}

TEST_F(DriverInterface, AKalderionDeviceGivesItsArrayAndDeviceIdAndAnotherItsWwn)
{
    const char *lines[] = {"managed:kald", "managed:vortagen", nullptr};
    ASSERT_EQ(LamWriteLamsFile(lines), 0u);
    std::vector<machinefix::PseudoDisk> kald = machinefix::PseudoDisksOf(control_, "OXA");
    std::vector<machinefix::PseudoDisk> qrt = machinefix::PseudoDisksOf(control_, "QRT");
    ASSERT_FALSE(kald.empty());
    ASSERT_FALSE(qrt.empty());
    WoltArrayDeviceInfo info;
    uint32_t status = 0;
    std::string name = "harddisk" + std::to_string(kald[0].disk);
    ASSERT_EQ(WoltQV_GetArrayDeviceInfo(name.c_str(), &info, &status), 0) << std::hex << status;
    EXPECT_EQ(info.kalderion, 1u);
    // For a Kalderion device the field holds two strings: the array's from the start, and the
    // device's from WOLT_KALD_ARRAY_ID_BYTES on. The first must end before that offset.
    std::string arrayId(info.identification);
    EXPECT_FALSE(arrayId.empty());
    EXPECT_LT(arrayId.size(), size_t(WOLT_KALD_ARRAY_ID_BYTES));
    // The search runs the other way round from usual: the array id has to be part of the full
    // number, so a shortened form passes too.
    EXPECT_NE(std::string("000197600123").find(arrayId), std::string::npos) << arrayId;
    EXPECT_FALSE(std::string(info.identification + WOLT_KALD_ARRAY_ID_BYTES).empty());

    name = "harddisk" + std::to_string(qrt[0].disk);
    ASSERT_EQ(WoltQV_GetArrayDeviceInfo(name.c_str(), &info, &status), 0) << std::hex << status;
    EXPECT_EQ(info.kalderion, 0u);
    std::string wwn(info.identification);
    // The other device gives one string, a 16-byte WWN as 32 uppercase hexadecimal digits.
    EXPECT_EQ(wwn.size(), 32u) << wwn;
    EXPECT_EQ(wwn.find_first_not_of("0123456789ABCDEF"), std::string::npos) << wwn;

    EXPECT_NE(WoltQV_GetArrayDeviceInfo("harddisk99", &info, &status), 0);
    EXPECT_NE(Log().find("Failed to get inquiry data for harddisk99"), std::string::npos);
}

// The last test of the suite: it restarts the machine twice.
TEST_F(DriverInterface, ARedirectionOutlivesTwoBootsThroughItsRecord)
{
    uint32_t status = 0;
    const machinefix::PseudoDisk a = disks_[0], b = disks_[1];
    ASSERT_EQ(WoltQV_SetRedirection(&a.identity, &b.identity, 1, 0, 0xB1, &status), 0) << std::hex << status;
    // Both sessions belong to the running machine, so they are closed before it is restarted.
    WoltQV_KmdClose(&status);
    WoltQV_OxavFini(&status);
    // A second boot shows that bringing the redirection back leaves its record in place for the
    // next time.
    for (int boot = 0; boot < 2; ++boot) {
        migcore_test::RestartMachine(machine_, simhost_, control_);
        if (HasFatalFailure())
            return;
    }
    // WoltQV has not been opened again at this point. Record() works with its own context, so what
    // is seen here and in the I/O below does not depend on a new session.
    EXPECT_EQ(Record(WOLT_KMD_REDIRECT, "src", a.identity), "tgt=" + Hex(b.identity) + "\nkey=b1\n");
    // What is written through the source lands on the target.
    auto diskOf = [&](const OxsDevIdUnion &identity) {
        // The disks are found by identity, as their numbers may differ after a boot. A result of
        // -1 means the identity is not among the disks.
        for (const machinefix::PseudoDisk &d : machinefix::PseudoDisks(control_))
            if (memcmp(&d.identity, &identity, sizeof identity) == 0)
                return d.disk;
        return -1;
    };
    // One mebibyte is written through the source's disk and checked on the target's.
    SimctlRun io = run_simctl({"io", machine_, "--disk", std::to_string(diskOf(a.identity)), "--verify-disk",
                               std::to_string(diskOf(b.identity)), "--size", "1048576"},
                              {}, std::chrono::seconds(60));
    EXPECT_EQ(io.exit_code, 0) << io.out << io.err;
    EXPECT_NE(io.out.find("errors: 0"), std::string::npos) << io.out;
    // The session is needed again to remove the redirection, which still answers to key 0xB1 after
    // both boots, and TearDown closes it.
    ASSERT_EQ(WoltQV_OxavInit(&status), 0) << std::hex << status;
    ASSERT_EQ(WoltQV_SetRedirection(&a.identity, &b.identity, 0, 0, 0xB1, &status), 0) << std::hex << status;
    EXPECT_EQ(Record(WOLT_KMD_REDIRECT, "src", a.identity), "none");
}

} // namespace

} // namespace wolt_qv_e2e_test
