// The DSM's load-balance blocks on a two-path volume whose device records
// carry MPIO path identifiers: the policy block and its size, the supported
// policies, the operations and identifier blocks, and setting a policy with
// the validation of its input.
#include "objects_fixture.h"

#include "dsm_register.h"
#include "dsm_wmi.h"
#include "dsm_zarvodev.h"

// Drives the DSM's WMI query and execute entry points in memory and compares status, reported
// size, raw block bytes and log text with fixed expectations. The fixture links one device record
// to each path and passes the records as the DSM id list, so a call reaches the volume through a
// record's enginePath. Query returns a block in a byte vector that U32 and U64 read by offset,
// while Execute sends the bytes built by SetInput. Both sides meet in volume->policy: queries
// translate it to an MPIO number, and a successful set writes the engine's number back to it.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_wmi_test
{
namespace
{

using namespace objfix;

// Laid over DSM_IDS by the cast in get(): two 32-bit words, then the pointers from offset 8. Field
// order and sizes must therefore stay as they are. There is room for four ids, of which count says
// how many are in use, and the pointer from get() is good only while this object lives.
struct Ids {
    uint32_t count = 0;
    uint32_t reserved = 0;
    void *id[4] = {};
    PDSM_IDS get() { return reinterpret_cast<PDSM_IDS>(this); }
};

// Copies the bytes out because an offset into a byte vector need not be aligned for a 32-bit read.
// Nothing is bounds-checked, so the caller must make sure that at + 4 lies within the buffer.
uint32_t U32(const std::vector<uint8_t> &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

uint64_t U64(const std::vector<uint8_t> &b, size_t at)
{
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

class DsmWmiTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        for (uint32_t i = 0; i < 2; i++) {
            paths[i] = AddAlivePath(i);
            ASSERT_NE(paths[i], nullptr);
            records[i] = OpenPathRecord(i);
            // The link is made by hand here, and TearDown clears it again before it releases the
            // record.
            records[i]->enginePath = paths[i];
            // Plain numbers, 0x7700 and 0x7701, so that the tests can recognise each path's id in
            // a block and name it in a set-policy input.
            records[i]->pathId = reinterpret_cast<void *>((uintptr_t)(0x7700 + i));
        }
        volume = paths[0]->vol;
        ids.count = 2;
        ids.id[0] = records[0];
        ids.id[1] = records[1];
        registration = DsmRegistration{};
        dsmMpioLogSettings.logMask = PLATFORM_LOG_WMI;
    }
    void TearDown() override
    {
        for (DsmZarvoDev *r : records) {
            r->enginePath = nullptr;
            DsmZarvoDevRelease(r);
        }
        ObjectsTest::TearDown();
    }
    NTSTATUS Query(ULONG guid, std::vector<uint8_t> &buffer, ULONG *size, Ids *which = nullptr)
    {
        // Asks for a single instance, number 0, so one length slot is enough. That per-instance
        // length is dropped; the tests look at the total that comes back through size.
        ULONG lengths[1] = {};
        return ZxDsmQueryData(&registration, (which ? which : &ids)->get(), nullptr, guid, 0, 1, lengths,
                              (ULONG)buffer.size(), buffer.data(), size);
    }
    // A set-policy input of `entry`-byte path entries for the two paths.
    std::vector<uint8_t> SetInput(uint32_t version, uint32_t policy, uint32_t entry, uint64_t id0,
                                  uint64_t id1)
    {
        // A 16-byte head (version, policy, path count 2, four zero bytes) and two entries. With
        // 24-byte entries the ids sit at 16 and 40 in 64 bytes; with 64-byte entries they sit at
        // 16 and 80 in 144 bytes.
        std::vector<uint8_t> in(16 + 2 * entry, 0);
        const uint32_t head[3] = {version, policy, 2};
        std::memcpy(in.data(), head, sizeof head);
        std::memcpy(in.data() + 16, &id0, 8);
        std::memcpy(in.data() + 16 + entry, &id1, 8);
        // Offset 24 is byte 8 of the first entry for either entry size. The non-zero filler makes
        // the clearing visible.
        std::memset(in.data() + 24, 0xAB, 8); // the second u64 is cleared by the check
        return in;
    }
    NTSTATUS Execute(ULONG method, std::vector<uint8_t> &in, ULONG out = 4)
    {
        // Input and output share one buffer: the 4-byte status lands on the version word at offset
        // 0. An input that has been through a call must be rebuilt before its version can count
        // again.
        return ZxDsmExecuteMethod(&registration, ids.get(), nullptr, 0, 0, method, (ULONG)in.size(), &out,
                                  in.data());
    }
    MpxDevice *paths[2] = {};
    DsmZarvoDev *records[2] = {};
    MpxVol *volume = nullptr;
    Ids ids;
    DsmRegistration registration;
};

TEST_F(DsmWmiTest, ThePolicyBlockNeedsRoomForEveryIdentifierAndMapsThePolicy)
{
    ULONG size = 0;
    // One byte less than the 16-byte head plus two 24-byte entries, 16 + 2 * 24 = 64. The refused
    // call still reports the size needed.
    std::vector<uint8_t> buffer(63);
    EXPECT_EQ(Query(1, buffer, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 64u);
    EXPECT_TRUE(LogHas("ZxDsmWmiQueryLBPolicy: Output buffer too small."));
    // Block 4 uses 64-byte entries, hence 16 + 2 * 64 = 144.
    buffer.resize(16 + 2 * 64);
    EXPECT_EQ(Query(4, buffer, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 144u);
    EXPECT_EQ(buffer[16 + 44], 1);
    EXPECT_EQ(U32(buffer, 16 + 24), 1u);

    // Engine policy first, MPIO policy second. The mapping is not one to one: 0, 5 and 9 all read
    // as 7, and 4 and 12 both read as 1.
    const std::pair<uint32_t, uint32_t> policies[] = {{0, 7}, {1, 4}, {2, 6}, {3, 2},
                                                      {4, 1}, {5, 7}, {9, 7}, {12, 1}};
    for (auto [engine, mpio] : policies) {
        volume->policy = engine;
        // Refilled for each policy, so that a field left over from the previous query can't
        // satisfy the checks.
        buffer.assign(64, 0xEE);
        ASSERT_EQ(Query(1, buffer, &size), STATUS_SUCCESS);
        EXPECT_EQ(U32(buffer, 0), 2u);
        EXPECT_EQ(U32(buffer, 4), mpio) << engine;
        EXPECT_EQ(U32(buffer, 8), 2u);
        EXPECT_EQ(U64(buffer, 16), 0x7700u);
        // The second entry starts at 16 + 24 = 40.
        EXPECT_EQ(U64(buffer, 40), 0x7701u);
        EXPECT_EQ(U32(buffer, 16 + 20), 1u);
    }
    Ids none;
    EXPECT_EQ(Query(1, buffer, &size, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(LogHas("ZxDsmWmiQueryLBPolicy: No Path DsmId is given."));
    // A pass-through device has no volume: policy 1.
    records[0]->enginePath = nullptr;
    ASSERT_EQ(Query(1, buffer, &size), STATUS_SUCCESS);
    EXPECT_EQ(U32(buffer, 4), 1u);
}

TEST_F(DsmWmiTest, SupportedPoliciesListTheVendorPolicyOnceAndTheSmallBlocksTheirSizes)
{
    ULONG size = 0;
    // One byte short of an 8-byte head and five 16-byte entries, 8 + 5 * 16 = 88.
    std::vector<uint8_t> buffer(87);
    EXPECT_EQ(Query(2, buffer, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 88u);
    buffer.resize(88);
    for (ULONG guid : {2u, 5u}) {
        ASSERT_EQ(Query(guid, buffer, &size), STATUS_SUCCESS);
        EXPECT_EQ(U32(buffer, 0), 5u);
        std::vector<uint32_t> listed;
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(U32(buffer, 8 + 16 * i), 2u);
            listed.push_back(U32(buffer, 12 + 16 * i));
        }
        // The order is that of engine policies 0 to 4 in the mapping of the test above. Engine
        // policy 5 also maps to 7, which is not listed a second time.
        EXPECT_EQ(listed, (std::vector<uint32_t>{7, 4, 6, 2, 1}));
    }
    std::vector<uint8_t> small(3, 0x5A);
    EXPECT_EQ(Query(0, small, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(LogHas("ZxDsmQueryData: GuidIdx-0, Buffer too small."));
    small.resize(4);
    EXPECT_EQ(Query(0, small, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(small[0], 0x5A); // not written
    std::vector<uint8_t> id(8);
    ASSERT_EQ(Query(3, id, &size), STATUS_SUCCESS);
    EXPECT_EQ(U64(id, 0), (uint64_t)(uintptr_t)&registration);
    // The registration block counts six guids, so 5 is the last index and 6 is one past it.
    EXPECT_EQ(Query(6, id, &size), STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(DsmWmiTest, SetPolicyValidatesItsInputAndSetsTheEnginePolicy)
{
    struct Case {
        const char *what;
        uint32_t method, version, policy;
        uint64_t id0, id1;
        NTSTATUS status;
        uint32_t engine; // the volume's policy afterwards (when it succeeded)
    };
    // Success stores the engine's number: MPIO 2 becomes 3, 1 becomes 4, 7 becomes 0 and 6 becomes
    // 2, while 3 has no counterpart and falls to 4. Equal ids are refused as duplicates unless
    // they are zero, as the last row shows.
    const Case cases[] = {
        {"round robin", 1, 2, 2, 0x7700, 0x7701, STATUS_SUCCESS, 3},
        {"older version", 2, 0, 1, 0x7700, 0x7701, STATUS_SUCCESS, 4},
        {"vendor specific", 1, 2, 7, 0x7700, 0x7701, STATUS_SUCCESS, 0},
        {"not in the map", 1, 2, 3, 0x7700, 0x7701, STATUS_SUCCESS, 4},
        {"newer version", 1, 3, 2, 0x7700, 0x7701, STATUS_NOT_SUPPORTED, 0},
        {"policy out of range", 1, 2, 8, 0x7700, 0x7701, STATUS_INVALID_PARAMETER, 0},
        {"a repeated path id", 1, 2, 2, 0x7700, 0x7700, STATUS_INVALID_PARAMETER, 0},
        {"two zero ids", 2, 2, 6, 0, 0, STATUS_SUCCESS, 2},
    };
    for (const Case &c : cases) {
        // No row expects 9 from a success, so a volume that a refused call left alone can be told
        // from one that was set.
        volume->policy = 9;
        // Method 1 takes 24-byte path entries and method 2 takes 64-byte ones.
        std::vector<uint8_t> in = SetInput(c.version, c.policy, c.method == 1 ? 24 : 64, c.id0, c.id1);
        EXPECT_EQ(Execute(c.method, in), c.status) << c.what;
        EXPECT_EQ(U32(in, 0), (uint32_t)c.status) << c.what;
        EXPECT_EQ(volume->policy, NT_SUCCESS(c.status) ? c.engine : 9u) << c.what;
        // Clearing is expected once version and policy range have passed. The repeated path id
        // gets that far, so its word is zero although the call fails.
        if (c.status != STATUS_NOT_SUPPORTED && c.policy <= 7) {
            EXPECT_EQ(U64(in, 24), 0u) << c.what;
        }
    }
    EXPECT_TRUE(LogHas("ZxDsmWmiValidateSetLBPolicyInput: Use older mgmt app (WMI-Version 0) with newer DSM "
                       "(WMI-Version 2)."));
    EXPECT_TRUE(LogHas("ZxDsmWmiValidateSetLBPolicyInput: Duplicate path id 7700 at 0 and 1."));
    // c00000bb is STATUS_NOT_SUPPORTED, which comes from the row with the newer version.
    EXPECT_TRUE(LogHas("ZxDsmWinSetLBPolicy: Failed to validate input. Status c00000bb."));
}

TEST_F(DsmWmiTest, SetPolicyRefusesWhatItCannotTakeBeforeLookingAtTheInput)
{
    std::vector<uint8_t> in = SetInput(2, 2, 24, 0x7700, 0x7701);
    // Three bytes can't hold the 4-byte status.
    EXPECT_EQ(Execute(1, in, 3), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(LogHas("ZxDsmWmiSetLBPolicy: Buffer too small for SetLBPolicy."));
    std::vector<uint8_t> shortInput(in.begin(), in.end() - 1);
    EXPECT_EQ(Execute(1, shortInput), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(LogHas("ZxDsmWmiValidateSetLBPolicyInput: Insufficient buffer in SetLB."));
    ids.count = 1;
    in = SetInput(2, 2, 24, 0x7700, 0x7701);
    EXPECT_EQ(Execute(1, in), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(LogHas("ZxDsmWmiValidateSetLBPolicyInput: Path Count 2 not equal to DSM IDs count 1."));
    ids.count = 0;
    // The input is not rebuilt for this call or those below, although its first word may now hold
    // a status. The expected refusals concern the ids, the path, the method and the guid index,
    // not the version.
    EXPECT_EQ(Execute(1, in), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(LogHas("ZxDsmWmiSetLBPolicy: No DSM Ids given."));
    ids.count = 2;
    records[0]->enginePath = nullptr;
    EXPECT_EQ(Execute(1, in), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(LogHas("is a paththru path, SetLBPolicy is not supported."));
    records[0]->enginePath = paths[0];
    EXPECT_EQ(Execute(3, in), STATUS_WMI_GUID_NOT_FOUND);
    // Method 1 is valid, but not under guid index 1.
    EXPECT_EQ(ZxDsmExecuteMethod(&registration, ids.get(), nullptr, 1, 0, 1, 0, nullptr, in.data()),
              STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(DsmWmiTest, TheVendorPolicyGivesWayToALargerModuleDefault)
{
    DsmLamEntry entry{};
    entry.lam = lam;
    // A ring of one: the entry is its own neighbour in both directions.
    entry.next = entry.previous = &entry;
    registration.lams = &entry;
    lam->defaultPolicy = 3;
    std::vector<uint8_t> in = SetInput(2, 7, 24, 0x7700, 0x7701);
    // Policy 7 maps to engine policy 0, and the module default 3 is larger, so 3 is stored.
    ASSERT_EQ(Execute(1, in), STATUS_SUCCESS);
    EXPECT_EQ(volume->policy, 3u);
    in = SetInput(2, 1, 24, 0x7700, 0x7701); // engine policy 4 is larger than the default
    ASSERT_EQ(Execute(1, in), STATUS_SUCCESS);
    EXPECT_EQ(volume->policy, 4u);
    lam->defaultPolicy = -1;
    // The entry lives on this function's stack while the registration belongs to the fixture, so
    // the pointer must go before the test returns.
    registration.lams = nullptr;
}

TEST_F(DsmWmiTest, TheRegistrationBlockNamesSixBlocksAndTheMofResource)
{
    DSM_WMILIB_CONTEXT wmi{};
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\oxavdsm");
    ZxDsmFillWmiInfo(&wmi, &registration, &path);
    EXPECT_EQ(wmi.GuidCount, 6u);
    EXPECT_TRUE(IsEqualGUID(*wmi.GuidList[3].Guid, dsmWmiGuids[3]));
    EXPECT_EQ(wmi.GuidList[5].InstanceCount, 1u);
    // Length counts bytes, and halving it gives the number of UTF-16 units.
    EXPECT_EQ(std::u16string(wmi.RegistryPath.Buffer, wmi.RegistryPath.Length / 2),
              std::u16string(path.Buffer, path.Length / 2));
    // Same text at another address: the block must hold a copy instead of borrowing the caller's
    // string.
    EXPECT_NE(wmi.RegistryPath.Buffer, path.Buffer);
    EXPECT_EQ(std::u16string(wmi.MofResourceName.Buffer, wmi.MofResourceName.Length / 2), u"MofResourceName");
    EXPECT_EQ(wmi.QueryWmiDataBlock, ZxDsmQueryData);
    EXPECT_EQ(wmi.ExecuteWmiMethod, ZxDsmExecuteMethod);
    EXPECT_EQ(wmi.SetWmiDataBlock, nullptr);
}

} // namespace
} // namespace dsm_wmi_test
