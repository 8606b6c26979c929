// In-process fixture of the framework's tests: a kernel, the MPIO driver
// object, a fake port driver whose LUN devices serve INQUIRY-style properties,
// SCSI addresses and READ/WRITE(10) from one memory image per volume, and the
// round-robin test DSM.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dsm/rr_dsm.h"
#include "iomgr_test_support.h"
#include "qv/mpio/mpio.h"

namespace mpiotest
{

using namespace iotest;

// An image is 512 * 64 = 32768 bytes, so the valid block addresses are 0 to 63.
constexpr ULONG kBlock = 512;
constexpr ULONG kBlocks = 64;

// LUNs that point to the same volume stand for paths to one disk: they report one serial number
// and share one set of bytes, so a write through one path is read back through another. The LUNs
// hold only a raw pointer, so a volume must outlive them.
struct FakeVolume {
    std::string serial;
    std::vector<UCHAR> data = std::vector<UCHAR>(kBlock * kBlocks);
};

// The switches and counters are atomic because a test can change or read them while requests are
// served on other threads.
struct FakeLun {
    PDEVICE_OBJECT device = nullptr;
    FakeVolume *volume = nullptr;
    std::string vendor, product;
    UCHAR port = 0, bus = 0, target = 0, lun = 0;
    std::atomic<bool> down{false};
    std::atomic<int> ios{0};
    std::atomic<int> passThroughs{0};
    std::atomic<int> releases{0};
    std::atomic<int> attentions{0}; // answer this many SCSI requests with a unit attention
};

// The I/O manager hands out an extension as raw zeroed memory and runs no constructors, so it
// holds just a pointer to the FakeLun, whose strings and atomics need real construction.
struct FakeLunExt {
    FakeLun *lun;
};

// Guards arrivalOrder against LUNs serving requests at the same time.
inline std::mutex orderMutex;
inline std::vector<ULONG> arrivalOrder; // LBA of each READ/WRITE a LUN served
inline PDRIVER_OBJECT portDriver = nullptr;
inline PDRIVER_OBJECT mpioDriverObject = nullptr;

// Completes each request before it returns and never leaves one pending. Whatever no branch
// recognises keeps the initial STATUS_INVALID_DEVICE_REQUEST with no bytes returned.
inline NTSTATUS FakeLunDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    FakeLun *lun = static_cast<FakeLunExt *>(device->DeviceExtension)->lun;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        auto *buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        if (code == IOCTL_STORAGE_QUERY_PROPERTY) {
            auto *query = reinterpret_cast<PSTORAGE_PROPERTY_QUERY>(buffer);
            if (query->PropertyId != StorageDeviceProperty || out < 128) {
                status = STATUS_NOT_SUPPORTED;
            } else {
                // Query and answer share the system buffer, so the property id has to be read
                // before this wipe.
                std::memset(buffer, 0, out);
                auto *d = reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(buffer);
                d->Version = sizeof *d;
                d->Size = 128;
                // Strings are packed from byte 48, past the fixed fields. With the default names
                // the vendor takes 9 bytes with its terminator, the product 10 and the revision 5,
                // so the serial starts at 72 and may have at most 55 characters to end within the
                // 128 bytes reported.
                ULONG at = 48;
                auto put = [&](const std::string &s) {
                    ULONG offset = at;
                    std::memcpy(buffer + at, s.c_str(), s.size() + 1);
                    at += static_cast<ULONG>(s.size() + 1);
                    return offset;
                };
                d->VendorIdOffset = put(lun->vendor);
                d->ProductIdOffset = put(lun->product);
                d->ProductRevisionOffset = put("0001");
                d->SerialNumberOffset = put(lun->volume->serial);
                irp->IoStatus.Information = 128;
                status = STATUS_SUCCESS;
            }
        } else if (code == IOCTL_SCSI_GET_ADDRESS && out >= sizeof(SCSI_ADDRESS)) {
            auto *a = reinterpret_cast<PSCSI_ADDRESS>(buffer);
            a->Length = sizeof *a;
            a->PortNumber = lun->port;
            a->PathId = lun->bus;
            a->TargetId = lun->target;
            a->Lun = lun->lun;
            irp->IoStatus.Information = sizeof *a;
            status = STATUS_SUCCESS;
        } else if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
            // Counted even while the LUN is down, so a test can see that a path was probed. The
            // result is in the IRP status alone; the pass-through structure is left as it came.
            lun->passThroughs++;
            status = lun->down ? STATUS_IO_TIMEOUT : STATUS_SUCCESS;
        }
    } else if (stack->MajorFunction == IRP_MJ_SCSI) {
        PSCSI_REQUEST_BLOCK srb = stack->Parameters.Scsi.Srb;
        // Checked first, so a LUN that is down uses up none of its pending unit attentions and
        // refuses queue releases too.
        if (lun->down) {
            srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
            srb->DataTransferLength = 0;
            status = STATUS_IO_TIMEOUT;
        } else if (lun->attentions > 0 && srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
            lun->attentions--;
            auto *sense = static_cast<PUCHAR>(srb->SenseInfoBuffer);
            // The sense data fills bytes 0 to 13: 8 header bytes plus the additional length of 6
            // set in byte 7. A smaller buffer gets the plain error without the autosense flag,
            // which tells the caller not to read it.
            if (sense != nullptr && srb->SenseInfoBufferLength >= 14) {
                std::memset(sense, 0, srb->SenseInfoBufferLength);
                sense[0] = 0x70;
                sense[2] = 0x06; // UNIT ATTENTION, power on
                sense[7] = 6;
                sense[12] = 0x29;
                srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
            } else {
                srb->SrbStatus = SRB_STATUS_ERROR;
            }
            srb->ScsiStatus = 0x02;
            srb->DataTransferLength = 0;
            status = STATUS_IO_DEVICE_ERROR;
        } else if (srb->Function == SRB_FUNCTION_RELEASE_QUEUE) {
            // Handled before the CDB is looked at, because a queue release carries no command.
            lun->releases++;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            status = STATUS_SUCCESS;
        } else {
            UCHAR op = srb->Cdb[0];
            ULONG lba =
                (ULONG)srb->Cdb[2] << 24 | (ULONG)srb->Cdb[3] << 16 | (ULONG)srb->Cdb[4] << 8 | srb->Cdb[5];
            // The length comes from the SRB, not from the CDB's own transfer length, which
            // StartScsi leaves zero.
            ULONG bytes = srb->DataTransferLength;
            // The address is widened to 64 bits so that the product cannot wrap. Block 63 with 512
            // bytes ends at exactly 32768 and passes; with 1024 bytes it does not.
            if ((op == 0x28 || op == 0x2A) && (ULONGLONG)lba * kBlock + bytes <= lun->volume->data.size()) {
                auto *data = static_cast<PUCHAR>(srb->DataBuffer);
                if (op == 0x28)
                    std::memcpy(data, lun->volume->data.data() + (size_t)lba * kBlock, bytes);
                else
                    std::memcpy(lun->volume->data.data() + (size_t)lba * kBlock, data, bytes);
                lun->ios++;
                // The lock covers only the list, so the order recorded is that in which the LUNs
                // finished copying.
                std::lock_guard<std::mutex> hold(orderMutex);
                arrivalOrder.push_back(lba);
            }
            // Other commands also arrive here and succeed without moving data or being counted.
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            status = STATUS_SUCCESS;
        }
    }
    irp->IoStatus.Status = status;
    // The sender may free the IRP as soon as it completes, so the return value comes from the
    // local variable.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Keeps the driver object because AddLun creates its devices on it. Unload has nothing to do,
// since TearDown deletes those devices.
inline NTSTATUS PortEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    portDriver = driver;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        driver->MajorFunction[i] = FakeLunDispatch;
    return STATUS_SUCCESS;
}

inline NTSTATUS MpioEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // RegisterDsm later passes this same object as the DSM's driver.
    mpioDriverObject = driver;
    driver->DriverUnload = [](PDRIVER_OBJECT) { MpioShutdown(); };
    return MpioInitialize(driver);
}

class MpioTest : public IoTest
{
protected:
    void PrepareRegistry() override
    {
        // An entry is the vendor padded to eight characters, then the product, just as AddLun's
        // default strings join up. The second entry names a vendor alone.
        set_multi(ccs("Control\\MPDEV"), "MPIOSupportedDeviceList", {"OXA     KALDERION", "QRT     "});
    }
    void SetUp() override
    {
        IoTest::SetUp();
        // These globals outlive a single test, so the previous test's values must go before
        // anything counts again.
        std::memset(&rrCounters, 0, sizeof rrCounters);
        rrUseCurrentPath = false;
        arrivalOrder.clear();
        MpioSetVersion(1, 18);
        MpioSetPdoRemovePeriod(20000);
        MpioSetPathRecoveryInterval(20);
        UNICODE_STRING port = ustr(u"\\Driver\\FakePort"), mpio = ustr(u"\\Driver\\mpio");
        ASSERT_EQ(IoCreateDriver(&port, PortEntry), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDriver(&mpio, MpioEntry), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // MPIO lets go first, while the LUN devices still exist. The devices go next and their
        // FakeLun records last, because each extension points into its record.
        MpioShutdown();
        for (auto &l : luns_)
            if (l->device != nullptr)
                IoDeleteDevice(l->device);
        luns_.clear();
        IoTest::TearDown();
    }
    // Not part of SetUp, so a test chooses whether the DSM arrives before or after the paths.
    void RegisterDsm()
    {
        ULONGLONG context = 0;
        ASSERT_EQ(RrDsmRegister(mpioDriverObject, sizeof(DSM_INIT_DATA), &context), STATUS_SUCCESS);
        ASSERT_NE(context, 0u);
    }
    // Only creates the device; claiming it for MPIO is left to the caller, as AddVolume does. The
    // returned pointer stays valid until TearDown, because luns_ holds each record on the heap and
    // may grow without moving it.
    FakeLun *AddLun(FakeVolume *volume, UCHAR port, UCHAR target, UCHAR lunNumber,
                    const std::string &vendor = "OXA     ", const std::string &product = "KALDERION")
    {
        auto lun = std::make_unique<FakeLun>();
        lun->volume = volume;
        lun->vendor = vendor;
        lun->product = product;
        lun->port = port;
        lun->target = target;
        lun->lun = lunNumber;
        EXPECT_EQ(
            IoCreateDevice(portDriver, sizeof(FakeLunExt), nullptr, FILE_DEVICE_DISK, 0, FALSE, &lun->device),
            STATUS_SUCCESS);
        // Dispatch follows this pointer on every request, so it is set before the device is marked
        // ready.
        static_cast<FakeLunExt *>(lun->device->DeviceExtension)->lun = lun.get();
        lun->device->Flags &= ~DO_DEVICE_INITIALIZING;
        luns_.push_back(std::move(lun));
        return luns_.back().get();
    }
    // A volume with `paths` paths (one per port), all claimed.
    std::vector<FakeLun *> AddVolume(FakeVolume &volume, int paths, UCHAR lunNumber = 0)
    {
        std::vector<FakeLun *> out;
        for (int p = 0; p < paths; p++) {
            // Ports start at 2, so three paths get ports 2, 3 and 4, all on target 0. A second
            // volume in the same test needs another lunNumber, or its paths repeat these
            // addresses.
            FakeLun *l = AddLun(&volume, static_cast<UCHAR>(p + 2), 0, lunNumber);
            EXPECT_EQ(MpioClaimPath(l->device, nullptr), STATUS_SUCCESS);
            out.push_back(l);
        }
        return out;
    }
    PDEVICE_OBJECT Disk(ULONG index = 0)
    {
        PDEVICE_OBJECT d = MpioReferenceDisk(index);
        if (d != nullptr)
            ObDereferenceObject(d); // the fixture's disks live until shutdown
        return d;
    }

    std::vector<std::unique_ptr<FakeLun>> luns_;
};

// One SCSI READ(10)/WRITE(10) (or another CDB) through a device, synchronously.
struct ScsiIo {
    // The IRP points into this object while a request runs, so it must stay in place until Wait
    // returns.
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[32]{};
    NTSTATUS status = STATUS_PENDING;
    KEVENT done;
    PIRP irp = nullptr;
};

inline NTSTATUS ScsiIoDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *io = static_cast<ScsiIo *>(context);
    // The status is copied before the event is set, since the waiter frees the IRP once it wakes.
    // The return value stops the I/O manager from finishing the IRP itself, which leaves it to
    // Wait.
    io->status = irp->IoStatus.Status;
    KeSetEvent(&io->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Starts a request; Wait() finishes it.
inline void StartScsi(PDEVICE_OBJECT device, ScsiIo &io, UCHAR op, ULONG lba, void *data, ULONG bytes)
{
    // Has to precede the send, because a fake LUN may complete the request before IoCallDriver
    // returns.
    KeInitializeEvent(&io.done, NotificationEvent, FALSE);
    io.srb.Length = sizeof io.srb;
    io.srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    io.srb.CdbLength = 10;
    io.srb.Cdb[0] = op;
    io.srb.Cdb[2] = static_cast<UCHAR>(lba >> 24);
    io.srb.Cdb[3] = static_cast<UCHAR>(lba >> 16);
    io.srb.Cdb[4] = static_cast<UCHAR>(lba >> 8);
    io.srb.Cdb[5] = static_cast<UCHAR>(lba);
    io.srb.DataBuffer = data;
    io.srb.DataTransferLength = bytes;
    io.srb.SenseInfoBuffer = io.sense;
    io.srb.SenseInfoBufferLength = sizeof io.sense;
    io.srb.TimeOutValue = 10;
    io.irp = IoAllocateIrp(device->StackSize, FALSE);
    io.srb.OriginalRequest = io.irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(io.irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &io.srb;
    // Asks for the routine on success, error and cancel alike; otherwise a failed request would
    // leave Wait blocked.
    IoSetCompletionRoutine(io.irp, ScsiIoDone, &io, TRUE, TRUE, TRUE);
    IoCallDriver(device, io.irp);
}

// Call it once for each StartScsi, even after Done has returned true, because this is where the
// IRP is freed.
inline NTSTATUS Wait(ScsiIo &io)
{
    KeWaitForSingleObject(&io.done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(io.irp);
    io.irp = nullptr;
    return io.status;
}

// Polls without blocking. A notification event stays signalled, so a later Wait still returns at
// once.
inline bool Done(ScsiIo &io)
{
    return KeReadStateEvent(&io.done) != 0;
}

inline NTSTATUS Scsi(PDEVICE_OBJECT device, UCHAR op, ULONG lba, void *data, ULONG bytes,
                     ScsiIo *out = nullptr)
{
    // Used when the caller wants only the status; pass out to examine the SRB status or sense
    // bytes afterwards.
    ScsiIo local;
    ScsiIo &io = out != nullptr ? *out : local;
    StartScsi(device, io, op, lba, data, bytes);
    return Wait(io);
}

} // namespace mpiotest
