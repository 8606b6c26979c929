// The cooked performance request without a driver of its own: a scripted
// multipath transport answers the service settings (command 311) and counts
// the sample reads (313); the persisted copy lives in a temporary machine's
// library directory.
#include "fake_dsm.h"
#include "machine_values.h"

#include "oxav_mpapi/mpapi_perf.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace perf_request_test
{

namespace
{

namespace fs = std::filesystem;

// The transport is a plain function pointer with no context argument, so its script and its
// counters live in globals. SetUp resets them for each test.
MpxPerfSvcRecord g_settings;
int g_settingsReads, g_sampleReads;

// Stands in for the driver. A settings query is answered when the buffer has exactly the record's
// size. A sample read is counted and then falls through to the same refusal as an unknown command,
// so no test here can obtain a sample from it.
int scripted(DsmHandle *, const char *, uint32_t command, void *data, uint32_t length, uint32_t *status)
{
    *status = 0;
    if (command == MP_IOCMD_GET_PERF_SVC && length == sizeof g_settings) {
        ++g_settingsReads;
        memcpy(data, &g_settings, sizeof g_settings);
        return 0;
    }
    if (command == MP_IOCMD_GET_RAW_PERF_DATA)
        ++g_sampleReads;
    *status = 0x8100;
    return -3;
}

class Request : public testing::Test
{
protected:
    void SetUp() override
    {
        // The directory and the registry value below have to name the same place, one as a path in
        // the temporary machine and the other as a Windows path: the persisted file is looked for
        // beside the library.
        dir_ = fs::path(dsm_.dir) / "fs/C/Program Files/OXA/Quorvanel";
        fs::create_directories(dir_);
        machinevalues::set_string("SOFTWARE\\Oxa\\Quorvanel", "liboxav_mpapi_rtl.dll",
                                  "C:\\Program Files\\OXA\\Quorvanel\\liboxav_mpapi_rtl.dll");
        // "0" has to be set explicitly. An unset variable disables the file just as "1" does, as a
        // later test shows.
        setenv("MPAPI_DISABLE_READPMIXML", "0", 1);
        setenv("MPAPI_DISABLE_WRITEPMIXML", "0", 1);
        g_settings = MpxPerfSvcRecord{};
        g_settings.operation = MPX_PERF_OP_SNAPSHOTS;
        g_settings.enabled = 1;
        g_settings.interval = 60000;
        g_settings.samples = 10;
        // The driver's newest sample. Requests for index 5 are therefore requests for the newest
        // one, which may come from the file.
        g_settings.instanceCounter = 5;
        g_settings.divisor = 10000000;
        g_settings.multiplier = 1000000;
        g_settingsReads = g_sampleReads = 0;
        // The library state outlives the fixture, so the previous transport is kept and put back
        // in TearDown.
        saved_ = MpapiState()->transport;
        MpapiState()->transport = scripted;
        MpapiStatusReset(&st_);
    }
    void TearDown() override
    {
        MpapiState()->transport = saved_;
        unsetenv("MPAPI_DISABLE_READPMIXML");
        unsetenv("MPAPI_DISABLE_WRITEPMIXML");
        qvmp_PMIConsolidatedPerfDataFree(&data_);
        qvmp_OutBufFreeLists(&out_);
    }
    // Reads the file directly, past the library's switches and lock, so a test sees what is really
    // on disk. A missing file reads as an empty string.
    std::string file() const
    {
        std::ifstream in(dir_ / "quorvanel_pmi.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A cooked record of sample `index` with one volume of one path.
    static void record(PMIConsolidatedPerfData *d, uint32_t index)
    {
        qvmp_StatusMsg_t s;
        // Takes the interval and bucket settings from g_settings, so a test that changes those
        // first gets a different record.
        ASSERT_EQ(PerfInitCookedData(d, &g_settings, &s), 0);
        d->index = index;
        d->timeStamp = 1766000000;
        d->blkSizeBytes = 512;
        d->nRawVols = d->nVols = 1;
        d->bGotCookedData = 1;
        // The arrays are allocated with calloc because the finished record is released by
        // qvmp_PMIConsolidatedPerfDataFree.
        d->vols = static_cast<VolCookedData *>(calloc(1, sizeof(VolCookedData)));
        VolCookedData &v = d->vols[0];
        snprintf(v.pseudoDevName, sizeof v.pseudoDevName, "harddisk4");
        // Eight entries of four bytes: four buckets for reads and four for writes.
        v.BlksSec = static_cast<uint32_t *>(calloc(8, 4));
        v.AveRT = static_cast<uint32_t *>(calloc(8, 4));
        v.IOsSec = static_cast<uint32_t *>(calloc(8, 4));
        v.RdIOsSec = 77;
        v.nPaths = 1;
        v.paths = static_cast<PathCookedData *>(calloc(1, sizeof(PathCookedData)));
        v.paths[0].Lat = static_cast<uint32_t *>(calloc(8, 4));
        snprintf(v.paths[0].hwPath, sizeof v.paths[0].hwPath, "port2\\path0");
    }
    // Sends a request without a session, so it can succeed only where nothing has to be collected.
    // The sample index travels in setVal and the flags in xtraSetVal[0]. data_ is both input and
    // output: a persist-only request writes out what it already holds.
    int request(uint32_t index, uint32_t flags)
    {
        in_ = qvmp_InBuf_t{};
        in_.cmd = QVMP_PERF_REQUEST_CMD;
        in_.setVal = index;
        in_.xtraSetVal[0] = flags;
        qvmp_ConfigId_t id{};
        return qvmp_PvtPerfGetCooked(nullptr, &id, &in_, &out_, &data_, &st_);
    }

    fakedsm::FakeDsm dsm_;
    fs::path dir_;
    MpapiTransportFn saved_ = nullptr;
    PMIConsolidatedPerfData data_{};
    qvmp_InBuf_t in_{};
    qvmp_OutBuf_t out_{};
    qvmp_StatusMsg_t st_;
};

TEST_F(Request, APersistedRecordIsReadBackForItsIndexOnly)
{
    PMIConsolidatedPerfData d{};
    record(&d, 5);
    ASSERT_EQ(PmiPersistWrite(&d, 0), 0);
    // Freed before the read, so the values checked below can come only from the file.
    qvmp_PMIConsolidatedPerfDataFree(&d);
    std::string text = file();
    ASSERT_EQ(text.rfind("5:", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";

    int found = 0;
    // Another index is no error: the call succeeds and found stays 0.
    ASSERT_EQ(PmiPersistRead(&data_, 6, &found, &st_), 0);
    EXPECT_EQ(found, 0);
    ASSERT_EQ(PmiPersistRead(&data_, 5, &found, &st_), 0);
    ASSERT_EQ(found, 1);
    ASSERT_EQ(data_.nVols, 1u);
    EXPECT_STREQ(data_.vols[0].pseudoDevName, "harddisk4");
    EXPECT_EQ(data_.vols[0].RdIOsSec, 77u);
    EXPECT_STREQ(data_.vols[0].paths[0].hwPath, "port2\\path0");
    EXPECT_EQ(data_.timeStamp, 1766000000u);
}

TEST_F(Request, TheNoDataTextIsNeverServedAndDisabledSwitchesTouchNoFile)
{
    // Stored under index 0 and then asked for under index 0, so the index matches and the refusal
    // comes from the content.
    ASSERT_EQ(PmiFileWrite(0, "There's no Data\n"), 0);
    EXPECT_EQ(file(), "0:There's no Data\n");
    int found = 0;
    EXPECT_EQ(PmiPersistRead(&data_, 0, &found, &st_), -1) << "not XML";
    EXPECT_EQ(found, 0);

    // Both "1" and an unset variable must disable the file, so each round sets or clears the two
    // switches together.
    for (const char *value : {"1", static_cast<const char *>(nullptr)}) {
        value ? setenv("MPAPI_DISABLE_WRITEPMIXML", value, 1) : unsetenv("MPAPI_DISABLE_WRITEPMIXML");
        value ? setenv("MPAPI_DISABLE_READPMIXML", value, 1) : unsetenv("MPAPI_DISABLE_READPMIXML");
        PMIConsolidatedPerfData d{};
        record(&d, 3);
        EXPECT_EQ(PmiPersistWrite(&d, 0), -1);
        qvmp_PMIConsolidatedPerfDataFree(&d);
        EXPECT_EQ(file(), "0:There's no Data\n");
        // A refused read must leave the pointer null, so the caller has nothing to free.
        char *text = nullptr;
        EXPECT_EQ(PmiFileRead(&text), -1);
        EXPECT_EQ(text, nullptr);
    }
}

TEST_F(Request, AWriteWithoutItsLockWritesNothingAndFails)
{
    // Gives the file a known content, so a write that slipped through without the lock would show.
    ASSERT_EQ(PmiFileWrite(2, "kept"), 0);
    // A lock file that cannot be opened: a directory in its place.
    fs::remove(dir_ / "quorvanel_pmi.txt.lock");
    // The old lock file has to be removed first, since create_directory does not replace a file.
    fs::create_directory(dir_ / "quorvanel_pmi.txt.lock");
    EXPECT_EQ(PmiFileWrite(9, "lost"), -1);
    EXPECT_EQ(file(), "2:kept");
    char *text = nullptr;
    EXPECT_EQ(PmiFileRead(&text), -1) << "nor is it read without the lock";
    record(&data_, 9);
    EXPECT_EQ(request(9, PMI_FLAG_PERSIST_ONLY), -1) << "a failed write is not a success";
    EXPECT_EQ(file(), "2:kept");
}

// One state of the service and the message it must produce. driverFails takes the transport away
// altogether.
struct Refusal {
    const char *name;
    int driverFails;
    uint32_t enabled, samples, index;
    const char *text;
};

TEST_F(Request, TheServiceDecidesWhatCanBeAskedFor)
{
    // Each row breaks one condition and leaves the others good. In the last one the service is on,
    // but with 0 samples kept no index is in range.
    const Refusal cases[] = {
        {"no service", 1, 1, 10, 5, "Performance measurement is not supported"},
        {"switched off", 0, 0, 10, 5, "Performance Monitor is not enabled"},
        {"no samples kept", 0, 1, 0, 5, "Performance measurement index is out of possible range"},
    };
    for (const Refusal &c : cases) {
        g_settings.enabled = c.enabled;
        g_settings.samples = c.samples;
        if (c.driverFails)
            MpapiState()->transport = nullptr;
        EXPECT_EQ(request(c.index, PMI_FLAG_COOKED), -1) << c.name;
        EXPECT_EQ(st_.errStatus, -2) << c.name;
        // All three refusals share status and number, so the text is the one thing that tells them
        // apart.
        EXPECT_EQ(st_.errNo, 0x0EBAD00Cu) << c.name;
        EXPECT_STREQ(st_.data, c.text) << c.name;
        EXPECT_EQ(data_.nVols, 0u) << c.name;
        // Put back in each round, because the next row needs its settings answered.
        MpapiState()->transport = scripted;
    }
}

TEST_F(Request, TheNewestIndexIsServedFromTheFileWithTheDriversSettings)
{
    // Fills the file through the request itself: the record goes in through data_ and is freed
    // afterwards, so the second request starts empty.
    record(&data_, 5);
    ASSERT_EQ(request(5, PMI_FLAG_PERSIST_ONLY), 0) << st_.data;
    qvmp_PMIConsolidatedPerfDataFree(&data_);
    // Changed after the record was written. Finding 4321 in the result proves that the settings
    // are read anew from the driver while the volumes come from the file.
    g_settings.nextSampleMs = 4321;
    ASSERT_EQ(request(5, PMI_FLAG_COOKED), 0) << st_.data;
    EXPECT_EQ(g_sampleReads, 0) << "nothing collected";
    ASSERT_EQ(data_.nVols, 1u);
    EXPECT_STREQ(data_.vols[0].pseudoDevName, "harddisk4");
    EXPECT_EQ(data_.perfSvcsInfo.iMsecNextSamp, 4321u);
    EXPECT_EQ(data_.perfSvcsInfo.iCurRaw, 5u);

    // Raw sets never come from the file; a freed result is empty.
    qvmp_PMIConsolidatedPerfDataFree(&data_);
    // The file still holds index 5, yet raw sets have to be collected, which fails without a
    // session. With the free flag the result must be empty, including its volume pointer.
    EXPECT_NE(request(5, PMI_FLAG_RAW_SETS | PMI_FLAG_FREE_RESULT), 0) << "no session to collect in";
    EXPECT_EQ(data_.nVols, 0u);
    EXPECT_EQ(data_.vols, nullptr);
}

} // namespace
} // namespace perf_request_test
