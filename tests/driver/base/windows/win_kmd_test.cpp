// KMD records in the registry: dev_conf records and their key, the change
// counter, the current set, loading and removing a property's records, and
// the reservation of recorded numbers at start.
#include "win_fixture.h"

#include <atomic>
#include <memory>

#include "qv/eventlog/errorlog.h"
#include "qv/eventlog/eventlog.h"
#include "qv/machine.h"
#include "nt/qvk_user.h"
#include "qv/registry.h"

#include "kmd_lock.h"
#include "kmd_records.h"
#include "requester.h"
#include "win_kmd.h"

namespace win_kmd_test
{

using namespace winfix;

namespace
{

// Checks the KMD record and lock code from both sides: a test prepares keys and values through
// `reg`, calls the driver function, then compares the registry, the loaded records and the
// returned status. The registry outlives a single test, so both sets and the two control values
// are wiped before each one. In the tests of an abandoned take, the test holds the only unit, lets
// a second thread wait for it, ends that thread's process or caller, and only then puts the unit
// back.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

const std::string kControl = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel";

class WinKmdTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        ASSERT_EQ(qv::reg::Registry::local(reg), qv::reg::Status::ok);
        // Both sets go, whichever was current. With KmdCurrentControl removed as well, a test that
        // does not store it works on KMD_0.
        RemoveTree(kControl + "\\KMD_0");
        RemoveTree(kControl + "\\KMD_1");
        reg->delete_value(kControl, "KmdCurrentControl");
        reg->delete_value(kControl, "KmdSeqNo");
    }
    void TearDown() override
    {
        // Loaded records live in memory apart from the registry, so wiping the keys does not
        // remove them. A null selector matches whatever record comes first; deleting that one
        // brings up the next, until none is left.
        for (KmdRecord *r; (r = ZxKmdLookupRecord("kmd_gpx_levels_mask", nullptr)) != nullptr;)
            ZxKmdDeleteRecord("kmd_gpx_levels_mask", r);
        WinTest::TearDown();
    }
    void RemoveTree(const std::string &path)
    {
        // Children go first, since a key with subkeys cannot be deleted. A path that does not
        // exist is left at once, so SetUp can call this for sets that were never created.
        qv::reg::Key key;
        if (reg->open_key(path, key) != qv::reg::Status::ok)
            return;
        // The index stays 0 because each deletion moves the remaining subkeys up: with a, b and c,
        // a rising index would delete a and then skip b.
        for (qv::reg::SubkeyEntry entry; reg->enum_key(key, 0, entry) == qv::reg::Status::ok;)
            RemoveTree(path + "\\" + entry.name);
        reg->delete_key(key);
    }
    std::vector<std::string> Subkeys(const std::string &path)
    {
        std::vector<std::string> names;
        qv::reg::Key key;
        if (reg->open_key(path, key) != qv::reg::Status::ok)
            return names;
        qv::reg::SubkeyEntry entry;
        for (uint32_t i = 0; reg->enum_key(key, i, entry) == qv::reg::Status::ok; i++)
            names.push_back(entry.name);
        return names;
    }
    uint32_t Dword(const std::string &path, const std::string &name, uint32_t absent = 0xDEADu)
    {
        // A failed read leaves the default in place, so a missing value shows as 0xDEAD and not as
        // a plausible 0.
        uint32_t value = absent;
        reg->get_dword(path, name, value);
        return value;
    }
    std::vector<std::string> Multi(const std::string &path, const std::string &name)
    {
        std::vector<std::string> value;
        reg->get_multi_string(path, name, value);
        return value;
    }
    std::shared_ptr<qv::reg::Registry> reg;
};

OxsDevIdUnion Identity(uint32_t kind = 3)
{
    OxsDevIdUnion id = MakeId("oxav", kind, 0x0123456789ABCDEFull);
    // Marks the last of the 32 value bytes, so a did cut short or filled with zeros at its end
    // would show.
    id.value[31] = 0xFE;
    return id;
}

std::string DidOf(const OxsDevIdUnion &id)
{
    char did[ZARVO_WIN_DID_DIGITS + 1];
    ZarvoWinDevConfDid(&id, did);
    return did;
}

TEST_F(WinKmdTest, DevConfWriteCreatesTheRecordKeyAndRaisesTheChangeCounter)
{
    // A known start: the three writes below take it to 42, 43 and 44, while the reads leave it
    // alone.
    reg->set_dword(kControl, "KmdSeqNo", 41);
    OxsDevIdUnion id = Identity();
    ASSERT_EQ(ZarvoWinDevConfWrite(&id, ZARVO_WIN_ID_TYPE_TOP, 31), STATUS_SUCCESS);

    std::string did = DidOf(id);
    // Two digits a byte: 8 bytes ahead of the value and its 32 bytes make 40, hence 80 digits. The
    // number 0x0123456789ABCDEF lies low byte first, so its digits begin EFCDAB89; digits 78 and
    // 79 are value[31].
    ASSERT_EQ(did.size(), 80u);
    // Kind 3, the reserved word, then the value bytes in order.
    EXPECT_EQ(did.substr(0, 24), "0300000000000000EFCDAB89");
    EXPECT_EQ(did.substr(78), "FE");
    EXPECT_EQ(Subkeys(kControl + "\\KMD_0\\dev_conf"), std::vector<std::string>{"did=" + did});
    std::string record = kControl + "\\KMD_0\\dev_conf\\did=" + did;
    EXPECT_EQ(Dword(record, "KeyType"), 1u);
    // The number is kept as hex text without prefix or padding: 31 becomes 1f.
    EXPECT_EQ(Multi(record, "Fields"), std::vector<std::string>{"uid_attop=1f"});
    EXPECT_EQ(Dword(kControl, "KmdSeqNo"), 42u);
    // SetUp removed this value and Dword would give 0xDEAD for a missing one, so the write itself
    // stored the 0.
    EXPECT_EQ(Dword(kControl, "KmdCurrentControl"), 0u);

    uint32_t number = 0;
    EXPECT_EQ(ZarvoWinDevConfRead(&id, ZARVO_WIN_ID_TYPE_TOP, &number), STATUS_SUCCESS);
    EXPECT_EQ(number, 31u);
    // A number stored for the top is not handed out for the bottom; one stored for the ANY type
    // would be.
    EXPECT_EQ(ZarvoWinDevConfRead(&id, ZARVO_WIN_ID_TYPE_BOTTOM, &number), STATUS_NOT_FOUND);

    // A second field keeps the first and is appended.
    ASSERT_EQ(ZarvoWinDevConfWrite(&id, ZARVO_WIN_ID_TYPE_BOTTOM, 0x7FFF), STATUS_SUCCESS);
    EXPECT_EQ(Multi(record, "Fields"), (std::vector<std::string>{"uid_attop=1f", "uid_atbottom=7fff"}));
    // An existing field is replaced where it stands, so uid_attop stays first and no second copy
    // appears.
    ASSERT_EQ(ZarvoWinDevConfWrite(&id, ZARVO_WIN_ID_TYPE_TOP, 2), STATUS_SUCCESS);
    EXPECT_EQ(Multi(record, "Fields"), (std::vector<std::string>{"uid_attop=2", "uid_atbottom=7fff"}));
    EXPECT_EQ(Dword(kControl, "KmdSeqNo"), 44u);
}

TEST_F(WinKmdTest, DevConfRefusesIdentitiesWithoutRecordsAndTheNoneNumber)
{
    // Each identity is changed in one point only, `disk` in its kind and `old` in its version.
    // `id` is acceptable, so its refusal rests on the number 0xFFFFFFFF alone.
    OxsDevIdUnion disk = Identity(1);
    OxsDevIdUnion old = Identity();
    old.version = 2;
    OxsDevIdUnion id = Identity();
    uint32_t number = 0;
    EXPECT_EQ(ZarvoWinDevConfWrite(&disk, ZARVO_WIN_ID_TYPE_TOP, 1), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ZarvoWinDevConfRead(&old, ZARVO_WIN_ID_TYPE_TOP, &number), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ZarvoWinDevConfWrite(&id, ZARVO_WIN_ID_TYPE_TOP, 0xFFFFFFFFu), STATUS_INVALID_PARAMETER);
    // Refusal leaves nothing behind, not even an empty dev_conf key.
    EXPECT_TRUE(Subkeys(kControl + "\\KMD_0").empty());
}

TEST_F(WinKmdTest, TheCurrentSetIsTheOnlyOneTouchedAndTheCounterWrapsToOne)
{
    reg->set_dword(kControl, "KmdCurrentControl", 1);
    // The highest value plus one would be 0; the counter skips that and goes on at 1.
    reg->set_dword(kControl, "KmdSeqNo", 0xFFFFFFFFu);
    OxsDevIdUnion id = Identity();
    ASSERT_EQ(ZarvoWinDevConfWrite(&id, ZARVO_WIN_ID_TYPE_ANY, 5), STATUS_SUCCESS);
    EXPECT_EQ(Multi(kControl + "\\KMD_1\\dev_conf\\did=" + DidOf(id), "Fields"),
              std::vector<std::string>{"uid=5"});
    std::vector<std::string> sets = Subkeys(kControl);
    EXPECT_EQ(std::count(sets.begin(), sets.end(), "KMD_0"), 0);
    EXPECT_EQ(Dword(kControl, "KmdSeqNo"), 1u);
    uint32_t number = 0;
    // The record has no uid_atbottom, so the number stored for the ANY type under `uid` answers in
    // its place.
    EXPECT_EQ(ZarvoWinDevConfRead(&id, ZARVO_WIN_ID_TYPE_BOTTOM, &number), STATUS_SUCCESS);
    EXPECT_EQ(number, 5u);
}

TEST_F(WinKmdTest, LoadTakesOnlyTheNamedPropertyAndRemovalDeletesEveryRecord)
{
    std::string set = kControl + "\\KMD_0";
    for (const char *name : {"a", "b", "c"})
        reg->set_multi_string(set + "\\kmd_gpx_levels_mask\\" + name, "Fields",
                              {std::string("module=") + name, "mask"});
    // This name begins with the whole of the wanted one, so a match by prefix would load or delete
    // it too.
    reg->set_multi_string(set + "\\kmd_gpx_levels_mask_not\\x", "Fields", {"module=x"});

    OxsWinProcessDriverPropertyEx("kmd_gpx_levels_mask", ZARVO_WIN_KMD_LOAD);
    EXPECT_TRUE(LogHas("OxsWinProcessDriverConfProperty: prop_lookup kmd_gpx_levels_mask."));
    // Selects by field value: of the three loaded records only the one whose module is b matches.
    // Its second entry has no equals sign, which gives a field `mask` with an empty value and not
    // a dropped field.
    KmdField selector = {"module", "b"};
    KmdRecord *b = ZxKmdLookupRecord("kmd_gpx_levels_mask", &selector);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->count, 2u);
    EXPECT_STREQ(b->pairs[1].name, "mask");
    EXPECT_STREQ(b->pairs[1].value, "");
    EXPECT_EQ(ZxKmdLookupRecord("kmd_gpx_levels_mask_not", nullptr), nullptr);

    // Removes in both places: the keys under the property go, and the loaded records with them.
    OxsWinProcessDriverPropertyEx("kmd_gpx_levels_mask", ZARVO_WIN_KMD_REMOVE);
    EXPECT_TRUE(Subkeys(set + "\\kmd_gpx_levels_mask").empty());
    EXPECT_EQ(Subkeys(set + "\\kmd_gpx_levels_mask_not").size(), 1u);
    EXPECT_EQ(ZxKmdLookupRecord("kmd_gpx_levels_mask", nullptr), nullptr);
}

// The unique values of the error-log entries written so far with the
// removal message (the writer's name, then the property).
std::vector<uint32_t> RemovalEntries()
{
    // The log is opened anew on each call, so a caller that polls sees entries added since. A log
    // that cannot be opened or read gives an empty list, the same as no entry yet.
    std::vector<uint32_t> uniques;
    std::unique_ptr<qv::eventlog::EventLog> log;
    std::vector<qv::eventlog::Record> records;
    if (!qv::eventlog::EventLog::open(qv::machine_dir(), log).ok() ||
        !log->read(qv::eventlog::ReadOptions{}, records).ok())
        return uniques;
    for (const auto &record : records) {
        qv::eventlog::ErrorLogPacket packet;
        uint16_t strings = 0;
        if (record.event_id == ZARVO_WIN_MSG_KMD_REMOVE_FAILED &&
            qv::eventlog::decode_error_log_data(record.data, packet, strings) && record.strings.size() == 2 &&
            record.strings[1] == "kmd_gpx_levels_mask")
            uniques.push_back(packet.unique_error_value);
    }
    return uniques;
}

TEST_F(WinKmdTest, ARecordThatCannotBeRemovedIsReportedAndTheOthersStillGo)
{
    std::string property = kControl + "\\KMD_0\\kmd_gpx_levels_mask";
    reg->set_multi_string(property + "\\a", "Fields", {"module=a"});
    reg->set_multi_string(property + "\\b", "Fields", {"module=b"});
    reg->create_key_path(property + "\\b\\child"); // a key with a subkey cannot be deleted
    reg->set_multi_string(property + "\\c", "Fields", {"module=c"});
    // An error-log entry is written in the name of a driver object, so one is put in place for the
    // call. The old pointer comes back straight after, because the global is shared with other
    // tests.
    DRIVER_OBJECT *saved = zarvoWinDriverObject;
    zarvoWinDriverObject = fakeDriver;
    OxsWinProcessDriverPropertyEx("kmd_gpx_levels_mask", ZARVO_WIN_KMD_REMOVE_REGISTRY);
    zarvoWinDriverObject = saved;
    EXPECT_EQ(Subkeys(property), std::vector<std::string>{"b"});
    // The entry can reach the log after the call has returned, so it is polled for up to 5
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (RemovalEntries().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(RemovalEntries(), std::vector<uint32_t>{ZARVO_WIN_KMD_DELETE_KEY_FAILED});
}

TEST_F(WinKmdTest, ReadingTheSetGivesTheKeyFieldFirstAndSkipsEmptyRecords)
{
    std::string property = kControl + "\\KMD_0\\dev_conf";
    reg->set_dword(kControl, "KmdCurrentControl", 0);
    // KeyType 1 makes the key's own name a field: did=01 gives did with 01, ahead of the entries
    // in Fields. The key `plain` has no KeyType, so its name is not reported; `empty` has no
    // fields at all and brings no callback.
    reg->set_dword(property + "\\did=01", "KeyType", 1);
    reg->set_multi_string(property + "\\did=01", "Fields", {"uid=7fff", "flag"});
    reg->create_key_path(property + "\\empty");
    reg->set_multi_string(property + "\\plain", "Fields", {"uid_attop=3"});

    std::vector<std::vector<std::string>> seen;
    auto collect = [](const char *name, const KmdFieldList *fields, void *context) {
        auto *out = static_cast<std::vector<std::vector<std::string>> *>(context);
        std::vector<std::string> record{name};
        for (uint32_t i = 0; i < fields->count; i++)
            record.push_back(std::string(fields->fields[i].name) + "|" + fields->fields[i].value);
        out->push_back(record);
    };
    ASSERT_EQ(ZarvoWinKmdReadSet("dev_conf", collect, &seen), STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"dev_conf", "did|01", "uid|7fff", "flag|"},
                                                           {"dev_conf", "uid_attop|3"}}));
}

TEST_F(WinKmdTest, KernelTakeAndReleaseOfTheKmdLockBalanceAndAStrayReleaseIsRefused)
{
    ASSERT_NE(zxKmdLock, nullptr);
    EXPECT_EQ(ZxKULockFind(zarvoWinKuLockName), zxKmdLock);
    EXPECT_EQ(ZxKULockFind("KULockffff-other"), nullptr);
    int64_t self = (int64_t)(intptr_t)PsGetCurrentProcessId();
    // Nobody holds the lock yet: the release fails and the count stays at 1, where an added unit
    // would let two takers in at once.
    EXPECT_EQ(ZxKuLockRelease(zarvoWinKuLockName), OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(KeReadStateSemaphore(&zxKmdLock->sema), 1);
    ASSERT_EQ(ZxGetKuLock(zxKmdLock, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZxKULockHeldBy(zxKmdLock, self), 1);
    EXPECT_EQ(KeReadStateSemaphore(&zxKmdLock->sema), 0);
    ZxPutKuLock(zxKmdLock);
    ZxPutKuLock(zxKmdLock); // holds nothing: no unit given back
    EXPECT_EQ(KeReadStateSemaphore(&zxKmdLock->sema), 1);
    EXPECT_EQ(ZxKuLockTake("no such lock"), OXS_STATUS_NO_OBJECT);
    EXPECT_EQ(ZxGetKuLock(nullptr, 0), STATUS_INVALID_HANDLE);
}

TEST_F(WinKmdTest, ALockAskedForMoreThan256UnitsHas256)
{
    // A limit above 256 is cut down and not refused, and all units start free; a limit of 0 gives
    // no lock.
    ZxKULock *lock = ZxKULockCreate("KULockWide", 300);
    mark = QvkPoolMark(); // the lock lives until the locks are freed at unload
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->limit, 256);
    EXPECT_EQ(KeReadStateSemaphore(&lock->sema), 256);
    EXPECT_EQ(ZxKULockCreate("KULockNone", 0), nullptr);
}

// A tool whose take of a lock waits when its process ends: the take gives up
// holding nothing, and the process's exit is not held up by it.
TEST_F(WinKmdTest, ATakeWaitingWhenItsProcessEndsGivesUpAndHoldsNothing)
{
    ZxKULock *lock = ZxKULockCreate("KULockExit", 1);
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(ZxGetKuLock(lock, 0), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\KmdExitTest");
    DEVICE_OBJECT *device = nullptr;
    ASSERT_EQ(IoCreateDevice(fakeDriver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    // A device still marked as initializing refuses opens. The I/O manager clears the flag only
    // for devices made in DriverEntry, so it is cleared by hand.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    mark = QvkPoolMark(); // the lock and the device outlive the wait
    std::atomic<uint32_t> taken{0xFFFF};
    // Opening and closing a handle send requests of their own, so only the device control takes
    // the lock.
    lower.onRequest = [&](IRP *irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL)
            taken = ZxKuLockTake("KULockExit");
    };
    QVK_USER_PROCESS_INFO info{};
    info.ProcessId = 7101;
    info.ParentProcessId = 1;
    info.Memory.Read = [](PVOID, ULONG_PTR, PVOID, SIZE_T) -> NTSTATUS { return STATUS_ACCESS_VIOLATION; };
    info.Memory.Write = [](PVOID, ULONG_PTR, const VOID *, SIZE_T) -> NTSTATUS {
        return STATUS_ACCESS_VIOLATION;
    };
    PEPROCESS process = nullptr;
    ASSERT_EQ(QvkUserProcessAttach(&info, &process), STATUS_SUCCESS);
    QVK_USER_HANDLE handle = 0;
    ASSERT_EQ(QvkUserCreateFile(process, u"\\Device\\KmdExitTest", GENERIC_READ, 0, FILE_OPEN, 0, &handle),
              STATUS_SUCCESS);
    std::thread caller([&] {
        QVK_USER_IO io{};
        QvkUserDeviceIoControl(process, handle,
                               CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), &io);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The process may end only once the take really waits; the waiter count shows that, where a
    // fixed sleep would not.
    while (lock->waiters == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(lock->waiters, 1);

    // Exit has its own thread: if it hung on the waiting take, this one could still put the unit
    // back and free both.
    std::thread exit([&] { QvkUserProcessExit(process); });
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken == 0xFFFF && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool gaveUp = taken == OXS_STATUS_IN_PROGRESS;
    EXPECT_TRUE(gaveUp) << std::hex << taken;
    ZxPutKuLock(lock); // lets a wait that did not give up end
    exit.join();
    caller.join();
    EXPECT_EQ(ZxKULockHeldBy(lock, 7101), 0);
    // After a give-up the one free unit is the test's own, put back above. A take that succeeded
    // instead may still hold it, so the count is not checked then.
    if (gaveUp) {
        EXPECT_EQ(KeReadStateSemaphore(&lock->sema), 1);
    }
    // The callback holds `taken` and `lock` by reference and must not outlive this test.
    lower.onRequest = nullptr;
    IoDeleteDevice(device);
}

// A take waiting for a command whose caller goes (its handle cleaned up):
// the take gives up holding nothing, and the command is cut short.
TEST_F(WinKmdTest, ATakeWaitingForACommandEndsWhenItsCallerGoes)
{
    ZxKULock *lock = ZxKULockCreate("KULockGone", 1);
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(ZxGetKuLock(lock, 0), STATUS_SUCCESS);
    mark = QvkPoolMark(); // the lock outlives the wait
    int handle = 0;
    std::atomic<uint32_t> taken{0xFFFF};
    std::atomic<int> ended{-1};
    std::thread caller([&] {
        OxsRequesterFrame frame;
        OxsRequesterEnter(&frame, &handle);
        taken = ZxKuLockTake("KULockGone");
        ended = OxsRequesterEnded(&frame);
        OxsRequesterLeave(&frame);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lock->waiters == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(lock->waiters, 1);
    // Comes while the unit is still held, so the wait can end only through the caller's going and
    // not by getting the lock.
    OxsRequesterGone(&handle);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (taken == 0xFFFF && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    bool gaveUp = taken == OXS_STATUS_IN_PROGRESS;
    EXPECT_TRUE(gaveUp) << std::hex << taken;
    ZxPutKuLock(lock); // lets a wait that did not give up end
    caller.join();
    // A take that gave up has the frame marked as ended; one that got the unit after all is
    // expected to leave it at 0.
    EXPECT_EQ(ended, gaveUp ? 1 : 0);
    if (gaveUp) {
        EXPECT_EQ(KeReadStateSemaphore(&lock->sema), 1);
    }
}

} // namespace
} // namespace win_kmd_test
