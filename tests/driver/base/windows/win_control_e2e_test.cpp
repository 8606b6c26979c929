// The control device "\\.\Zarvo2" of a booted default machine as user
// programs reach it: the block rules of 64-bit and 32-bit callers, a failing
// command that leaves the caller's data alone, forwarding to the absent
// multipath driver, the device-property query of an adapter, the codes it
// does not know, and the removal veto of a pseudo disk. simsan and simhost go
// down with each suite.
#include "machine_fixture.h"

#include "oxav_mpapi/base_iocmd.h"

#include <cstring>

namespace win_control_e2e_test
{

namespace
{

constexpr const char *kHost = "CTLHOST";

class ControlDeviceMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot(kHost); }
    static void TearDownTestSuite() { Halt(); }

    // One device control with the block as input and output: the Win32 error
    // (0 on success) and the bytes returned.
    DWORD Send(DWORD code, void *block, DWORD size, DWORD *returned)
    {
        *returned = 0;
        if (DeviceIoControl(control_, code, block, size, block, size, returned, nullptr))
            return 0;
        return GetLastError();
    }
};

TEST_F(ControlDeviceMachine, NamedModuleBlocksOfBothCallers)
{
    struct Case {
        const char *what;
        bool is32;
        DWORD size;
        const char *module;
        uint32_t command;
        DWORD error;
        DWORD returned;
        uint32_t status;
    };
    const Case cases[] = {
        {"64-bit caller, 48 bytes", false, 48, "oxav", 191, ERROR_INVALID_PARAMETER, 0, 0},
        {"32-bit caller, 48 bytes", true, 48, "oxav", 191, 0, 48, OXS_STATUS_NOT_ALLOWED},
        {"64-bit caller, 56 bytes", false, 56, "oxav", 191, 0, 56, OXS_STATUS_NOT_ALLOWED},
        {"no such module", false, 56, "nosuchmodule", 1, 0, 56, OXS_STATUS_UNAVAILABLE},
        {"multipath command without its record", false, 56, "Mpx", 1, 0, 56, OXS_STATUS_BAD_SIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QvSetWow64Process(c.is32 ? TRUE : FALSE);
        IocmdRequest block{};
        strcpy(block.module, c.module);
        block.command = c.command;
        block.status = 0xFFFF;
        DWORD returned = 0;
        EXPECT_EQ(Send(IOCTL_OXAV_IOCMD, &block, c.size, &returned), c.error);
        EXPECT_EQ(returned, c.returned);
        if (c.error == 0) {
            EXPECT_EQ(block.status, c.status);
        }
    }
}

TEST_F(ControlDeviceMachine, DataAddressRulesAndAFailingCommandLeavesTheDataAlone)
{
    uint8_t data[16];
    memset(data, 0x5A, sizeof data);
    struct Case {
        const char *what;
        void *data;
        int32_t length;
        DWORD error;
    };
    const Case cases[] = {
        {"address without length", data, 0, ERROR_INVALID_PARAMETER},
        {"length without address", nullptr, 16, ERROR_INVALID_PARAMETER},
        // The log-levels command wants 32 bytes: 16 fail in the command.
        {"failing command", data, 16, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IocmdRequest block{};
        strcpy(block.module, "oxav");
        block.command = 16641;
        block.data = reinterpret_cast<uintptr_t>(c.data);
        block.length = c.length;
        DWORD returned = 0;
        EXPECT_EQ(Send(IOCTL_OXAV_IOCMD, &block, sizeof block, &returned), c.error);
        if (c.error == 0) {
            EXPECT_EQ(block.status, OXS_STATUS_BAD_SIZE);
        }
    }
    for (uint8_t b : data)
        EXPECT_EQ(b, 0x5A);
}

TEST_F(ControlDeviceMachine, PacketBlockRules)
{
    struct Case {
        const char *what;
        bool is32;
        DWORD size;
        uint32_t count;
        DWORD error;
        DWORD returned;
    };
    const Case cases[] = {
        {"count 0", false, 816, 0, ERROR_INVALID_PARAMETER, 0},
        {"count 33", false, 816, 33, ERROR_INVALID_PARAMETER, 0},
        {"815 bytes", false, 815, 1, ERROR_BAD_LENGTH, 0},
        {"64-bit caller", false, 816, 1, 0, 816},
        {"32-bit caller", true, 428, 1, 0, 428},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QvSetWow64Process(c.is32 ? TRUE : FALSE);
        PacketIocmdRequest block{};
        strcpy(block.module, "nosuchmodule");
        block.command = 1;
        block.status = 0xFFFF;
        block.count = c.count;
        block.packets[0].packetType = IOCMD_PACKET_INPUT;
        DWORD returned = 0;
        EXPECT_EQ(Send(IOCTL_OXAV_PACKET_IOCMD, &block, c.size, &returned), c.error);
        EXPECT_EQ(returned, c.returned);
        // The answer is the command layer's; the word is the driver's.
        if (c.error == 0) {
            EXPECT_NE(block.status, 0xFFFFu);
        }
    }
}

TEST_F(ControlDeviceMachine, PropertyOfAnAdapterAndUnknownCodes)
{
    constexpr uint32_t kHardwareId = 1;
    std::vector<uint8_t> bytes(sizeof(DevicePropertyRequest) + 512);
    auto *request = reinterpret_cast<DevicePropertyRequest *>(bytes.data());
    strcpy(request->deviceName, "\\DosDevices\\Scsi0:");
    request->property = kHardwareId;
    request->length = 512;
    DWORD returned = 0;
    ASSERT_EQ(Send(IOCTL_OXAV_GET_DEVICE_PROPERTY, bytes.data(), (DWORD)bytes.size(), &returned), 0u);
    EXPECT_GT(request->length, 2u);
    EXPECT_EQ(returned, sizeof(DevicePropertyRequest) + request->length);
    // A UTF-16 list of ids: its first character is a letter.
    EXPECT_TRUE(isalpha(bytes[DEVICE_PROPERTY_DATA_OFFSET])) << (int)bytes[DEVICE_PROPERTY_DATA_OFFSET];

    request->length = 2;
    EXPECT_EQ(Send(IOCTL_OXAV_GET_DEVICE_PROPERTY, bytes.data(), (DWORD)bytes.size(), &returned),
              (DWORD)ERROR_INSUFFICIENT_BUFFER);
    strcpy(request->deviceName, "\\DosDevices\\NoSuchDevice");
    request->length = 512;
    EXPECT_EQ(Send(IOCTL_OXAV_GET_DEVICE_PROPERTY, bytes.data(), (DWORD)bytes.size(), &returned),
              (DWORD)ERROR_INVALID_NAME);

    OxsDevIdUnion identity{};
    EXPECT_EQ(Send(IOCTL_OXAV_VETO_REMOVE_DEVICE, &identity, sizeof identity, &returned),
              (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Send(0x22E5FC, &identity, sizeof identity, &returned), (DWORD)ERROR_INVALID_FUNCTION);
}

// ---- removal veto of a pseudo disk ------------------------------------------------------------

constexpr const char *kVetoHost = "VETOHOST";

class VetoMachine : public ControlDeviceMachine
{
protected:
    // The Kalderion paths' rewritten hardware id gets the class driver stub,
    // so that their stacks start and the pseudo bus reports a pseudo disk
    // per volume.
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        Boot(kVetoHost, std::move(options));
    }

    // The identity of the first pseudo disk.
    bool PseudoDiskIdentity(OxsDevIdUnion *identity)
    {
        std::vector<machinefix::PseudoDisk> disks = machinefix::PseudoDisks(control_);
        if (disks.empty())
            return false;
        *identity = disks[0].identity;
        return true;
    }
};

TEST_F(VetoMachine, APendedVetoStaysAloneAndEndsCancelled)
{
    OxsDevIdUnion identity{};
    ASSERT_TRUE(machinefix::Eventually([&] { return PseudoDiskIdentity(&identity); })) << "no pseudo disk";
    HANDLE waiter = CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(waiter, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OxsDevIdUnion pended;
    OVERLAPPED at{};
    DWORD returned = 0;
    auto pend = [&] {
        pended = identity;
        ResetEvent(event);
        at = OVERLAPPED{};
        at.hEvent = event;
        return !DeviceIoControl(waiter, IOCTL_OXAV_VETO_REMOVE_DEVICE, &pended, sizeof pended, &pended,
                                sizeof pended, &returned, &at) &&
               GetLastError() == ERROR_IO_PENDING;
    };
    OxsDevIdUnion other = identity;

    ASSERT_TRUE(pend()) << GetLastError();
    // One veto per pseudo disk: a second is refused (STATUS_INVALID_DEVICE_STATE).
    EXPECT_EQ(Send(IOCTL_OXAV_VETO_REMOVE_DEVICE, &other, sizeof other, &returned), (DWORD)ERROR_BAD_COMMAND);
    // The cancel request succeeds and ends the pended one cancelled.
    EXPECT_EQ(Send(IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, &other, sizeof other, &returned), 0u);
    EXPECT_FALSE(GetOverlappedResult(waiter, &at, &returned, TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
    EXPECT_EQ(Send(IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, &other, sizeof other, &returned),
              (DWORD)ERROR_BAD_COMMAND);

    // Closing the handle it was sent through ends it cancelled too.
    ASSERT_TRUE(pend()) << GetLastError();
    CloseHandle(waiter);
    EXPECT_EQ(WaitForSingleObject(event, 30000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ((uint32_t)at.Internal, 0xC0000120u); // STATUS_CANCELLED
    EXPECT_EQ(Send(IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE, &other, sizeof other, &returned),
              (DWORD)ERROR_BAD_COMMAND);
    CloseHandle(event);
}

} // namespace
} // namespace win_control_e2e_test
