// The I/O tagging commands over a test module whose arrays have finger
// printing unless a test turns it off: the process-name tables, the lookup
// tables, the tags of paths and the arrays with the feature.
#include "iocmd_fixture.h"

#include <map>
#include <string>

#include "oxav_mpapi/mpx_iotag_records.h"

#include "command_buffer.h"
#include "mpx_iotag.h"

// Runs the tagging commands against arrays whose behaviour comes from two callbacks set on the
// test module: one answers the feature switch from a map of serials, the other creates and frees
// the array data. Adding a path brings its array and that data into being, after which a test
// plants a process-name table and sends commands. Commands reach an array by serial or through the
// volume's paths, and skip or refuse arrays without the feature. Checks look at the tags on the
// paths, the tables in the array data, the caller's buffers and the log. The callbacks must be in
// place before the first path is added.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_iotag_test
{
namespace
{

using namespace iocmdfix;

// Arrays (by serial) whose switch 2 is off.
std::map<std::string, bool> switchedOff;

// Answers 1 for switch 2 unless the serial is marked off, and 0 for other switches. Looking up a
// serial not in the map inserts false, so an array has the feature by default.
int32_t TestMasterSwitch(MpxStsys *stsys, int32_t sw)
{
    return sw == 2 && !switchedOff[stsys->serial] ? 1 : 0;
}

// Makes the array data when create is nonzero and otherwise releases them with the tables they
// own. Both tables are freed by the platform allocator, so whatever is planted in them must come
// from it too.
void TestArrayData(MpxStsys *stsys, const uint8_t *, int32_t create)
{
    if (create) {
        // Zeroed memory leaves both table pointers null, which is how a missing table is
        // recognised here and on release.
        auto *data = static_cast<MpxArrayData *>(
            ZarvoPlatformMalloc(sizeof(MpxArrayData), ZARVO_MALLOC_ZERO | ZARVO_MALLOC_WAIT, 0));
        ZarvoRWSemaInit(&data->sema, "TestArrayData");
        stsys->arrayData = data;
        return;
    }
    auto *data = static_cast<MpxArrayData *>(stsys->arrayData);
    // The array lets go of the data before any of it is freed, so its pointer does not refer to
    // released memory.
    stsys->arrayData = nullptr;
    if (data->pnt != nullptr)
        ZarvoPlatformFree(data->pnt);
    if (data->lookup != nullptr)
        ZarvoPlatformFree(data->lookup);
    ZarvoFreeRWSema(&data->sema);
    ZarvoPlatformFree(data);
}

// A table row as a test writes it: the tag, and the process name it stands for.
struct PntEntry {
    uint8_t index;
    const char *name;
};

// Turns tagging on for the test module and offers helpers for a volume that reaches two arrays,
// for process-name tables and for tag requests.
class IoTagTest : public IocmdTest
{
protected:
    void SetUp() override
    {
        // The base fixture comes first because the lines below write into its module. The map is
        // shared by all tests in the file, so switches left off by an earlier one must be cleared.
        IocmdTest::SetUp();
        switchedOff.clear();
        lam->appFpEnabled = 1;
        lam->getMasterSwitch = TestMasterSwitch;
        lam->arraySpecificData = TestArrayData;
    }
    static MpxArrayData *Data(MpxDevice *path) { return static_cast<MpxArrayData *>(path->stsys->arrayData); }
    // What the module's table read leaves in the array data.
    static void SetPnt(MpxDevice *path, std::initializer_list<PntEntry> entries)
    {
        MpxArrayData *data = Data(path);
        auto *table = static_cast<uint8_t *>(ZarvoPlatformMalloc(entries.size() * MP_PNT_ENTRY_BYTES,
                                                                 ZARVO_MALLOC_ZERO | ZARVO_MALLOC_WAIT, 0));
        uint8_t *at = table;
        for (const PntEntry &e : entries) {
            at[0] = e.index;
            // The terminator is not copied; the zeroed allocation ends a name shorter than its
            // field.
            std::memcpy(at + 1, e.name, std::strlen(e.name));
            at += MP_PNT_ENTRY_BYTES;
        }
        data->pnt = table;
        data->pntCount = (uint32_t)entries.size();
        // The top byte of the header word is the number of entries: two give 0x02000201 and one
        // gives 0x01000201, the values the header test expects.
        data->pntWord = 0x01000000u * (uint32_t)entries.size() + 0x0201;
    }
    // Volume 1 on a path to FRAME1 and a path to FRAME2 (one federation).
    void TwoFrameVolume()
    {
        first = Add(1, 0, Inq("FRAME1", 1), 1);
        second = Add(2, 0, Inq("FRAME2", 2), 1);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        // Both arrays have to be in one federation for the two paths to belong to the same volume.
        ASSERT_EQ(first->stsys->federation, second->stsys->federation);
    }
    // Sends a tag request for a volume. A nonzero tag is applied as given; with tag 0 the tag is
    // looked up by process name in the arrays' tables.
    uint32_t SetTag(uint8_t tag, const char *process = "", uint8_t volume = 1)
    {
        auto request = Zeroed<MpxSetIoTagIndex>();
        request->identity = VolIdentity(volume);
        std::strcpy(request->deviceName, "PhysicalDrive3");
        request->tagIndex = tag;
        // Copied without a terminator, so that a test can fill the whole field.
        std::memcpy(request->procName, process, std::strlen(process));
        return MpxIocmd(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL, request.get(), sizeof *request);
    }
    MpxDevice *first = nullptr;
    MpxDevice *second = nullptr;
};

// ---- 324, 325 ----------------------------------------------------------------------------------------

TEST_F(IoTagTest, HeaderAndTableComeFromTheVolumesArrayWithTheFeatureOrTheOneNamed)
{
    TwoFrameVolume();
    // With FRAME1 off, a request by volume must pass over its one-entry table and answer from
    // FRAME2, which has two.
    switchedOff["FRAME1"] = true;
    SetPnt(first, {{3, "backup"}});
    SetPnt(second, {{1, "sqlservr"}, {7, "oracle"}});

    auto header = Zeroed<MpxPntHeaderRequest>();
    header->identity = VolIdentity(1);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PNT_HEADER, header.get(), sizeof *header), 0u);
    EXPECT_EQ(header->header, 0x02000201u);
    // By serial, whatever the array's switches.
    std::memcpy(header->serial, "FRAME1", 6);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PNT_HEADER, header.get(), sizeof *header), 0u);
    EXPECT_EQ(header->header, 0x01000201u);

    // Asked for more than the table holds: only its two entries are copied.
    std::vector<uint8_t> buffer(200, 0xEE);
    auto data = Zeroed<MpxPntDataRequest>();
    data->identity = VolIdentity(1);
    data->buffer = (uint64_t)(uintptr_t)buffer.data();
    data->bytes = (uint32_t)buffer.size();
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PNT_DATA, data.get(), sizeof *data), 0u);
    EXPECT_EQ(std::memcmp(buffer.data(), Data(second)->pnt, 2 * MP_PNT_ENTRY_BYTES), 0);
    EXPECT_EQ(buffer[2 * MP_PNT_ENTRY_BYTES], 0xEE);
    // An entry is 33 bytes, so the second starts at 33 and its name, after the tag byte, at 34.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()) + 34), "oracle");
}

TEST_F(IoTagTest, ReadingATableOfNoArrayWithTheFeatureFails)
{
    TwoFrameVolume();
    SetPnt(second, {{1, "sqlservr"}});
    switchedOff["FRAME2"] = true; // FRAME1 has the feature but no table
    OxsDevIdUnion path;
    // Names a path, not a volume; these commands do not find an array through it.
    DsmMakePathIdentity("mpio", 1, 0, 0, &path, 0);
    struct Case {
        OxsDevIdUnion identity;
        const char *serial;
        uint32_t answer;
        const char *header, *data;
    } cases[] = {
        {VolIdentity(1), "", OXS_STATUS_BAD_VALUE,
         "MpxGetArrayPNTHeader: IO Tagging Not Enabled on any Arrays\n",
         "MpxGetArrayPNTData: IO Tagging Not Enabled on any Arrays\n"},
        {VolIdentity(1), "FRAME1", OXS_STATUS_BAD_VALUE, "MpxGetArrayPNTHeader: IO Tagging Not Enabled",
         "MpxGetArrayPNTData: IO Tagging Not Enabled"},
        {VolIdentity(1), "NOFRAME", OXS_STATUS_BAD_VALUE, "MpxGetArrayPNTHeader: IO Tagging Not Enabled",
         "MpxGetArrayPNTData: IO Tagging Not Enabled"},
        {path, "", OXS_STATUS_BAD_VALUE, "MpxGetArrayPNTHeader: IO Tagging Not Enabled",
         "MpxGetArrayPNTData: IO Tagging Not Enabled"},
        {VolIdentity(9), "", OXS_STATUS_NOT_FOUND, "MpxGetArrayPNTHeader: Device Not Found\n",
         "MpxGetArrayPNTData: Device Not Found\n"},
    };
    for (const Case &c : cases) {
        // Several cases expect the same text, so a message left over from the case before would
        // pass for this one.
        QvkDebugLogClear();
        auto header = Zeroed<MpxPntHeaderRequest>();
        header->identity = c.identity;
        // A marker value: a refused request must leave the header word as sent.
        header->header = 0x5A5A5A5A;
        std::memcpy(header->serial, c.serial, std::strlen(c.serial));
        EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PNT_HEADER, header.get(), sizeof *header), c.answer)
            << c.serial;
        EXPECT_EQ(header->header, 0x5A5A5A5Au);
        EXPECT_TRUE(LogHas(c.header)) << c.serial;
        uint8_t buffer[4] = {};
        auto data = Zeroed<MpxPntDataRequest>();
        data->identity = c.identity;
        data->buffer = (uint64_t)(uintptr_t)buffer;
        data->bytes = sizeof buffer;
        std::memcpy(data->serial, c.serial, std::strlen(c.serial));
        EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PNT_DATA, data.get(), sizeof *data), c.answer) << c.serial;
        EXPECT_TRUE(LogHas(c.data)) << c.serial;
    }
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PNT_HEADER, nullptr, sizeof(MpxPntHeaderRequest)),
              OXS_STATUS_BAD_SIZE);
    auto header = Zeroed<MpxPntHeaderRequest>();
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_ARRAY_PNT_HEADER, header.get(), sizeof *header - 1), OXS_STATUS_BAD_SIZE);
}

// ---- 326 --------------------------------------------------------------------------------------------------

std::vector<MpxIoTagLookupEntry> LookupEntries(uint32_t n)
{
    std::vector<MpxIoTagLookupEntry> entries(n);
    for (uint32_t i = 0; i < n; i++) {
        MpxIoTagLookupEntry &e = entries[i];
        std::memset(&e, 'x', sizeof e); // texts that fill their fields, without a NUL
        e.processId = 100 + i;
        e.tagIndex = (uint8_t)(i + 1);
    }
    return entries;
}

TEST_F(IoTagTest, LookupTableGoesToTheNamedArrayOrTheVolumesFirstArrayThatTakesIt)
{
    TwoFrameVolume();
    std::vector<MpxIoTagLookupEntry> entries = LookupEntries(2);
    auto request = Zeroed<MpxLookupTableRequest>();
    request->count = 2;
    request->entries = (uint64_t)(uintptr_t)entries.data();
    // The volume identity is left zero, so the serial alone picks the array.
    std::memcpy(request->serial, "FRAME2", 6);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_ARRAY_LOOKUP_TABLE_DATA, request.get(), sizeof *request), 0u);
    ASSERT_EQ(Data(second)->lookupCount, 2u);
    EXPECT_EQ(Data(second)->lookup[1].processId, 101u);
    EXPECT_EQ(Data(second)->lookup[1].tagIndex, 2u);
    EXPECT_EQ(Data(first)->lookup, nullptr);
    // The unterminated texts are cut at their field widths, 32 and 35 characters, and do not run
    // on into the next field.
    EXPECT_TRUE(LogHas("Data received is pid 100, index is 1,kothname " + std::string(32, 'x') +
                       ", realname " + std::string(35, 'x') + "\n"));
    EXPECT_FALSE(LogHas("Setting the LookUp Table in the kernel\n"));

    // By identity: FRAME1 refuses, FRAME2 takes it, and that is success.
    switchedOff["FRAME1"] = true;
    // One entry this time, so a count of 1 shows that the new table replaced the earlier one of
    // two.
    request->count = 1;
    std::memset(request->serial, 0, sizeof request->serial);
    request->identity = VolIdentity(1);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_ARRAY_LOOKUP_TABLE_DATA, request.get(), sizeof *request), 0u);
    EXPECT_EQ(Data(second)->lookupCount, 1u);
    EXPECT_EQ(Data(first)->lookup, nullptr);
    EXPECT_TRUE(LogHas("MpxSetArrayLookUpTableData:Io Tagging Not Enabled on array FRAME1\n"));
    EXPECT_TRUE(LogHas("Setting the LookUp Table in the kernel\n"));
}

TEST_F(IoTagTest, LookupTableRefusalsChangeNothing)
{
    TwoFrameVolume();
    std::vector<MpxIoTagLookupEntry> entries = LookupEntries(1);
    OxsDevIdUnion path;
    DsmMakePathIdentity("mpio", 1, 0, 0, &path, 0);
    // The two size cases use 72-byte entries: 1048576 / 72 + 1 is 14564 entries, or 1048608 bytes,
    // just past the limit, and 0xFFFFFFFF entries make a size that does not fit in 32 bits. A path
    // identity and an unknown serial answer success although nothing is stored.
    struct Case {
        const char *what;
        OxsDevIdUnion identity;
        const char *serial;
        uint32_t count;
        bool arraysOff;
        uint32_t answer;
    } cases[] = {
        {"no array takes it", VolIdentity(1), "", 1, true, OXS_STATUS_NOT_ALLOWED},
        {"module disabled", VolIdentity(1), "", 1, false, OXS_STATUS_NOT_ALLOWED},
        {"no such volume", VolIdentity(9), "", 1, false, OXS_STATUS_NOT_FOUND},
        {"path identity", path, "", 1, false, OXS_STATUS_SUCCESS},
        {"no such serial", VolIdentity(1), "NOFRAME", 1, false, OXS_STATUS_SUCCESS},
        {"past 1 MiB", VolIdentity(1), "FRAME1", 1024 * 1024 / 72 + 1, false, OXS_STATUS_INVALID_ARGUMENT},
        {"size overflows", VolIdentity(1), "FRAME1", 0xFFFFFFFFu, false, OXS_STATUS_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        // Both switches are set in each round, so a case does not inherit the state of the one
        // before.
        switchedOff["FRAME1"] = switchedOff["FRAME2"] = c.arraysOff;
        // The case is recognised by its text, so renaming it would quietly leave the module
        // enabled.
        lam->appFpEnabled = std::strcmp(c.what, "module disabled") != 0;
        auto request = Zeroed<MpxLookupTableRequest>();
        request->count = c.count;
        request->identity = c.identity;
        // There is just one real entry behind the pointer, so the oversized counts have to be
        // refused before the entries are read.
        request->entries = (uint64_t)(uintptr_t)entries.data();
        std::memcpy(request->serial, c.serial, std::strlen(c.serial));
        EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_ARRAY_LOOKUP_TABLE_DATA, request.get(), sizeof *request), c.answer)
            << c.what;
        EXPECT_EQ(Data(first)->lookup, nullptr) << c.what;
        EXPECT_EQ(Data(second)->lookup, nullptr) << c.what;
    }
    EXPECT_TRUE(LogHas("MpxSetArrayLookUpTableData: Device Not Found\n"));
}

// ---- 330, 332 ------------------------------------------------------------------------------------------

TEST_F(IoTagTest, GivenTagGoesToEveryPathOnAnArrayWithTheFeature)
{
    TwoFrameVolume();
    switchedOff["FRAME2"] = true;
    // One path on an array with the feature is enough for success; the path to FRAME2 is passed
    // over.
    EXPECT_EQ(SetTag(5), 0u);
    EXPECT_EQ(first->ioTagIndex, 5);
    EXPECT_EQ(second->ioTagIndex, 0);
    EXPECT_TRUE(LogHas("MpxSetIoTagIndexOnVol: Set Io Tag Index5 for Path s "));

    switchedOff["FRAME1"] = true;
    EXPECT_EQ(SetTag(6), OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(first->ioTagIndex, 5);
    EXPECT_TRUE(LogHas("MpxSetIoTagIndexOnVol: Array does not have IO TaggingFeature enabled\n"));
    // The arrays are switched back on so that the module's own switch is the sole reason for the
    // next refusal.
    switchedOff.clear();
    lam->appFpEnabled = 0;
    EXPECT_EQ(SetTag(6), OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(first->ioTagIndex, 5);
}

TEST_F(IoTagTest, TagByProcessNameTakesTheFirstEntryContainingIt)
{
    TwoFrameVolume();
    // "orac" is found within both "oracle" and "oracle2"; table order decides, so the tag is 7 and
    // not 9.
    SetPnt(first, {{1, "sqlservr"}, {7, "oracle"}, {9, "oracle2"}});
    SetPnt(second, {{7, "oracle"}});
    EXPECT_EQ(SetTag(0, "orac"), 0u);
    EXPECT_EQ(first->ioTagIndex, 7);
    EXPECT_EQ(second->ioTagIndex, 7);
    EXPECT_TRUE(LogHas("MpxSetIoTagIndexOnVol: Set Io Tag Index 7 for path "));
    EXPECT_TRUE(
        LogHas("pPNTData->pspnd_procData[count].stpd_procName sqlservr, pData->mpgsit_procName orac\n"));
}

TEST_F(IoTagTest, TagByProcessNameConflictsAndMisses)
{
    TwoFrameVolume();
    SetPnt(first, {{7, "oracle"}});
    SetPnt(second, {{7, "oracle"}});
    // A path already tagged 5 whose table says 7 loses its tag; the other
    // path takes 7, and the conflict is the answer.
    first->ioTagIndex = 5;
    EXPECT_EQ(SetTag(0, "oracle"), OXS_STATUS_BAD_VALUE);
    EXPECT_EQ(first->ioTagIndex, 0);
    EXPECT_EQ(second->ioTagIndex, 7);
    EXPECT_TRUE(LogHas("MpxSetIoTagIndexOnVol: Conflict IO tag Found 7 for path "));
    EXPECT_TRUE(LogHas("MpxSetIoTagIndexOnVol: Found conflicting IO Tag Values"));

    // A name in no entry, and one that fills its field without a NUL.
    second->ioTagIndex = 0;
    EXPECT_EQ(SetTag(0, "sqlservr"), OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(SetTag(0, std::string(39, 'o').c_str()), OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(first->ioTagIndex + second->ioTagIndex, 0);

    // Without a table.
    TestArrayData(second->stsys, nullptr, 0);
    TestArrayData(second->stsys, nullptr, 1);
    EXPECT_EQ(SetTag(0, "oracle"), 0u);
    EXPECT_EQ(first->ioTagIndex, 7);
    EXPECT_TRUE(LogHas("MpxSetIoTagIndexOnVol: IO tagging proc name oracle Not Supported on Device "));
}

TEST_F(IoTagTest, TaggingAVolumeOfNoVolumeIdentityFindsNothing)
{
    TwoFrameVolume();
    auto request = Zeroed<MpxSetIoTagIndex>();
    request->identity = VolIdentity(9);
    std::memset(request->deviceName, 'D', sizeof request->deviceName); // no NUL
    request->tagIndex = 5;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL, request.get(), sizeof *request),
              OXS_STATUS_NOT_FOUND);
    EXPECT_TRUE(LogHas("MpxSetIoTagIndexOnVol: Device Not Found DDDD"));
    // The identity of an existing path is not accepted in place of a volume's and is answered as
    // not found.
    DsmMakePathIdentity("mpio", 1, 0, 0, &request->identity, 0);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL, request.get(), sizeof *request),
              OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(first->ioTagIndex, 0);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL, request.get(), sizeof *request - 1),
              OXS_STATUS_BAD_SIZE);
}

TEST_F(IoTagTest, ClearingTagsNeedsAValueAndTouchesOnlySetUpArraysWithTheFeature)
{
    TwoFrameVolume();
    first->ioTagIndex = second->ioTagIndex = 5;
    // The request's value must be nonzero; with 0 nothing is cleared and both tags stay, 5 + 5 =
    // 10.
    MpxClearIoTags clear{0};
    EXPECT_EQ(MpxIocmd(MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS, &clear, sizeof clear), OXS_STATUS_BAD_VALUE);
    EXPECT_EQ(first->ioTagIndex + second->ioTagIndex, 10);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS, &clear, 3), OXS_STATUS_BAD_SIZE);
    EXPECT_TRUE(LogHas("MpxClearHostArrayIoTags:  pData is NULL or size does not match\n"));

    clear.value = 1;
    // Clearing requires this bit, which marks an array where finger printing was set up. It is set
    // on FRAME1 alone, so the other path keeps its tag.
    first->stsys->reportingFlags = 0x2;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS, &clear, sizeof clear), 0u);
    EXPECT_EQ(first->ioTagIndex, 0);
    EXPECT_EQ(second->ioTagIndex, 5) << "finger printing was never set up there";
    EXPECT_TRUE(LogHas(
        "MpxClearHostArrayIoTags: Clearing IO Tagsfor Array Name  TESTFRAME and Serial Number FRAME1\n"));
    // With the bit set on FRAME2 too, its switch becomes the one condition that fails. The command
    // answers 0 even so.
    second->stsys->reportingFlags = 0x2;
    switchedOff["FRAME2"] = true;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS, &clear, sizeof clear), 0u);
    EXPECT_EQ(second->ioTagIndex, 5) << "the array's switch is off";
}

// ---- 329, 331, 333 ------------------------------------------------------------------------------------

TEST_F(IoTagTest, StateAndSupportFollowTheModuleAndTheArrays)
{
    Add(1, 0, Inq("FRAME1", 1), 1);
    Add(2, 1, Inq("FRAME2", 2), 2);
    Add(3, 2, Inq("FRAME3", 3), 3);
    switchedOff["FRAME3"] = true;
    // Starts at 7, neither of the two valid answers, so a field left unwritten would be noticed.
    MpxIoTaggingState state{7};
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_IO_TAGGING_STATE, &state, sizeof state), 0u);
    EXPECT_EQ(state.enabled, 1u);
    EXPECT_TRUE(LogHas("Io Tagging Feature is enabled in kernel\n"));
    MpxAppFpSupport support{};
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_APP_FP_SUPPORT, &support, sizeof support), 0u);
    EXPECT_EQ(support.mghait_bQvEnabled, 1u);
    EXPECT_EQ(support.mghait_bArrayEnabled, 1u);
    EXPECT_EQ(support.mghait_numOfArrays, 2u);
    EXPECT_TRUE(LogHas("MpxGetHostArrayIoTagStatus: pData->mghait_bQvEnabled 1 pData->mghait_bArrayEnabled 1 "
                       "pData->mghait_numOfArrays 2\n"));

    // Arrays are switched off along with the module, which brings all three support fields to 0;
    // being unsigned, they can add up to 0 in no other way.
    lam->appFpEnabled = 0;
    switchedOff["FRAME1"] = switchedOff["FRAME2"] = true;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_IO_TAGGING_STATE, &state, sizeof state), 0u);
    EXPECT_EQ(state.enabled, 0u);
    EXPECT_TRUE(LogHas("Io Tagging Feature is disabled in kernel\n"));
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_APP_FP_SUPPORT, &support, sizeof support), 0u);
    EXPECT_EQ(support.mghait_bQvEnabled + support.mghait_bArrayEnabled + support.mghait_numOfArrays, 0u);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_IO_TAGGING_STATE, &state, 5), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_APP_FP_SUPPORT, nullptr, sizeof support), OXS_STATUS_BAD_SIZE);
}

TEST_F(IoTagTest, SerialsOfTheArraysWithTheFeatureFillTheCallersRoom)
{
    Add(1, 0, Inq("FRAME1", 1), 1);
    Add(2, 1, Inq("FRAME2", 2), 2);
    // Room for three serials, filled with a marker that tells an untouched slot from a zeroed one.
    std::vector<char> serials(3 * MP_IOTAG_SERIAL_BYTES, 'z');
    MpxIoTagArraysRequest request{1, 0, (uint64_t)(uintptr_t)serials.data()};
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_IO_TAG_SUPPORTED_ARRAYS_SN, &request, sizeof request), 0u);
    EXPECT_EQ(std::string(serials.data()), "FRAME1");
    EXPECT_EQ(serials[MP_IOTAG_SERIAL_BYTES], 'z') << "room for one serial only";

    // Two arrays fill two of the three slots; the spare one comes back zeroed, not with its old
    // contents.
    request.count = 3;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_IO_TAG_SUPPORTED_ARRAYS_SN, &request, sizeof request), 0u);
    EXPECT_EQ(std::string(serials.data() + MP_IOTAG_SERIAL_BYTES), "FRAME2");
    EXPECT_EQ(std::vector<char>(serials.begin() + 2 * MP_IOTAG_SERIAL_BYTES, serials.end()),
              std::vector<char>(MP_IOTAG_SERIAL_BYTES, 0));

    // The refused counts are none at all, the first whose size passes 1 MiB, and one whose size in
    // bytes overflows 32 bits.
    for (uint32_t count : {0u, 1024u * 1024u / MP_IOTAG_SERIAL_BYTES + 1, 0xFFFFFFFFu}) {
        request.count = count;
        EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_IO_TAG_SUPPORTED_ARRAYS_SN, &request, sizeof request),
                  OXS_STATUS_INVALID_ARGUMENT)
            << count;
    }
    switchedOff["FRAME1"] = switchedOff["FRAME2"] = true;
    request.count = 1;
    // Filling the buffer again makes it visible that the failing call copies nothing out.
    std::memset(serials.data(), 'z', serials.size());
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_IO_TAG_SUPPORTED_ARRAYS_SN, &request, sizeof request),
              OXS_STATUS_BAD_VALUE);
    EXPECT_EQ(serials[0], 'z');
    EXPECT_TRUE(LogHas("MpxGetIoTagSupportedArraysSN: IO Tagging Not Enabled on any Array.\n"));
}

TEST_F(IoTagTest, SerialsWithoutABufferAfterSixTriesFailAsACopyIn)
{
    Add(1, 0, Inq("FRAME1", 1), 1);
    char serial[MP_IOTAG_SERIAL_BYTES] = {};
    MpxIoTagArraysRequest request{1, 0, (uint64_t)(uintptr_t)serial};
    // Makes as many allocations under this tag fail as the command buffer code attempts, so no
    // retry succeeds. The request itself is valid, which leaves the allocation as the cause of the
    // failure.
    QvkPoolFailTag(QvkTag("OxaA"), ZARVO_COMMAND_ALLOC_ATTEMPTS);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_IO_TAG_SUPPORTED_ARRAYS_SN, &request, sizeof request),
              OXS_STATUS_COPY_IN_FAILED);
    // Ends the forced failures so that later tests can allocate under this tag.
    QvkPoolFailTag(QvkTag("OxaA"), 0);
    EXPECT_EQ(serial[0], 0);
}

} // namespace
} // namespace mpx_iotag_test
