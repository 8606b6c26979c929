// The device and path table on fixture records: each device's block, the
// identifier texts, the sort by class and number with each status carried
// along, and the ALUA refusals.
#include "display_volumes.h"
#include "fake_machine.h"
#include "mpapi_client.h"
#include "qvdisplay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qvdisplay_devices_test
{

namespace
{

using zarvomttest::PathRow;
using zarvomttest::Volumes;

// Crosses adapters 2 and 3 with two ports, giving four rows. oneDead is passed to the FA 7eB row
// of both adapters, so setting it marks two of the four paths, not one. The last field is null
// here; the identifier test puts a device number for each path there.
std::vector<PathRow> four_paths(const char *frame, bool oneDead = false)
{
    return {{2, frame, "FA 7eB", oneDead, nullptr},
            {2, frame, "FA 8eB", false, nullptr},
            {3, frame, "FA 7eB", oneDead, nullptr},
            {3, frame, "FA 8eB", false, nullptr}};
}

// Sorts v and statuses in place, displays them and returns the printed text, with the display's
// return code in *result. Callers see the volumes in sorted order afterwards. A failed sort is
// recorded but does not stop the display.
std::string show(ZarvomtDisplayReq &request, Volumes &v, OxavLibError_t *error,
                 std::vector<qvmp_pvtErrMsg_t> *statuses, int *result)
{
    // Each call starts with a fresh context holding just the list mode, so a test can call this
    // repeatedly without one display's state reaching the next.
    DisplayContext context{};
    context.listMode = request.listMode;
    uint32_t n = static_cast<uint32_t>(v.volumes.size());
    // Entry i of statuses belongs to entry i of the volumes, so a caller that passes statuses
    // needs one for each volume. Sort and display must receive the same pointer to keep the pairs
    // together.
    qvmp_pvtErrMsg_t *s = statuses ? statuses->data() : nullptr;
    EXPECT_EQ(SortVolumesByClass(n, v.volumes.data(), s), 0);
    testing::internal::CaptureStdout();
    *result = DisplayDeviceVolumes(&request, &context, error, n, v.volumes.data(), s);
    return testing::internal::GetCapturedStdout();
}

TEST(DeviceTable, AKalderionDeviceShowsItsIdentityStateAndFourRows)
{
    Volumes v;
    v.add("harddisk2", 0, "Kalderion", 0, four_paths("000190300123"));
    ZarvomtDisplayReq request{};
    request.listMode = 1;
    OxavLibError_t error{};
    int result = -1;
    std::string out = show(request, v, &error, nullptr, &result);
    EXPECT_EQ(result, 0);
    const char *head = "Pseudo name=harddisk2\nKalderion ID=000190300123\nLogical device ID=01A4\n"
                       "Device WWN=600009700002\nstate=alive; policy=KaldOpt; queued-IOs=0\n";
    // rfind with position 0 can match at the very start only, which makes this a prefix test: text
    // printed ahead of the device block fails it.
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    std::vector<std::string> lines;
    // Splits at each newline and drops a tail that has none, so the line count below is also the
    // number of newlines printed.
    for (size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1)
        lines.push_back(out.substr(at, next - at));
    ASSERT_EQ(lines.size(), 14u); // five of the device, four of the header, four rows, the blank
    for (int i = 5; i < 9; ++i)
        EXPECT_EQ(lines[i].size(), 78u) << lines[i];
    EXPECT_EQ(lines[9], "   2 port2\\path0\\tgt0\\lun1  c2t0d1     FA 7eB    active   alive      0      0");
    EXPECT_EQ(lines[13], "");
}

// Each case gives one device two paths that may report different arrays and numbers. The greater
// array name comes first and its number moves with it: A1/0001 with B2/0002 gives "B2, A1" and
// "0002, 0001". Equal numbers show the volume's own 01A4 once, and an array called Unknown is left
// out of the ID line.
TEST(DeviceTable, IdentifierTextsNameBothArraysWithTheGreaterFirst)
{
    struct Case {
        const char *a, *b;
        const char *numberA, *numberB;
        const char *ids;
        const char *numbers;
    } cases[] = {
        {"A1", "A1", "0001", "0001", "Kalderion ID=A1\nLogical device ID=01A4\n", ""},
        {"A1", "B2", "0001", "0002", "Kalderion ID=B2, A1\nLogical device ID=0002, 0001\n", ""},
        {"A1", "B2", "0001", "0001", "Kalderion ID=B2, A1\nLogical device ID=01A4\n", ""},
        {"Unknown", "B2", "0001", "0001", "Kalderion ID=B2\n", ""},
        {"A1", "Unknown", "0001", "0001", "Kalderion ID=A1\n", ""},
    };
    for (const Case &c : cases) {
        Volumes v;
        v.add("harddisk4", 0, "Kalderion", 0,
              {{2, c.a, "FA 7eB", false, c.numberA}, {3, c.b, "", false, c.numberB}});
        ZarvomtDisplayReq request{};
        request.listMode = 1;
        OxavLibError_t error{};
        int result = -1;
        std::string out = show(request, v, &error, nullptr, &result);
        EXPECT_NE(out.find(c.ids), std::string::npos) << c.a << "/" << c.b << "\n" << out;
        EXPECT_NE(out.find(" N/A "), std::string::npos); // the empty interface
    }
}

TEST(DeviceTable, PoliciesStatesAndTheGenericWidth)
{
    Volumes v;
    // All edits through this reference are finished before the second add, so the test does not
    // depend on it staying valid while the fixture grows.
    qvmp_pvtVolInfo_t &stream = v.add("harddisk5", 7, "Generic", 2, four_paths("GEN1", true));
    // Policy 8 is the one here that adds a streamio_threshold field to the state line; the 64 set
    // below must appear in it.
    stream.pvtVolData.policy = 8;
    stream.pvtVolData.volStreamIoThreshold = 64;
    stream.pvtVolData.logicDeviceId[0] = '\0';
    qvmp_pvtVolInfo_t &odd = v.add("harddisk6", 7, "Generic", 2, four_paths("GEN1"));
    // 12 has no policy name, so the line must say unknown instead of reading beyond the names.
    odd.pvtVolData.policy = 12;
    ZarvomtDisplayReq request{};
    request.listMode = 1;
    OxavLibError_t error{};
    int result = -1;
    std::string out = show(request, v, &error, nullptr, &result);
    EXPECT_NE(out.find("state=alive; policy=StreamIo; streamio_threshold=64; queued-IOs=0\n"),
              std::string::npos);
    EXPECT_NE(out.find("state=alive; policy=unknown; queued-IOs=0\n"), std::string::npos);
    // Only the first volume was built with dead paths. Its state line above still says alive,
    // since two of its four paths remain usable.
    EXPECT_NE(out.find(" dead "), std::string::npos);
    // The generic class widens the table to 144 columns: rulers of 142.
    EXPECT_NE(out.find("\n" + std::string(142, '=') + "\n"), std::string::npos);
}

// The volumes are added out of order on purpose. Comparing names as text would put harddisk10
// before harddisk2, and ignoring the class would put harddisk3 before harddisk10; the expected
// order is 2, 10, 3.
TEST(DeviceTable, VolumesSortByClassThenNumberAndCarryTheirStatus)
{
    Volumes v;
    v.add("harddisk10", 0, "Kalderion", 0, four_paths("K1"));
    v.add("harddisk3", 9, "ZEP", 2, four_paths("Z1"));
    v.add("harddisk2", 0, "Kalderion", 0, four_paths("K1"));
    v.add("", 0, "", 0, {}); // a name the library did not find: no paths
    std::vector<qvmp_pvtErrMsg_t> statuses(4);
    // Index 3 pairs this failure with the nameless volume added fourth. The sort may move that
    // volume, and the message is reported correctly only if its status moves along.
    statuses[3] = {-2, 0x0EBAD005, "Bad dev value harddisk99, or not under Quorvanel control."};
    ZarvomtDisplayReq request{};
    request.listMode = 1;
    request.numDevs = 4;
    OxavLibError_t error{};
    int result = -1;
    std::string out = show(request, v, &error, &statuses, &result);
    size_t two = out.find("Pseudo name=harddisk2\n"), ten = out.find("Pseudo name=harddisk10\n"),
           three = out.find("Pseudo name=harddisk3\n");
    ASSERT_NE(two, std::string::npos);
    ASSERT_NE(ten, std::string::npos);
    ASSERT_NE(three, std::string::npos);
    EXPECT_LT(two, ten);
    EXPECT_LT(ten, three);
    EXPECT_EQ(out.find("Pseudo name=\n"), std::string::npos);
    EXPECT_EQ(out.find("ID=\n"), std::string::npos); // no pathless block
    // One failed name makes the whole command return 8, although the three good devices are still
    // printed. The status text reaches errMsg with a newline and "ERROR: " in front.
    EXPECT_EQ(result, 8);
    EXPECT_STREQ(error.errMsg, "\nERROR: Bad dev value harddisk99, or not under Quorvanel control.");
}

TEST(DeviceTable, TheAluaFormShowsOnlyAluaDevices)
{
    Volumes v;
    v.add("harddisk2", 0, "Kalderion", 0, four_paths("K1"));
    ZarvomtDisplayReq request{};
    request.listMode = 8;
    request.numDevs = 1;
    OxavLibError_t error{};
    int result = -1;
    // The refusal comes before any output, so not even a table heading may appear for a device
    // that is not ALUA.
    EXPECT_EQ(show(request, v, &error, nullptr, &result), "");
    EXPECT_EQ(result, 8);
    EXPECT_STREQ(error.errMsg, "\nERROR: Not an ALUA device.");
    // The same volume is refused in other words when no device was named: numDevs 1 blames the
    // device, while 0 says that none was found.
    request.numDevs = 0;
    show(request, v, &error, nullptr, &result);
    EXPECT_STREQ(error.errMsg, "\nERROR: ALUA device(s) not found.");
    // Turns the same fixture volume into an ALUA device, with state 1 on its second path. numDevs
    // is still 0 here, so this also covers the unnamed form succeeding.
    v.volumes[0].pvtVolData.volArrayMode = 3;
    v.volumes[0].pvtPathInfo[1]->pvtPathData.aluaState = 1;
    std::string out = show(request, v, &error, nullptr, &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("Active/non-optimized"), std::string::npos);
}

TEST(DeviceTable, AVortagenDeviceHasItsOwnerLine)
{
    Volumes v;
    qvmp_pvtVolInfo_t &q = v.add("harddisk7", 1, "Vortagen", 1, four_paths("APM00012"));
    // Only the current owner is changed: 1 reads as SP B, while the default owner left by the
    // fixture reads as SP A. The Owner line must keep the two apart.
    q.pvtVolData.currentOwner = 1;
    q.pvtVolData.vortagenVolArrayFailoverMode = 4;
    // This name goes in brackets after the logical device ID. The array's own name is not set, so
    // its brackets are expected to be empty.
    snprintf(q.pvtVolData.vortagenLunNiceName, sizeof q.pvtVolData.vortagenLunNiceName, "%s", "LUN 7");
    ZarvomtDisplayReq request{};
    request.listMode = 6;
    OxavLibError_t error{};
    int result = -1;
    std::string out = show(request, v, &error, nullptr, &result);
    EXPECT_NE(out.find("Vortagen ID=APM00012 []\nLogical device ID=600009700007 [LUN 7]\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("; write_throttle=off\nOwner: default=SP A, current=SP B\tArray failover mode: 4\n"),
              std::string::npos);
    EXPECT_NE(out.find("a,v"), std::string::npos);
}

// The query through the stand-in library's private operation, which lists no
// volume: what the command then says.
TEST(DeviceTableQuery, NoVolumeComesBackForANameAClassOrAll)
{
    zarvomttest::FakeMachine machine;
    FakeMpapi *fake = machine.control();
    ASSERT_NE(fake, nullptr);
    // Cleared before the library is opened, so that the session opened next is counted. Clearing
    // later would lose it and break the openSessions check at the end.
    memset(fake, 0, sizeof *fake);
    qvmp_StatusMsg_t status;
    ASSERT_EQ(MpapiLibraryOpen(&status), 0);
    zarvomtDisableXml = 1;
    qvmp_Name_t names[1] = {"harddisk99"};
    // The message depends on how the devices were asked for: a name is quoted back, a class is
    // named, and with neither the text is general.
    struct Case {
        uint32_t numDevs;
        uint32_t numArrays;
        const char *message;
    } cases[] = {
        {1, 0, "ERROR: Bad dev value harddisk99, or not under Quorvanel control."},
        {0, 1, "vortagen device(s) not found."},
        {0, 0, "Device(s) not found."},
    };
    for (const Case &c : cases) {
        ZarvomtDisplayReq request{};
        request.listMode = 1;
        request.numDevs = c.numDevs;
        request.devNames = names;
        request.numArrays = c.numArrays;
        // Set in every case but meaningful only where numArrays is 1. Class 1 is Vortagen, hence
        // that word in the second message.
        request.arrayIdxs[0] = 1;
        DisplayContext context{};
        OxavLibError_t error{};
        char *slot = nullptr;
        EXPECT_EQ(DisplayDevices(&request, &context, &error, &slot), 8);
        EXPECT_STREQ(error.errMsg, c.message);
        EXPECT_EQ(error.errCode, 0x0EBAD000u);
    }
    // One library call for each of the three cases, so adding a case means raising this number.
    // The lock checks after it show that every lock was released and no call was made without it.
    EXPECT_EQ(fake->calls.pvtVolInfo, 3);
    EXPECT_EQ(fake->lockDepth, 0);
    EXPECT_EQ(fake->callOutsideLock, 0);
    EXPECT_EQ(fake->openSessions, 1); // each query's own session is closed again
    EXPECT_EQ(MpapiLibraryClose(&status), 0);
}

} // namespace
} // namespace qvdisplay_devices_test
