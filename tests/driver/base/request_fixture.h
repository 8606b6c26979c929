// Platform requests built by hand for the pirp tests: an IRP with its stack
// locations laid out as the I/O manager lays them out, its current location
// being the first one (as a request builder leaves it), and optionally an SRB
// with a sense buffer or a pass-through system buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "nt/io.h"
#include "nt/srb.h"

namespace testreq
{

class Request
{
public:
    explicit Request(UCHAR major, CHAR stackSize = 3)
        : storage_((IoSizeOfIrp(stackSize) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t))
    {
        irp_ = reinterpret_cast<IRP *>(storage_.data());
        irp_->Type = IO_TYPE_IRP;
        irp_->Size = IoSizeOfIrp(stackSize);
        irp_->StackCount = stackSize;
        irp_->CurrentLocation = static_cast<CHAR>(stackSize + 1);
        irp_->Tail.Overlay.CurrentStackLocation = IoGetFirstIrpStackLocationAddress(irp_) + stackSize;
        IoSetNextIrpStackLocation(irp_);
        location()->MajorFunction = major;
    }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    IRP *irp() { return irp_; }
    IO_STACK_LOCATION *location() { return IoGetCurrentIrpStackLocation(irp_); }

    // IRP_MJ_SCSI with an EXECUTE_SCSI SRB whose CDB starts with `opcode`
    // and whose sense buffer holds `senseLength` bytes.
    static std::unique_ptr<Request> Scsi(UCHAR opcode, UCHAR senseLength = 18)
    {
        auto request = std::make_unique<Request>(IRP_MJ_SCSI);
        SCSI_REQUEST_BLOCK &srb = request->srb;
        srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.Cdb[0] = opcode;
        srb.SenseInfoBuffer = senseLength ? request->sense : nullptr;
        srb.SenseInfoBufferLength = senseLength;
        srb.OriginalRequest = request->irp();
        request->location()->Parameters.Scsi.Srb = &srb;
        return request;
    }

    // IRP_MJ_DEVICE_CONTROL with a buffered system buffer of
    // max(input, output) bytes.
    static std::unique_ptr<Request> Control(ULONG code, ULONG input, ULONG output)
    {
        auto request = std::make_unique<Request>(IRP_MJ_DEVICE_CONTROL);
        IO_STACK_LOCATION *location = request->location();
        location->Parameters.DeviceIoControl.IoControlCode = code;
        location->Parameters.DeviceIoControl.InputBufferLength = input;
        location->Parameters.DeviceIoControl.OutputBufferLength = output;
        request->system.assign(input > output ? input : output, 0);
        request->irp()->AssociatedIrp.SystemBuffer =
            request->system.empty() ? nullptr : request->system.data();
        return request;
    }

    // A pass-through request whose header has the 64-bit (56 bytes) or 32-bit
    // (44 bytes) layout, with the CDB's first byte `opcode`, input and output
    // of `length` bytes.
    static std::unique_ptr<Request> PassThrough(UCHAR opcode, bool is32, ULONG length)
    {
        auto request = Control(IOCTL_SCSI_PASS_THROUGH_DIRECT, length, length);
        if (length >= (is32 ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH))) {
            request->system[0] =
                static_cast<UCHAR>(is32 ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH));
            request->system[is32 ? offsetof(SCSI_PASS_THROUGH32, Cdb) : offsetof(SCSI_PASS_THROUGH, Cdb)] =
                opcode;
        }
        return request;
    }

    // Pass-through header fields (both layouts share the first 20 bytes).
    void SetHeaderScsiStatus(UCHAR value) { system[offsetof(SCSI_PASS_THROUGH, ScsiStatus)] = value; }
    void SetHeaderTransferLength(ULONG value)
    {
        std::memcpy(&system[offsetof(SCSI_PASS_THROUGH, DataTransferLength)], &value, sizeof(value));
    }
    void SetHeaderSense(bool is32, UCHAR length, ULONG offset)
    {
        system[offsetof(SCSI_PASS_THROUGH, SenseInfoLength)] = length;
        size_t field = is32 ? offsetof(SCSI_PASS_THROUGH32, SenseInfoOffset)
                            : offsetof(SCSI_PASS_THROUGH, SenseInfoOffset);
        std::memcpy(&system[field], &offset, sizeof(offset));
    }

    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[96]{};
    std::vector<UCHAR> system;

private:
    std::vector<std::max_align_t> storage_; // zeroed, aligned for the IRP
    IRP *irp_;
};

} // namespace testreq
