// Persistent reservations on a two-path volume whose paths are scripted
// devices: the replay of the saved registration and the array's refusals,
// the platform's registration against the array's key list, the SCSI-2
// translation against a small persistent-reservation array, and the
// reservation steps of the dispatch.
#include "objects_fixture.h"
#include "scripted_path.h"

#include "dsm_pirp.h"
#include "mpx_dispatch.h"
#include "mpx_interpret.h"
#include "mpx_probe.h"
#include "mpx_request.h"
#include "mpx_reserve.h"
#include "mpx_start.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_reserve_test
{
namespace
{

using namespace objfix;

// SCSI parameter data is big-endian, so the first byte ends up highest: 00 00 00 00 00 00 AB CD
// reads as 0xABCD. The caller must supply eight readable bytes.
uint64_t Be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// The inverse of Be64. It fills from the last byte backwards: for 0xABCD, p[7] gets CD, p[6] gets
// AB and the rest become zero. Exactly eight bytes are written.
void PutBe64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--, v >>= 8)
        p[i] = (uint8_t)v;
}

// One logical unit's persistent-reservation state as the scripted paths
// answer it, every command seen as coming from this host.
struct PrArray {
    // One entry per key, not per path: a second REGISTER of a listed key adds nothing. Tests may
    // put duplicates in directly.
    std::vector<uint64_t> keys; // registered keys (this host's and others')
    // The key that holds the reservation, where 0 means the unit is free.
    uint64_t holder = 0;
    scripted::Answer failNext; // answer of the next PR OUT of `failAction`
    // A masked service action lies between 0 and 31, so -1 matches none and no refusal is armed.
    int failAction = -1;
    bool dropsReservations = false; // RESERVE answers GOOD and reserves nothing

    // The two reads build their reply from the current state, while PERSISTENT RESERVE OUT changes
    // it. Any other opcode, such as TEST UNIT READY, gets GOOD without data. The eight bytes of
    // `d` are the header common to both reads.
    scripted::Answer Answer(const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> d(8, 0);
        if (cdb[0] == 0x5E && cdb[1] == 0) {
            for (uint64_t k : keys) {
                uint8_t b[8];
                PutBe64(b, k);
                d.insert(d.end(), b, b + 8);
            }
            // The length field leaves out the header: two keys make 24 bytes and a length of 16.
            // The allocation length in the CDB is not consulted, so a reader that asked for too
            // little still learns the full length and can ask again.
            uint32_t n = (uint32_t)(d.size() - 8);
            d[4] = (uint8_t)(n >> 24);
            d[5] = (uint8_t)(n >> 16);
            d[6] = (uint8_t)(n >> 8);
            d[7] = (uint8_t)n;
            return scripted::Good(d);
        }
        if (cdb[0] == 0x5E && cdb[1] == 1) {
            // Without a holder only the header goes back, with length 0. With one, a 16-byte
            // descriptor follows that starts with the holder's key, making 24 bytes in all.
            if (holder != 0) {
                d[7] = 16;
                d.resize(24, 0);
                PutBe64(d.data() + 8, holder);
            }
            return scripted::Good(d);
        }
        if (cdb[0] != 0x5F)
            return scripted::Good();
        int action = cdb[1] & 0x1F;
        // A refusal is used up by the first matching command and returns before any state changes.
        // The caller's retry or clean-up with the same action therefore succeeds, unless a test
        // arms the refusal again.
        if (action == failAction) {
            failAction = -1;
            return failNext;
        }
        // The parameter list holds the reservation key in bytes 0 to 7 and the service action key
        // in bytes 8 to 15. A shorter list counts as two zero keys.
        uint64_t key = data.size() >= 16 ? Be64(data.data()) : 0;
        uint64_t saKey = data.size() >= 16 ? Be64(data.data() + 8) : 0;
        auto drop = [this](uint64_t k) { std::erase(keys, k); };
        switch (action) {
        // REGISTER (0) and REGISTER AND IGNORE EXISTING KEY (6) act alike here because the model
        // does not compare the existing key. A zero service action key unregisters `ours`; any
        // other key is added if it is not yet listed.
        case 0:
        case 6:
            if (saKey == 0)
                drop(ours);
            else if (std::find(keys.begin(), keys.end(), saKey) == keys.end())
                keys.push_back(saKey);
            // An unregistration leaves `ours` as it was, so it names the last key registered even
            // after that key has left the list.
            ours = saKey != 0 ? saKey : ours;
            break;
        // RESERVE takes the unit for the sender's key without looking at the present holder. With
        // dropsReservations the command still ends in GOOD, and only a later read shows that
        // nothing was reserved.
        case 1:
            if (!dropsReservations)
                holder = key;
            break;
        // CLEAR removes the reservation and every registration, those of other hosts included.
        case 3:
            keys.clear();
            holder = 0;
            break;
        // PREEMPT removes the victim's key, and the reservation passes to the sender only if the
        // victim held it. Preempting 0x43 while 0x42 holds leaves 0x42 the holder.
        case 4:
            drop(saKey);
            if (holder == saKey)
                holder = key;
            break;
        default:
            break;
        }
        return scripted::Good();
    }
    // The key this host registered last. An unregistration carries only a zero key, so the model
    // needs this to know which entry to drop.
    uint64_t ours = 0;
};
// Global because the answer function installed by Answering captures nothing. SetUp replaces it,
// so keys, holder and an unused refusal do not reach the next test.
PrArray array;

// The PERSISTENT RESERVE commands the paths saw: "5/0" for READ KEYS, "6/4"
// for PREEMPT ...
std::vector<std::string> Commands()
{
    // The lock is taken here and std::mutex is not recursive, so a test must not already hold it
    // when it calls Commands.
    std::lock_guard<std::mutex> g(scripted::script.lock);
    std::vector<std::string> out;
    for (const scripted::Seen &s : scripted::script.seen)
        if (s.cdb[0] == 0x5E || s.cdb[0] == 0x5F)
            out.push_back(std::to_string(s.cdb[0] == 0x5E ? 5 : 6) + "/" + std::to_string(s.cdb[1] & 0x1F));
    return out;
}

// Fits the module's probePath hook, so the scripted answer to TEST UNIT READY decides how a probe
// ends.
int32_t TestProbe(MpxDevice *path, ZarvoSCSIStatus_t *status)
{
    return MpxTUR(path, status);
}

// Two live paths of one volume, each with a scripted device below it. Commands the driver sends
// down a path are recorded in scripted::script and answered from `array`, so a test sets the
// array's state, calls the driver, then checks the commands seen and the state left on the volume,
// the paths and the array.
class ReserveTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        for (int i = 0; i < 2; i++) {
            paths[i] = AddAlivePath((uint32_t)i);
            ASSERT_NE(paths[i], nullptr);
            records[i] = std::make_unique<scripted::PathRecord>(10 + i);
            paths[i]->lower = records[i]->record;
            // Holds the path's own `registered` flag, separate from the volume's. It starts
            // zeroed, so a path is unregistered until a test or the driver sets the flag.
            paths[i]->probeRecord = ZarvoPlatformMalloc(sizeof(MpxProbeRecord), ZARVO_MALLOC_ZERO, 0);
        }
        volume = paths[0]->vol;
        MpxVolControlOpen(volume);
        array = PrArray{};
        Answering();
        // Saved for the dispatch tests, which point the pseudo device at a scripted record.
        savedPseudoLower = volume->pseudo->lower;
        mpxEngine.reservationKey = kOurs;
        // A repeated RESERVE inside this interval does not register the key again, which the test
        // of a RESERVE on a free unit relies on.
        mpxEngine.regInterval = 300;
        savedHooks = mpxDispatchHooks;
    }
    // Every `lower` pointer is taken off a scripted record before the records are destroyed, the
    // pseudo device's included. The base class goes last because the paths and the volume are
    // still used here.
    void TearDown() override
    {
        mpxDispatchHooks = savedHooks;
        volume->pseudo->lower = savedPseudoLower;
        for (int i = 0; i < 2; i++) {
            paths[i]->lower = nullptr;
            ZarvoPlatformFree(paths[i]->probeRecord);
            paths[i]->probeRecord = nullptr;
            records[i].reset();
        }
        MpxVolControlClose(volume);
        ObjectsTest::TearDown();
    }
    // Every command is answered by the array model.
    void Answering()
    {
        std::lock_guard<std::mutex> g(scripted::script.lock);
        scripted::script.seen.clear();
        scripted::script.answer = [](const std::vector<uint8_t> &cdb, int index) {
            // The script's lock is held: read the data of the request being answered.
            return array.Answer(cdb, scripted::script.seen[(size_t)index].dataOut);
        };
    }
    // The host's registration of `saKey`, as the dispatch saved it.
    void SaveRegistration(uint64_t saKey, uint8_t action = 0)
    {
        const uint8_t cdb[10] = {0x5F, action, 0, 0, 0, 0, 0, 0, 24, 0};
        std::memcpy(volume->savedProCdb, cdb, sizeof cdb);
        std::memset(volume->savedProParams, 0, sizeof volume->savedProParams);
        PutBe64(volume->savedProParams + 8, saKey);
        volume->registered = 1;
    }
    MpxProbeRecord *Probe(MpxDevice *p) { return static_cast<MpxProbeRecord *>(p->probeRecord); }
    // A request whose commands go to path 0.
    MpPirp Request()
    {
        MpPirp r{};
        r.volume = volume;
        r.currentPath = paths[0];
        return r;
    }
    // The engine's own key in these tests. The foreign key 0x5156000000000777 shares its top 16
    // bits, so those bits alone do not tell this host's key from another's.
    static constexpr uint64_t kOurs = 0x5156000000001234ull;
    MpxDevice *paths[2] = {};
    std::unique_ptr<scripted::PathRecord> records[2];
    MpxVol *volume = nullptr;
    MpxDispatchHooks savedHooks{};
    DsmZarvoDev *savedPseudoLower = nullptr;
};

// ---- replay of the saved registration ----------------------------------------------------------

struct ReplayCase {
    const char *name;
    uint8_t asc, ascq;
    size_t sends;         // REGISTERs the path saw
    // Compared only when two sends are expected; rows with one send leave it 0.
    uint8_t resentAction; // service action of the second send
    uint32_t registered;  // the volume's registration afterwards
    uint8_t savedAction;  // the saved CDB's service action afterwards
    const char *logged;
};

// Each row refuses the replay with sense key 5 and its own additional sense. 24/00 makes the
// driver resend with action 6 and keep that action in the saved CDB. 80/20 makes it resend the
// same CDB. 80/21 drops the registration, and 80/22 ends the replay but keeps it.
const ReplayCase kReplayCases[] = {
    {"OtherAscIgnoresTheExistingKeyOnce", 0x24, 0, 2, 6, 1, 6, "PRO re-Register failed, 0x5/0x24/0x0"},
    {"PreemptedForgetsTheRegistration", 0x80, 0x21, 1, 0, 0, 0, "PRO re-Register failed - preempted."},
    {"Asc80Ascq20ResendsUnchanged", 0x80, 0x20, 2, 0, 1, 0, "PRO re-Register failed, 0x5/0x80/0x20"},
    {"ZeroKeyStops", 0x80, 0x22, 1, 0, 1, 0, "PRO re-Register failed - zero key."},
};

class ReplayTest : public ReserveTest, public ::testing::WithParamInterface<ReplayCase>
{
};

TEST_P(ReplayTest, ArrayRefusal)
{
    const ReplayCase &c = GetParam();
    SaveRegistration(0xABCD);
    // Path 1 takes no part in the replay. Its flag is set so the preempted row can show that
    // forgetting the registration reaches the other paths too.
    Probe(paths[1])->registered = 1;
    // Only the first REGISTER is refused. A resend, whether it carries action 0 or 6, meets an
    // array that accepts it.
    array.failAction = 0;
    array.failNext = scripted::Check(5, c.asc, c.ascq);
    if (c.asc == 0x80 && c.ascq == 0x20) {
        // Refused twice: the second answer ends the replay.
        scripted::script.Reset(scripted::FirstThen(2, scripted::Check(5, c.asc, c.ascq)));
    }
    ZarvoSCSIStatus_t status{};
    MpxDefaultRegister(paths[0], &status, 1);
    // Must be fatal, because the checks below index the second command seen.
    ASSERT_EQ(scripted::script.Count(), c.sends);
    if (c.sends == 2) {
        std::lock_guard<std::mutex> g(scripted::script.lock);
        EXPECT_EQ(scripted::script.seen[1].cdb[1], c.resentAction);
        EXPECT_EQ(Be64(scripted::script.seen[1].dataOut.data() + 8), 0xABCDu);
    }
    EXPECT_EQ(volume->registered, c.registered);
    EXPECT_EQ(volume->savedProCdb[1], c.savedAction);
    EXPECT_TRUE(LogHas(c.logged)) << QvkDebugLogText();
    if (c.registered == 0) {
        EXPECT_EQ(Probe(paths[1])->registered, 0u); // no path stays registered
    } else if (c.sends == 2 && c.resentAction == 6) {
        EXPECT_EQ(Probe(paths[0])->registered, 1u); // the resend was taken
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, ReplayTest, ::testing::ValuesIn(kReplayCases),
                         [](const ::testing::TestParamInfo<ReplayCase> &i) {
                             return std::string(i.param.name);
                         });

// The log prints the CDB in hex, so the parameter length of 24 appears as 18.
TEST_F(ReserveTest, AJoiningPathGetsTheSavedRegistration)
{
    SaveRegistration(0x77);
    MpxDefaultRegister(paths[1], nullptr, 1);
    ASSERT_EQ(Commands(), std::vector<std::string>{"6/0"});
    EXPECT_EQ(Probe(paths[1])->registered, 1u);
    EXPECT_TRUE(LogHas("MpxDefaultRegister: send CDB 5f 0 0 0 0 0 0 0 18 0 on path ")) << QvkDebugLogText();
    EXPECT_TRUE(LogHas("sarkey:0x0000000000000077"));
    // Nothing is replayed without a join, or with a probing module.
    scripted::script.Reset(nullptr);
    MpxDefaultRegister(paths[1], nullptr, 0);
    // With probeOnRegister set, MpxDefaultRegister sends nothing even for a join.
    lam->probeOnRegister = 1;
    MpxDefaultRegister(paths[1], nullptr, 1);
    EXPECT_EQ(scripted::script.Count(), 0u);
}

// ---- the platform's registration ----------------------------------------------------------------

TEST_F(ReserveTest, AKeyListWithoutTheSavedKeyDeRegistersTheVolume)
{
    lam->probeOnRegister = 1;
    lam->probePath = TestProbe;
    SaveRegistration(0x99);
    Probe(paths[0])->registered = 1;
    // Path 1 is the one being registered. A live path that is already registered would not get as
    // far as reading the keys.
    paths[1]->dead = 1;
    array.keys = {0x11, 0x22};
    MpxDsmWinRegister(paths[1], nullptr, 1);
    EXPECT_EQ(volume->registered, 0u);
    EXPECT_EQ(Probe(paths[0])->registered, 0u);
    EXPECT_EQ(Probe(paths[1])->registered, 0u);
    EXPECT_TRUE(LogHas("MpxDsmWinRegister: Vol " + std::string(volume->idName) + " is de-registered"))
        << QvkDebugLogText();
    EXPECT_EQ(Commands(), (std::vector<std::string>{"5/0"})) << "TUR is not a PR command";
}

// The counterpart of the missing key: 0x99 is listed, so the registration still stands at the
// array and path 1 only has to join it. One READ KEYS and one REGISTER are enough.
TEST_F(ReserveTest, AListedKeyIsReplayedOnAPathNotRegistered)
{
    lam->probeOnRegister = 1;
    lam->probePath = TestProbe;
    SaveRegistration(0x99);
    array.keys = {0x11, 0x99};
    MpxDsmWinRegister(paths[1], nullptr, 1);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"5/0", "6/0"}));
    EXPECT_EQ(Probe(paths[1])->registered, 1u);
    EXPECT_EQ(volume->registered, 1u);
    EXPECT_TRUE(LogHas("joins to PR group")) << QvkDebugLogText();
    // A registered, live path is left alone.
    Answering();
    MpxDsmWinRegister(paths[1], nullptr, 1);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(ReserveTest, AProbeMetWithReservationConflictMarksThePathReservedByOther)
{
    lam->probeOnRegister = 1;
    lam->probePath = TestProbe;
    Probe(paths[0])->registered = 1;
    // Only TEST UNIT READY (opcode 0) meets the RESERVATION CONFLICT status 0x18. Everything else
    // succeeds, so the outcome comes from the probe alone.
    scripted::script.Reset([](const std::vector<uint8_t> &cdb, int) {
        return cdb[0] == 0x00 ? scripted::Status(0x18) : scripted::Good();
    });
    MpxDsmWinRegister(paths[0], nullptr, 1);
    EXPECT_EQ(paths[0]->reservedByOther, 1u);
    EXPECT_EQ(Probe(paths[0])->registered, 0u);
    EXPECT_TRUE(LogHas("MpxDsmWinRegister: Lam testlam Path ")) << QvkDebugLogText();
    scripted::script.Reset(nullptr);
    // The mark is not permanent: the next probe that meets no conflict clears it.
    MpxDsmWinRegister(paths[0], nullptr, 1);
    EXPECT_EQ(paths[0]->reservedByOther, 0u);
}

// ---- the PERSISTENT RESERVE IN commands ---------------------------------------------------------

TEST_F(ReserveTest, ReadKeysRereadsForAllKeysAndDropsDuplicates)
{
    for (uint64_t k = 1; k <= 40; k++)
        array.keys.push_back(k);
    array.keys.push_back(7);
    MpPirp r = Request();
    uint64_t *keys = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(MpxPriInKeys(&r, &keys, &count, nullptr), 0);
    EXPECT_EQ(count, 40u);
    {
        std::lock_guard<std::mutex> g(scripted::script.lock);
        ASSERT_EQ(scripted::script.seen.size(), 2u);
        EXPECT_EQ(scripted::script.seen[0].cdb[8], 248);
        EXPECT_EQ(scripted::script.seen[1].cdb[7] << 8 | scripted::script.seen[1].cdb[8], 41 * 8 + 8);
    }
    EXPECT_EQ(keys[39], 40u);
    // The key buffer belongs to the caller once MpxPriInKeys succeeds.
    ZarvoPlatformFree(keys);
}

// ---- SCSI-2 translation --------------------------------------------------------------------------

TEST_F(ReserveTest, ReserveOnAFreeUnitRegistersReservesAndPreemptsTheOthers)
{
    array.keys = {0x5156000000000777ull};
    MpPirp r = Request();
    ZarvoSCSIStatus_t status{};
    ASSERT_EQ(MpxScsi2Translation(&r, 1, &status), 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"5/1", "6/6", "6/1", "5/1", "5/0", "6/4", "6/6"}));
    EXPECT_EQ(array.holder, kOurs);
    EXPECT_EQ(array.keys, std::vector<uint64_t>{kOurs});
    EXPECT_EQ(volume->scsi2Active, 1u);
    EXPECT_TRUE(LogHas("PREMPTING otherKey 5156000000000777 ourkey 5156000000001234")) << QvkDebugLogText();
    // Again within the interval with no competitor: only the two reads.
    Answering();
    ASSERT_EQ(MpxScsi2Translation(&r, 1, &status), 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"5/1", "5/0"}));
}

// Being registered decides the outcome. With only 0x42 listed, the driver reads the reservation
// and the keys, then reports the conflict without sending any PERSISTENT RESERVE OUT, so 0x42
// still holds the unit for the second half.
TEST_F(ReserveTest, ReserveHeldByAnotherHostConflictsUnlessThisHostIsRegistered)
{
    array.keys = {0x42};
    array.holder = 0x42;
    MpPirp r = Request();
    ZarvoSCSIStatus_t status{};
    EXPECT_EQ(MpxScsi2Translation(&r, 1, &status), 1);
    EXPECT_EQ(status.scsiStatus, 0x18);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"5/1", "5/0"}));
    EXPECT_TRUE(LogHas("SCSI-2 reservation failed with  SCSI status 0x18"));
    // Registered: the holder is preempted, the rest cleaned up, the key registered again.
    array.keys = {0x42, kOurs, 0x43};
    Answering();
    ASSERT_EQ(MpxScsi2Translation(&r, 1, &status), 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"5/1", "5/0", "6/4", "5/0", "6/4", "6/6"}));
    EXPECT_EQ(array.holder, kOurs);
    EXPECT_EQ(array.keys, std::vector<uint64_t>{kOurs});
}

// The refusal is used up by the first REGISTER, so the clean-up with the same action goes through.
// The caller still sees CHECK CONDITION (2) from the failed command, not the clean-up's GOOD.
TEST_F(ReserveTest, AFailedRegistrationUnregistersAndFails)
{
    array.failAction = 6;
    array.failNext = scripted::Check(5, 0x26);
    MpPirp r = Request();
    ZarvoSCSIStatus_t status{};
    EXPECT_EQ(MpxScsi2Translation(&r, 1, &status), 1);
    EXPECT_EQ(status.scsiStatus, 2);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"5/1", "6/6", "6/6"}));
    // Taken only after Commands has returned, since Commands locks the same mutex.
    std::lock_guard<std::mutex> g(scripted::script.lock);
    EXPECT_EQ(Be64(scripted::script.seen[2].dataOut.data() + 8), 0u); // the clean-up unregisters
}

// RESERVE ends in GOOD each time, but the read that follows shows no holder, so the driver tries
// again. It gives up after eight RESERVE commands, unregisters its key and reports failure.
TEST_F(ReserveTest, AnArrayThatNeverShowsTheReservationFailsTheReserve)
{
    array.dropsReservations = true;
    MpPirp r = Request();
    ZarvoSCSIStatus_t status{};
    EXPECT_EQ(MpxScsi2Translation(&r, 1, &status), 1);
    std::vector<std::string> seen = Commands();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "6/1"), 8) << "a bounded number of rounds";
    EXPECT_EQ(seen.back(), "6/6"); // the clean-up unregisters
    EXPECT_TRUE(array.keys.empty());
}

// Releasing a unit that another host holds succeeds without touching it, as SCSI-2 RELEASE does
// for an initiator without the reservation. When our key holds it, the release is a CLEAR, which
// takes 0x42's registration away as well.
TEST_F(ReserveTest, ReleaseClearsOnlyWhatThisHostHolds)
{
    array.keys = {kOurs, 0x42};
    array.holder = 0x42;
    MpPirp r = Request();
    ZarvoSCSIStatus_t status{};
    EXPECT_EQ(MpxScsi2Translation(&r, 0, &status), 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"5/1"}));
    EXPECT_EQ(array.holder, 0x42u); // the other host's reservation stays
    array.holder = kOurs;
    Answering();
    EXPECT_EQ(MpxScsi2Translation(&r, 0, &status), 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{"5/1", "6/3"}));
    EXPECT_EQ(array.holder, 0u);
    // A CLEAR the array refuses fails the release.
    array.holder = kOurs;
    array.failAction = 3;
    array.failNext = scripted::Status(0x18);
    EXPECT_EQ(MpxScsi2Translation(&r, 0, &status), 1);
    EXPECT_TRUE(LogHas("SCSI-2 release failed with  SCSI status 0x18"));
}

// ---- dispatch -----------------------------------------------------------------------------------

class ReserveDispatchTest : public ReserveTest
{
protected:
    void SetUp() override
    {
        // The base SetUp must run first: it saves the dispatch hooks and the pseudo device's
        // `lower` before the lines below can change them, and its TearDown puts both back.
        ReserveTest::SetUp();
        MpxReservationInstall();
        // The translation's commands go to the pseudo record's device: here
        // straight to path 0's scripted device.
        volume->pseudo->lower = records[0]->record;
    }
    // Ten CDB bytes are always copied, so a caller passes a ten-byte array even for a six-byte
    // command such as RESERVE (0x16). A request without data carries no direction flag.
    DsmPirp *NewRequest(const uint8_t *cdb, uint8_t *data = nullptr, uint32_t length = 0)
    {
        ZarvoSCSICdb_t c{};
        c.nCommandBytes = 10;
        std::memcpy(c.arCommandBytes, cdb, 10);
        c.pExtendedData = (uint64_t)(uintptr_t)data;
        c.nExtendedDataBytes = (int32_t)length;
        c.flags = data != nullptr ? ZARVO_CDB_DATA_OUT : 0;
        IRP *irp = DsmBuildScsiIrp(&c, 4);
        DsmPirp *pirp = ZarvoAllocatePirp(1);
        pirp->irp = irp;
        pirp->srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
        pirp->flags = DSM_PIRP_DSM_REQUEST | DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND;
        DsmSavePirp(pirp);
        return pirp;
    }
    void Free(DsmPirp *pirp)
    {
        // The IRP is reached through the pirp, so it has to be destroyed before the pirp is freed.
        DsmDestroyScsiIrp(pirp->irp);
        ZarvoFreePirp(pirp);
    }
};

TEST_F(ReserveDispatchTest, AReserveIsTranslatedAndAFailedReleaseFails)
{
    const uint8_t reserve[10] = {0x16};
    DsmPirp *pirp = NewRequest(reserve);
    MpxDispatch(volume->pseudo, pirp);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(MpxRequestOf(pirp)->attempts, 1u);
    EXPECT_EQ(volume->control->reservationHeld, 1u);
    EXPECT_EQ(array.holder, kOurs);
    EXPECT_TRUE(LogHas("MpxIodoneUp: MpReserve succeeded on Vol"));
    Free(pirp);

    const uint8_t release[10] = {0x17};
    // Armed only after the RESERVE has completed, so the refusal meets the CLEAR that the release
    // sends. The array then keeps the holder, and the request must not report success.
    array.failAction = 3;
    array.failNext = scripted::Status(0x18);
    pirp = NewRequest(release);
    MpxDispatch(volume->pseudo, pirp);
    EXPECT_NE(pirp->irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(array.holder, kOurs);
    Free(pirp);
}

// A pass-through RESERVE (translated when the option asks for it) that meets
// another host's reservation fails upward: the caller's header carries the
// RESERVATION CONFLICT and the volume does not count the reservation held.
TEST_F(ReserveDispatchTest, APassThroughReserveMetByAnotherHostsReservationFailsWithItsStatus)
{
    // The option is global, so it is put back right after the dispatch, before any result is
    // checked.
    const uint32_t option = mpxDispatchOptions.supportSpt2Reserve;
    mpxDispatchOptions.supportSpt2Reserve = 1;
    array.keys = {0x4242};
    array.holder = 0x4242;
    // Header and sense area share one buffer because SenseInfoOffset counts from the start of the
    // header.
    struct {
        SCSI_PASS_THROUGH header;
        uint8_t sense[32];
    } block{};
    block.header.Length = sizeof block.header;
    block.header.CdbLength = 6;
    block.header.Cdb[0] = 0x16;
    block.header.SenseInfoOffset = offsetof(decltype(block), sense);
    block.header.SenseInfoLength = sizeof block.sense;
    IRP *irp = objfix::PassThroughIrp(&block, sizeof block, 4);
    DsmPirp *pirp = ZarvoAllocatePirp(1);
    pirp->irp = irp;
    pirp->flags = DSM_PIRP_DSM_REQUEST | DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND;
    MpxDispatch(volume->pseudo, pirp);
    mpxDispatchOptions.supportSpt2Reserve = option;
    // For a pass-through the IRP's status says that the request was carried out, while the
    // device's own verdict travels in the header's ScsiStatus. Success and 0x18 together are
    // therefore the expected pair.
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(block.header.ScsiStatus, 0x18);
    EXPECT_EQ(irp->IoStatus.Information, sizeof block.header);
    EXPECT_EQ(volume->control->reservationHeld, 0u);
    EXPECT_EQ(array.holder, 0x4242u);
    EXPECT_TRUE(LogHas("SCSI-2 reservation failed with  SCSI status 0x18"));
    EXPECT_TRUE(LogHas("MpxIodoneUp: MpReserve failed on Vol"));
    // The system buffer is this function's own `block` on the stack, so it is detached before the
    // IRP is freed.
    irp->AssociatedIrp.SystemBuffer = nullptr;
    IoFreeIrp(irp);
    ZarvoFreePirp(pirp);
}

// The saved key 0x4242 differs from the engine's key, so the application manages persistent
// reservations itself. The RESERVE completes with success, and Count, which covers every command
// and not just the persistent ones, shows that nothing reached a path.
TEST_F(ReserveDispatchTest, AnApplicationRegistrationOfAnotherKeyLeavesReserveUntranslated)
{
    SaveRegistration(0x4242);
    const uint8_t reserve[10] = {0x16};
    DsmPirp *pirp = NewRequest(reserve);
    MpxDispatch(volume->pseudo, pirp);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(scripted::script.Count(), 0u);
    Free(pirp);
}

TEST_F(ReserveDispatchTest, AHostRegistrationGoesToEveryPathAndIsSaved)
{
    // With probing off, the REGISTER itself goes down both paths, which accounts for the two
    // attempts. Success sets each path's flag and saves the parameters for replay on a path that
    // joins later.
    lam->probeOnRegister = 0;
    const uint8_t cdb[10] = {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0};
    uint8_t params[24] = {};
    PutBe64(params + 8, 0x6565);
    DsmPirp *pirp = NewRequest(cdb, params, sizeof params);
    MpxDispatch(volume->pseudo, pirp);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_SUCCESS);
    MpPirp *request = MpxRequestOf(pirp);
    EXPECT_EQ(request->everyPath, 1u);
    EXPECT_EQ(request->attempts, 2u); // one send per path
    EXPECT_EQ(volume->registered, 1u);
    EXPECT_EQ(Be64(volume->savedProParams + 8), 0x6565u);
    EXPECT_EQ(Probe(paths[0])->registered, 1u);
    EXPECT_EQ(Probe(paths[1])->registered, 1u);
    Free(pirp);
}

} // namespace
} // namespace mpx_reserve_test
