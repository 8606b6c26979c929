// A scripted path device for the tests of the driver's own SCSI commands: a
// driver whose devices answer every execute-SCSI SRB and SCSI pass-through
// request with what the test's script says for that CDB, and note what they
// were sent. Also starts the base's time-out daemon the delays run on. Each
// source that includes it registers its environment after the fixture's:
//   QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
//   QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);
#pragma once

#include <functional>
#include <mutex>

#include "mpx_fixture.h"

#include "daemon.h"
#include "timeout.h"

namespace scripted
{

// One answer: a SCSI status with its sense data, the data moved, or an SRB
// status of the port's own (a data overrun, a selection time-out ...).
struct Answer {
    uint8_t scsiStatus = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    UCHAR srbStatus = 0; // 0: from the SCSI status
    bool freeze = false;
};

inline Answer Good(std::vector<uint8_t> data = {})
{
    Answer a;
    a.data = std::move(data);
    return a;
}
inline Answer Status(uint8_t scsiStatus)
{
    Answer a;
    a.scsiStatus = scsiStatus;
    return a;
}
// CHECK CONDITION with fixed-format sense of key, ASC, ASCQ (18 bytes).
inline Answer Check(uint8_t key, uint8_t asc, uint8_t ascq = 0)
{
    Answer a;
    a.scsiStatus = 2;
    a.sense = std::vector<uint8_t>(18, 0);
    a.sense[0] = 0x70;
    a.sense[2] = key;
    a.sense[7] = 10;
    a.sense[12] = asc;
    a.sense[13] = ascq;
    return a;
}
inline Answer Port(UCHAR srbStatus)
{
    Answer a;
    a.srbStatus = srbStatus;
    return a;
}

// The first `n` answers are `first`, the rest GOOD.
inline std::function<Answer(const std::vector<uint8_t> &, int)> FirstThen(int n, Answer first)
{
    return [n, first](const std::vector<uint8_t> &, int index) { return index < n ? first : Good(); };
}

// What one request looked like.
struct Seen {
    std::vector<uint8_t> cdb;
    bool passThrough = false;
    ULONG srbFlags = 0;
    uint8_t dataIn = 0;
    ULONG length = 0;
    ULONG timeout = 0;
    std::vector<uint8_t> dataOut; // the bytes of a data-out SRB
};

struct Script {
    std::mutex lock;
    std::function<Answer(const std::vector<uint8_t> &cdb, int index)> answer;
    std::vector<Seen> seen;
    std::atomic<int> releases{0};
    void Reset(std::function<Answer(const std::vector<uint8_t> &, int)> f)
    {
        std::lock_guard<std::mutex> g(lock);
        answer = std::move(f);
        seen.clear();
        releases = 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen.size();
    }
};
inline Script script;
inline PDRIVER_OBJECT driver = nullptr;

inline Answer Next(const Seen &seen)
{
    std::lock_guard<std::mutex> g(script.lock);
    script.seen.push_back(seen);
    int index = (int)script.seen.size() - 1;
    return script.answer ? script.answer(seen.cdb, index) : Good();
}

inline NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    if (location->MajorFunction == IRP_MJ_SCSI) {
        auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
        if (srb->Function == SRB_FUNCTION_RELEASE_QUEUE) {
            script.releases++;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        } else {
            Seen s;
            s.cdb.assign(srb->Cdb, srb->Cdb + srb->CdbLength);
            s.srbFlags = srb->SrbFlags;
            s.length = srb->DataTransferLength;
            s.timeout = srb->TimeOutValue;
            if ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) && srb->DataBuffer != nullptr)
                s.dataOut.assign(static_cast<uint8_t *>(srb->DataBuffer),
                                 static_cast<uint8_t *>(srb->DataBuffer) + srb->DataTransferLength);
            Answer a = Next(s);
            ULONG n = (ULONG)std::min<size_t>(a.data.size(), srb->DataTransferLength);
            if (n != 0 && srb->DataBuffer != nullptr)
                std::memcpy(srb->DataBuffer, a.data.data(), n);
            srb->ScsiStatus = a.scsiStatus;
            if (a.srbStatus != 0) {
                srb->SrbStatus = a.srbStatus;
                srb->DataTransferLength = n;
                status =
                    a.srbStatus == SRB_STATUS_DATA_OVERRUN ? STATUS_BUFFER_OVERFLOW : STATUS_IO_DEVICE_ERROR;
            } else if (a.scsiStatus == 0) {
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                srb->DataTransferLength = n;
            } else {
                srb->SrbStatus = SRB_STATUS_ERROR;
                srb->DataTransferLength = 0;
                if (!a.sense.empty() && srb->SenseInfoBuffer != nullptr) {
                    UCHAR m = (UCHAR)std::min<size_t>(a.sense.size(), srb->SenseInfoBufferLength);
                    std::memcpy(srb->SenseInfoBuffer, a.sense.data(), m);
                    srb->SenseInfoBufferLength = m;
                    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
                }
                status = STATUS_IO_DEVICE_ERROR;
            }
            if (a.freeze)
                srb->SrbStatus |= SRB_STATUS_QUEUE_FROZEN;
            irp->IoStatus.Information = srb->DataTransferLength;
        }
    } else if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
               location->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
        auto *header = static_cast<SCSI_PASS_THROUGH_DIRECT *>(irp->AssociatedIrp.SystemBuffer);
        Seen s;
        s.passThrough = true;
        s.cdb.assign(header->Cdb, header->Cdb + header->CdbLength);
        s.dataIn = header->DataIn;
        s.length = header->DataTransferLength;
        s.timeout = header->TimeOutValue;
        Answer a = Next(s);
        ULONG n = (ULONG)std::min<size_t>(a.data.size(), header->DataTransferLength);
        if (n != 0 && header->DataBuffer != nullptr)
            std::memcpy(header->DataBuffer, a.data.data(), n);
        header->ScsiStatus = a.scsiStatus;
        header->DataTransferLength = n;
        if (a.srbStatus != 0 && a.srbStatus != SRB_STATUS_DATA_OVERRUN)
            status = STATUS_IO_DEVICE_ERROR;
        if (!a.sense.empty()) {
            UCHAR m = (UCHAR)std::min<size_t>(a.sense.size(), header->SenseInfoLength);
            std::memcpy(reinterpret_cast<uint8_t *>(header) + header->SenseInfoOffset, a.sense.data(), m);
            header->SenseInfoLength = m;
        }
        irp->IoStatus.Information = location->Parameters.DeviceIoControl.OutputBufferLength;
    } else {
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

inline VOID Unload(PDRIVER_OBJECT) {}

inline NTSTATUS Entry(PDRIVER_OBJECT d, PUNICODE_STRING)
{
    driver = d;
    d->DriverUnload = Unload;
    d->MajorFunction[IRP_MJ_SCSI] = Dispatch;
    d->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    return STATUS_SUCCESS;
}

// The driver and the time-out daemon, once per test program, after the
// fixture's environment.
class ScriptedEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Driver\\MpxScriptedPath");
        ASSERT_EQ(IoCreateDriver(&name, Entry), STATUS_SUCCESS);
        ZarvoTimeoutPreInit();
        zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
    }
    void TearDown() override
    {
        ZarvoDestroyDaemon(zarvoTimeoutDaemon);
        zarvoTimeoutDaemon = nullptr;
    }
};

// A path record whose path device is a new scripted device; released (with
// its device) at the end of the scope.
struct PathRecord {
    DsmZarvoDev *record = nullptr;
    DEVICE_OBJECT *device = nullptr;
    explicit PathRecord(uint64_t lun = 1)
    {
        EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        OxsDevIdUnion id;
        DsmMakePathIdentity("mpio", 7, 0, lun, &id, 0);
        record = DsmZarvoDevOpen(&id);
        DsmZarvoDevSetTargets(record, device, nullptr);
    }
    ~PathRecord()
    {
        DsmZarvoDevClearTargets(record);
        DsmZarvoDevRelease(record);
        IoDeleteDevice(device);
    }
    PathRecord(const PathRecord &) = delete;
    PathRecord &operator=(const PathRecord &) = delete;
};

} // namespace scripted
