// The adapter, bus and port tables on fixture volumes (counts, summaries,
// the HW path and identifier rules, the class filter, the I/O rate), the
// option lines, the unmanaged entries and the installed updates.
#include "display_volumes.h"
#include "fake_machine.h"
#include "qvdisplay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvdisplay_summaries_test
{

namespace
{

using zarvomttest::PathRow;
using zarvomttest::Volumes;

// A context with its lists, as DisplayCommand makes it.
struct Context {
    // Value-initialised, so the previous sample time starts at 0, which the rate code takes to
    // mean that there was no earlier pass.
    DisplayContext c{};
    Context()
    {
        ListCreate(&c.hbaList, DisplayCompareHba, DisplayFreeHbaEntry);
        for (DisplayList *&list : c.classPortLists)
            ListCreate(&list, DisplayCompareArrayPort, nullptr);
    }
    ~Context()
    {
        // Teardown runs in the reverse order of the constructor: the port lists go first, and the
        // HBA list, which was given a function to free its entries, goes last.
        for (DisplayList *&list : c.classPortLists)
            ListDestroy(&list);
        ListDestroy(&c.hbaList);
    }
};

// Every path of the volumes through its bus's one adapter HW path.
void adapter_paths(Volumes &v)
{
    for (qvmp_pvtVolInfo_t &vol : v.volumes)
        for (int i = 0; i < vol.nPaths; ++i) {
            qvmp_pvtPathShowData_t &p = vol.pvtPathInfo[i]->pvtPathData;
            // Paths with the same bus number get the same HW path, for example bus 2 gives
            // port2\path0, so they fall under one adapter. An "UNKNOWN" path is left alone for the
            // test that needs it. Running this again on the same volumes changes nothing, which
            // lets a test print several modes from one fixture.
            if (strncmp(p.hwPath, "UNKNOWN", 7) != 0)
                snprintf(p.hwPath, sizeof p.hwPath, "port%u\\path0", p.busId);
        }
}

// Gathers the volumes and prints list mode `mode` (classes given by index).
std::string summaries(uint32_t mode, Volumes &v, std::vector<uint32_t> classes = {}, Context *keep = nullptr)
{
    adapter_paths(v);
    Context local;
    // With `keep` the gathered state outlives the call; otherwise each call starts from an empty
    // context and cannot see an earlier pass.
    DisplayContext &c = keep ? keep->c : local.c;
    ZarvomtDisplayReq request{};
    request.listMode = mode;
    // An empty `classes` gives a count of 0, which means no filter.
    request.numArrays = static_cast<uint32_t>(classes.size());
    for (size_t i = 0; i < classes.size(); ++i)
        request.arrayIdxs[i] = classes[i];
    OxavLibError_t error{};
    EXPECT_EQ(DisplayGatherAdapters(&c, &error, static_cast<uint32_t>(v.volumes.size()), v.volumes.data()),
              0);
    // Capture starts after the gathering, so the returned text holds only what the printing wrote.
    testing::internal::CaptureStdout();
    DisplayPrintSummaries(&request, &c);
    return testing::internal::GetCapturedStdout();
}

// The flag is set on the first `dead` of three otherwise equal paths: 1 gives true, false, false,
// and 3 sets them all. Sharing bus and port makes them add up in a single table row.
std::vector<PathRow> three_paths(int dead)
{
    return {{2, "APM0001", "SP A0", dead >= 1, nullptr},
            {2, "APM0001", "SP A0", dead >= 2, nullptr},
            {2, "APM0001", "SP A0", dead >= 3, nullptr}};
}

TEST(AdapterTables, ThreePathsToOnePortCountTheirDeadAndSummarise)
{
    // The three summaries follow from the dead count against the total of 3: none dead is optimal,
    // some dead is degraded, all dead is failed.
    struct Case {
        int dead;
        const char *summary;
    } cases[] = {{0, "optimal"}, {1, "degraded"}, {3, "failed"}};
    for (const Case &k : cases) {
        Volumes v;
        v.add("harddisk1", 1, "Vortagen", 1, three_paths(k.dead));
        std::string bus = summaries(5, v);
        EXPECT_NE(bus.find("Vortagen logical device count=1\n"), std::string::npos) << bus;
        EXPECT_NE(bus.find("   2 port2\\path0 "), std::string::npos) << bus;
        EXPECT_NE(bus.find("APM0001"), std::string::npos);
        // The digit is built by adding to '0', which works for the one-digit counts used here. The
        // row ends with total and dead, such as 3 and 1.
        EXPECT_NE(bus.find("   3       " + std::string(1, static_cast<char>('0' + k.dead)) + "\n"),
                  std::string::npos)
            << bus;
        std::string plain = summaries(0, v);
        EXPECT_NE(plain.find(std::string(" ") + k.summary + " "), std::string::npos) << plain;
        EXPECT_NE(plain.find("      -"), std::string::npos) << "no rate on the first pass: " << plain;
        // Mode 11 must say Enabled for each of the cases, even when all three paths are dead.
        std::string modes = summaries(11, v);
        EXPECT_NE(modes.find(" Enabled\n"), std::string::npos) << modes;
    }
}

TEST(AdapterTables, AnUnknownHwPathCountsUnderTheSameAdapter)
{
    Volumes v;
    qvmp_pvtVolInfo_t &vol =
        v.add("harddisk1", 0, "Kalderion", 1,
              {{4, "000190300", "FA 7eB", false, nullptr}, {4, "000190300", "FA 7eB", true, nullptr}});
    // Only the second, dead path loses its HW path. adapter_paths skips it, so the two paths reach
    // the gathering with the same bus number but different HW path texts.
    snprintf(vol.pvtPathInfo[1]->pvtPathData.hwPath, sizeof vol.pvtPathInfo[1]->pvtPathData.hwPath, "%s",
             "UNKNOWN");
    std::string plain = summaries(0, v);
    // The first and last match being at the same place means that the row is not repeated. Two
    // missing matches would compare equal as well, so the next check, with 2 paths and 1 dead in
    // one row, proves that the row is there.
    EXPECT_EQ(plain.find("   4 "), plain.rfind("   4 ")) << "one row: " << plain;
    EXPECT_NE(plain.find(" degraded      2      1 "), std::string::npos) << plain;
}

TEST(AdapterTables, UnknownIdentifiersShowTheirListsKnownOne)
{
    // In the first case the list has one known identifier, APM0009, which is shown in place of
    // "Unknown-1". In the second both are unknown, so there is nothing to borrow and "Unknown-1"
    // stays visible.
    struct Case {
        const char *second;
        const char *shown;
        bool firstHidden;
    } cases[] = {{"APM0009", "APM0009", true}, {"Unknown", "Unknown", false}};
    for (const Case &k : cases) {
        Volumes v;
        v.add("harddisk1", 1, "Vortagen", 1,
              {{2, "Unknown-1", "SP A0", false, nullptr}, {2, k.second, "SP B0", false, nullptr}});
        std::string ports = summaries(7, v);
        EXPECT_NE(ports.find("\nStorage class = Vortagen\n"), std::string::npos) << ports;
        // Compares "the text is absent" with the expected flag, so one line covers both the hidden
        // and the shown case.
        EXPECT_EQ(ports.find("Unknown-1") == std::string::npos, k.firstHidden) << ports;
        EXPECT_NE(ports.find(k.shown), std::string::npos) << ports;
        std::string modes = summaries(13, v);
        EXPECT_NE(modes.find(" Active \n"), std::string::npos) << modes;
    }
}

TEST(AdapterTables, AClassFilterShowsOnlyItsClassOrSaysItIsMissing)
{
    Volumes v;
    v.add("harddisk1", 0, "Kalderion", 1, three_paths(0));
    // The second class sits alone on bus 3, so a row starting with 3 in the filtered output would
    // mean that the filter let it through.
    v.add("harddisk4", 1, "Vortagen", 1, {{3, "APM0001", "SP A0", false, nullptr}});
    std::string all = summaries(0, v);
    EXPECT_NE(all.find("Kalderion logical device count=1\nVortagen logical device count=1\n"),
              std::string::npos)
        << all;
    std::string kald = summaries(0, v, {0});
    EXPECT_EQ(kald.find("Vortagen"), std::string::npos) << kald;
    EXPECT_EQ(kald.find("\n   3 "), std::string::npos) << kald;
    EXPECT_EQ(kald.substr(kald.size() - 2), "\n\n");
    // Index 9 is the class zep and index 10 is netapp. Neither is among the fixture volumes, so
    // the message replaces the tables.
    EXPECT_EQ(summaries(0, v, {9}), "zep device(s) not found.\n");
    // The blank lines differ by mode: bus mode puts one after each message, while port mode puts
    // one in front of each.
    EXPECT_EQ(summaries(5, v, {9, 10}), "zep device(s) not found.\n\nnetapp device(s) not found.\n\n");
    EXPECT_EQ(summaries(7, v, {9, 10}), "\nzep device(s) not found.\n\nnetapp device(s) not found.\n");
}

// The volume query of the cases below: no volume, or one whose path is of
// the class index g_pathClass.
int g_pathClass = -1;
// Has the signature of the volume query, so it can be passed to DisplayAdapterSummariesFrom in
// place of a real one. It returns 0 either way, so an empty result reaches the caller as a success
// with a count of 0 and a null list.
int one_or_none(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *,
                qvmp_StatusMsg_t *)
{
    // These two checks fix the request that the code under test must send: the command number and
    // the option mask.
    EXPECT_EQ(in->cmd, 31u);
    EXPECT_EQ(in->optionMask, 0x800u);
    *count = 0;
    *volumes = nullptr;
    if (g_pathClass < 0)
        return 0;
    *volumes = static_cast<qvmp_pvtVolInfo_t *>(calloc(1, sizeof(qvmp_pvtVolInfo_t)));
    // Both blocks come from calloc, so fields not set here are zero, and they are handed over
    // through the output pointer.
    auto *path = static_cast<qvmp_pvtPathInfo_t *>(calloc(1, sizeof(qvmp_pvtPathInfo_t)));
    path->pvtPathData.lamType = g_pathClass;
    (*volumes)->pvtPathInfo[0] = path;
    (*volumes)->nPaths = 1;
    *count = 1;
    return 0;
}

TEST(AdapterTables, NothingFoundAndAnUnknownClassIndexAreRefused)
{
    // When nothing is found, the result is 8, and the class is named only if exactly one was asked
    // for; two classes or none give the general text. A path of class index 14 is a different
    // failure: it returns -2 and also writes its message to stderr.
    struct Case {
        int pathClass;
        std::vector<uint32_t> classes;
        int result;
        const char *message;
        const char *err;
    } cases[] = {
        {-1, {9}, 8, "zep device(s) not found.", ""},
        {-1, {9, 10}, 8, "Device(s) not found.", ""},
        {-1, {}, 8, "Device(s) not found.", ""},
        {14, {}, -2, "ERROR: Internal error.\n\n", "ERROR: Internal error.\n\n"},
    };
    for (const Case &k : cases) {
        g_pathClass = k.pathClass;
        ZarvomtDisplayReq request{};
        request.numArrays = static_cast<uint32_t>(k.classes.size());
        for (size_t i = 0; i < k.classes.size(); ++i)
            request.arrayIdxs[i] = k.classes[i];
        Context c;
        OxavLibError_t error{};
        char *slot = nullptr;
        // Both streams are captured because the not-found cases must print nothing at all; their
        // text is delivered only in `error`.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(DisplayAdapterSummariesFrom(&request, &c.c, &error, &slot, one_or_none), k.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
        EXPECT_STREQ(error.errMsg, k.message);
        EXPECT_EQ(error.errCode, 0x0EBAD000u);
    }
    // The class index is a global, so it goes back to its "no volume" value for whatever runs
    // next.
    g_pathClass = -1;
}

TEST(AdapterTables, TheRateIsPerSecondSinceTheLastPassIn64Bits)
{
    // The cell is the growth of the counter times 1000, divided by the elapsed milliseconds: (3000
    // - 1000) * 1000 / 2000 gives 1000, right-aligned to six characters. A wider number is not
    // cut. In the last row 4300000 * 1000 is already above 4294967296, so the product needs 64
    // bits even though the result, 430000, is small.
    struct Case {
        uint64_t total, previous;
        uint32_t now, prev;
        const char *cell;
    } cases[] = {
        {100, 0, 5000, 0, "-"},                          // first pass
        {100, 200, 5000, 1000, "-"},                     // counter went back
        {100, 0, 1000, 1000, "-"},                       // no time passed
        {3000, 1000, 3000, 1000, "  1000"},              // 2000 in 2 s
        {5000001000ull, 1000, 2000, 1000, "5000000000"}, // past 32 bits
        {4300000 + 7, 7, 11000, 1000, "430000"},         // 4.3 million in ten seconds
    };
    for (const Case &k : cases) {
        char cell[32];
        DisplayIoRateCell(k.total, k.previous, k.now, k.prev, cell, sizeof cell);
        EXPECT_STREQ(cell, k.cell) << k.total;
    }
    // Two passes over the same adapter: the second row has a rate.
    Context kept;
    Volumes v;
    qvmp_pvtVolInfo_t &vol = v.add("harddisk1", 1, "Vortagen", 1, three_paths(0));
    adapter_paths(v);
    ZarvomtDisplayReq request{};
    // Puts the start five seconds back, so that a time counted from it stays well above 0 even
    // after the second taken off below. A previous time of 0 would read as a first pass.
    request.initMs = GetTickCount() - 5000;
    OxavLibError_t error{};
    ASSERT_EQ(DisplayGatherAdapters(&kept.c, &error, 1, v.volumes.data()), 0);
    testing::internal::CaptureStdout();
    PrintHbaSummary(&request, &kept.c);
    std::string first = testing::internal::GetCapturedStdout();
    // Needed between two gathers into the same context: the second row must again show 3 paths and
    // not 6, while the earlier total and time have to survive for the rate.
    DisplayResetPass(&kept.c);
    // Each counter fits in 32 bits, but their sum of 5000000000 does not, so the adapter total
    // must be added up in 64 bits.
    vol.pvtPathInfo[0]->pvtPathData.nIosDoneDown = 2000000000;
    vol.pvtPathInfo[1]->pvtPathData.nIosDoneDown = 2000000000;
    vol.pvtPathInfo[2]->pvtPathData.nIosDoneDown = 1000000000;
    kept.c.prevSampleMs -= 1000; // as if a second passed
    ASSERT_EQ(DisplayGatherAdapters(&kept.c, &error, 1, v.volumes.data()), 0);
    testing::internal::CaptureStdout();
    PrintHbaSummary(&request, &kept.c);
    std::string second = testing::internal::GetCapturedStdout();
    EXPECT_NE(first.find(" optimal       3      0       - "), std::string::npos) << first;
    const std::string lead = " optimal       3      0  ";
    // The number starts right after this text. The bound of 4000000000 leaves room for a slow run,
    // as five billion operations still reach it over 1.25 seconds, while a sum wrapped at 32 bits
    // would be only 705032704.
    size_t at = second.find(lead);
    ASSERT_NE(at, std::string::npos) << second;
    // Five billion operations in about a second: not wrapped at 32 bits.
    EXPECT_GT(std::stoull(second.substr(at + lead.size())), 4000000000ull) << second;
}

TEST(Options, LinesForTheIntervalAgingAndAClassBlock)
{
    // Zeroed, so options not set below print as off, and class slots without a name have empty
    // strings.
    qvmp_pvtOptionInfo_t o{};
    o.bPathLatencyMonitor = 1;
    o.pathLatencyThreshold = 250;
    o.perfSvcsInfo.bEnable = 1;
    // 3725 seconds in milliseconds: 3600 + 120 + 5, which prints as 1 hour, 2 minutes and 5
    // seconds.
    o.perfSvcsInfo.iMsecInt = 3725 * 1000;
    o.bIopfAutoStandbyEnable = 1;
    // This one is in seconds: 86400 + 3600 prints as 1 day and 1 hour.
    o.secsIopfAutostandbyAgingPeriod = 90000;
    o.nIopfAutostandbyLimitUser = 6000;
    snprintf(o.printableLamName[0], sizeof o.printableLamName[0], "%s", "Kalderion");
    snprintf(o.lamState[0], sizeof o.lamState[0], "%s", "managed");
    // The flag works against its name in the output: set to 1 it prints periodic autorestore as
    // off and reactive as on, while Vortagen, which leaves it 0, prints periodic as on.
    o.bPeriodicAutoRestore[0] = 1;
    // The support flags decide whether a line has a value at all. With support, the line shows the
    // state, so proximity based autostandby is on and auto host registration, supported but not
    // enabled, is disabled. Vortagen has no support flags and gets N/A.
    o.bSupportFedStorage[0] = 1;
    o.bLamFederationAutoStandbyEnable[0] = 1;
    o.bSupportAutoHostRegistration[0] = 1;
    // Slot 6 is filled in like a normal managed class, yet its name must not appear in the output,
    // as the last check of this test confirms.
    snprintf(o.printableLamName[6], sizeof o.printableLamName[6], "%s", "HP HSx");
    snprintf(o.lamState[6], sizeof o.lamState[6], "%s", "managed");
    snprintf(o.printableLamName[1], sizeof o.printableLamName[1], "%s", "Vortagen");
    snprintf(o.lamState[1], sizeof o.lamState[1], "%s", "unmanaged");
    DisplayContext c{};
    testing::internal::CaptureStdout();
    DisplayPrintOptions(&c, &o);
    std::string out = testing::internal::GetCapturedStdout();
    // Everything before the first storage heading is compared as a whole, so the order of the
    // general options and their blank lines count too.
    EXPECT_EQ(out.substr(0, out.find("\n\tStorage")), "\n\tPath Latency Monitor: On\n"
                                                      "\n\tPersist Path Information: Off\n"
                                                      "\n\tPath Latency Threshold: 250 milliseconds\n"
                                                      "\n\tPerformance Monitor: enabled\n"
                                                      "\tInterval           : 1 hr(s) ,2 min(s) ,5 sec(s) \n"
                                                      "\n\tAutostandby:  IOs per Failure (iopf): enabled\n"
                                                      "\t              iopf aging period     : 1 d 1 h \n"
                                                      "\t              iopf limit            : 6000\n");
    EXPECT_NE(out.find("\n\tKalderion     periodic autorestore = off\n"
                       "\t              reactive autorestore = on\n"
                       "\t              status = managed\n"
                       "\t              proximity based autostandby = on\n"
                       "\t              proximity based autostandby threshold = default\n"
                       "\t              auto host registration = disabled\n"
                       "\t              app finger printing = disabled\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n\tVortagen      periodic autorestore = on\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\t              proximity based autostandby = N/A\n"
                       "\t              auto host registration = N/A\n"
                       "\t              app finger printing = N/A\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("HP HSx"), std::string::npos);
}

TEST(Unmanaged, EntriesWithTheirIdentitiesAndTheNotFoundTexts)
{
    // The entry holds only pointers to these arrays, so they have to stay alive for as long as it
    // is printed.
    char hw[129] = "port2\\path0\\tgt0\\lun3", native[129] = "c2t0d3";
    char *hws[1] = {hw}, *natives[1] = {native};
    qvmp_UnmanagedDisplayList_t e{};
    e.numPaths = 1;
    e.ppHwPaths = hws;
    e.ppPaths = natives;
    snprintf(e.lamName, sizeof e.lamName, "%s", "kald");
    snprintf(e.lamPrintable, sizeof e.lamPrintable, "%s", "Kalderion");
    snprintf(e.strSssn, sizeof e.strSssn, "%s", "000190300123");
    snprintf(e.strVn, sizeof e.strVn, "%s", "00103");
    // The text is split at the colon: the part before it prints as the vendor ID and the rest as
    // the product ID. No WWN is set in the entry, so that line reads N/A.
    snprintf(e.strArray, sizeof e.strArray, "%s", "OXA:SYMMETRIX");
    // The only entry is a Kalderion one. Without a filter it is printed, a filter on class 1 alone
    // names that class in the message, and a filter on two classes gives the general message.
    struct Case {
        std::vector<uint32_t> classes;
        const char *begins;
    } cases[] = {
        {{},
         "Kalderion ID=000190300123\nLogical device ID=00103\nDevice WWN=N/A\n"
         "Vendor ID=OXA; Product ID=SYMMETRIX\n"},
        {{1}, "No unmanaged devices found for class vortagen.\n"},
        {{1, 2}, "No unmanaged devices found.\n"},
    };
    for (const Case &k : cases) {
        ZarvomtDisplayReq request{};
        request.numArrays = static_cast<uint32_t>(k.classes.size());
        for (size_t i = 0; i < k.classes.size(); ++i)
            request.arrayIdxs[i] = k.classes[i];
        DisplayContext c{};
        testing::internal::CaptureStdout();
        DisplayPrintUnmanaged(&request, &c, &e, 1);
        std::string out = testing::internal::GetCapturedStdout();
        // Only the beginning is compared, so the cases need not spell out the path table that
        // follows the identities.
        EXPECT_EQ(out.substr(0, strlen(k.begins)), k.begins) << out;
        if (k.classes.empty()) {
            // The HW path has 21 characters, and 14 spaces bring the native name to offset 35. The
            // six characters of c2t0d3 are then padded to ten.
            EXPECT_NE(out.find("\nport2\\path0\\tgt0\\lun3" + std::string(14, ' ') + "c2t0d3    \n"),
                      std::string::npos)
                << out;
        }
    }
}

TEST(InstalledUpdates, EachSubkeysStringDescriptionOnItsLine)
{
    zarvomttest::FakeMachine machine;
    // Asked before any update key exists, the function reports the missing key as its result.
    EXPECT_EQ(ListInstalledUpdates(), ERROR_FILE_NOT_FOUND);
    // Two subkeys have a readable description, one as REG_SZ and one as REG_EXPAND_SZ. KB2 stores
    // a number under that name and KB4 has no such value.
    struct Sub {
        const char *name;
        DWORD type;
        const char *text;
    } subs[] = {{"KB1", REG_SZ, "Hotfix one"},
                {"KB2", REG_DWORD, nullptr},
                {"KB3", REG_EXPAND_SZ, "Hotfix three"},
                {"KB4", REG_SZ, nullptr}};
    for (const Sub &s : subs) {
        HKEY key;
        std::string path = std::string("SOFTWARE\\Oxa\\Quorvanel\\Updates\\") + s.name;
        // RegCreateKeyExA also creates the missing parent keys, so the first pass of the loop
        // makes the Updates key itself.
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        DWORD number = 7;
        if (s.type == REG_DWORD)
            RegSetValueExA(key, "Description", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number),
                           sizeof number);
        else if (s.text)
            RegSetValueExA(key, "Description", 0, s.type, reinterpret_cast<const BYTE *>(s.text),
                           static_cast<DWORD>(strlen(s.text) + 1));
        RegCloseKey(key);
    }
    testing::internal::CaptureStdout();
    // The result is success even though two of the subkeys have no text to show, so such a subkey
    // must not end the listing early.
    EXPECT_EQ(ListInstalledUpdates(), ERROR_SUCCESS);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Hotfix one\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Hotfix three\n"), std::string::npos) << out;
    // Exactly two line ends: KB2 and KB4 leave no line behind, not even a blank one, and no
    // heading is printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

} // namespace
} // namespace qvdisplay_summaries_test
