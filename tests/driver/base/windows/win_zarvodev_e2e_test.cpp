// Device records under the KMD lock and the removal veto on a booted default
// machine: a process that holds the KMD lock gets its answers (a veto of an
// identity no disk has at once, a lookup that must read the persistent
// numbers with the lock's busy status) and its exit frees the lock for a
// waiting process; veto lookups never make a record that an attach racing
// them could map; the machine shuts down clean. simsan and simhost go down
// with the suite.
#include "machine_fixture.h"

#include "oxav_mpapi/base_iocmd.h"
#include "qv/registry.h"

#include <cstring>

namespace win_zarvodev_e2e_test
{

namespace
{

constexpr const char *kHost = "RECHOST";
const std::string kControlKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel";
constexpr uint32_t kRounds = 1000;

// The Win32 error of one device control on the identity (0 on success).
uint32_t Control(HANDLE control, DWORD code, const OxsDevIdUnion &identity)
{
    uint8_t buffer[64];
    memcpy(buffer, &identity, sizeof buffer);
    DWORD returned = 0;
    return DeviceIoControl(control, code, buffer, sizeof buffer, buffer, sizeof buffer, &returned, nullptr)
               ? 0
               : GetLastError();
}

// Command 102 (a user device number for the identity): the status, and the
// number in *number.
uint32_t AssignUserDev(HANDLE control, const OxsDevIdUnion &identity, uint32_t *number = nullptr)
{
    DeviceIdFlagRecord record{};
    record.identity = identity;
    uint32_t status = machinefix::Iocmd(control, "oxav", OXS_IOCMD_ASSIGN_USER_DEV, &record, sizeof record);
    if (number)
        *number = record.value;
    return status;
}

uint32_t KmdLockCommand(HANDLE control, const std::string &lock, uint32_t command)
{
    char name[32] = {};
    strncpy(name, lock.c_str(), sizeof name - 1);
    return machinefix::Iocmd(control, "oxav", command, name, sizeof name);
}

class RecordMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot(kHost); }
    static void TearDownTestSuite() { Halt(); }

    static std::string LockName()
    {
        std::shared_ptr<qv::reg::Registry> r;
        std::string name;
        if (qv::reg::Registry::open(machine_, r) == qv::reg::Status::ok)
            r->get_string(kControlKey, "KmdLock", name);
        return name;
    }
};

TEST_F(RecordMachine, TheKmdLockHolderIsAnsweredAndItsExitFreesTheLock)
{
    const std::string lock = LockName();
    ASSERT_FALSE(lock.empty());
    const OxsDevIdUnion unknown = machinefix::OwnIdentity(0xE1);
    machinefix::CommandChild holder(
        {[&](HANDLE control) { return KmdLockCommand(control, lock, 1024); },
         [&](HANDLE control) { return Control(control, IOCTL_OXAV_VETO_REMOVE_DEVICE, unknown); },
         [&](HANDLE control) { return Control(control, IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, unknown); },
         [&](HANDLE control) { return AssignUserDev(control, unknown); }},
        true);
    uint32_t status = 0xFFFF;
    ASSERT_TRUE(holder.Answer(&status, 20000));
    ASSERT_EQ(status, 0u);
    // A veto needs no persistent number: no such record, at once.
    ASSERT_TRUE(holder.Answer(&status, 20000)) << "the veto of the lock's holder did not return";
    EXPECT_EQ(status, (uint32_t)ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(holder.Answer(&status, 20000)) << "the cancel of the lock's holder did not return";
    EXPECT_EQ(status, (uint32_t)ERROR_INVALID_PARAMETER);
    // A number must be looked up under the lock the caller holds itself.
    ASSERT_TRUE(holder.Answer(&status, 20000)) << "the lookup of the lock's holder did not return";
    EXPECT_EQ(status, OXS_STATUS_BUSY);

    // Another process's veto and handles are not held up by the lock.
    EXPECT_EQ(Control(control_, IOCTL_OXAV_VETO_REMOVE_DEVICE, unknown), (uint32_t)ERROR_INVALID_PARAMETER);
    machinefix::CommandChild closer({[](HANDLE) { return 0u; }}, false);
    ASSERT_TRUE(closer.Answer(&status, 20000));
    // Its lookup waits for the lock ...
    machinefix::CommandChild waiter({[&](HANDLE control) { return AssignUserDev(control, unknown); }}, false);
    EXPECT_FALSE(waiter.Answer(&status, 500));
    // ... and is answered once the holder exits without giving it back.
    holder.Kill();
    ASSERT_TRUE(waiter.Answer(&status, 20000)) << "the holder's exit did not free the lock";
    EXPECT_EQ(status, 0u);
    machinefix::CommandChild next({[&](HANDLE control) { return KmdLockCommand(control, lock, 1024); },
                                   [&](HANDLE control) { return KmdLockCommand(control, lock, 1025); }},
                                  false);
    ASSERT_TRUE(next.Answer(&status, 20000));
    EXPECT_EQ(status, 0u);
    ASSERT_TRUE(next.Answer(&status, 20000));
    EXPECT_EQ(status, 0u);
}

// An attach to the number a veto lookup of an unknown identity would have
// made a record with: no record is ever there to be attached to.
TEST_F(RecordMachine, AttachesRacingVetoLookupsFindNoRecord)
{
    const OxsDevIdUnion looked = machinefix::OwnIdentity(0xE2), attached = machinefix::OwnIdentity(0xE3);
    uint32_t number = 0;
    ASSERT_EQ(AssignUserDev(control_, looked, &number), 0u);
    machinefix::CommandChild vetoes({[&](HANDLE control) {
                                        uint32_t others = 0;
                                        for (uint32_t i = 0; i < kRounds; i++)
                                            others += Control(control, IOCTL_OXAV_VETO_REMOVE_DEVICE,
                                                              looked) != ERROR_INVALID_PARAMETER;
                                        return others;
                                    }},
                                    false);
    machinefix::CommandChild attaches({[&](HANDLE control) {
                                          DeviceIdFlagRecord record{};
                                          record.identity = attached;
                                          record.value = number;
                                          uint32_t mapped = 0;
                                          for (uint32_t i = 0; i < kRounds; i++)
                                              mapped += machinefix::Iocmd(control, "oxav",
                                                                          OXS_IOCMD_ATTACH_USER_DEV, &record,
                                                                          sizeof record) == 0;
                                          return mapped;
                                      }},
                                      false);
    uint32_t others = 0xFFFF, mapped = 0xFFFF;
    ASSERT_TRUE(vetoes.Answer(&others, 120000));
    ASSERT_TRUE(attaches.Answer(&mapped, 120000));
    EXPECT_EQ(others, 0u);
    EXPECT_EQ(mapped, 0u);
}

// Last of the suite.
TEST_F(RecordMachine, TheMachineShutsDownClean)
{
    ShutDownClean();
}

} // namespace
} // namespace win_zarvodev_e2e_test
