// The port's side of the multipath framework: whether MPIO claims a LUN (its
// vendor and product are in MPIO's supported list), and telling MPIO when a
// claimed LUN's PDO starts and when it goes. A claimed LUN is reported
// without its generic id and as a raw device, so no class driver binds to
// it: MPIO's disk above the LUN's paths is the disk.
//
// All of it runs at PASSIVE_LEVEL on the PnP manager's thread. Without MPIO
// (no "\Device\MPIOControl") nothing is claimed.
#include "port_private.h"
#include "qv/storport/mpio_claim.h"

namespace qvstor::port
{
namespace
{

enum : LONG { kClaimUnknown = 0, kClaimed = 1, kNotClaimed = 2 };

// Sends an internal device control to MPIO's control device; false when MPIO
// is not there or refuses.
bool mpio_call(ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, MPIO_CLAIM_CONTROL_NAME);
    PFILE_OBJECT file;
    PDEVICE_OBJECT control;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &control)))
        return false;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, control, input, inputLength, output, outputLength, TRUE,
                                             &event, &io);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        status = IoCallDriver(control, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = io.Status;
        }
    }
    ObDereferenceObject(file);
    return NT_SUCCESS(status);
}

} // namespace

bool lun_mpio_claimed(PortLun *lun)
{
    LONG known = lun->MpioClaim;
    if (known != kClaimUnknown)
        return known == kClaimed;
    // Disks only; the decision holds for the PDO's life (a LUN whose identity
    // changes becomes a new PDO).
    bool claimed = false;
    if (lun->InquiryLength >= 32 && (lun->Inquiry[0] & 0x1F) == 0) {
        MPIO_CLAIM_QUERY query;
        std::string vendor = inquiry_field(lun, 8, 8, false), product = inquiry_field(lun, 16, 16, false);
        std::memcpy(query.VendorId, vendor.data(), sizeof query.VendorId);
        std::memcpy(query.ProductId, product.data(), sizeof query.ProductId);
        ULONG answer = 0;
        claimed =
            mpio_call(IOCTL_MPIO_CLAIM_QUERY, &query, sizeof query, &answer, sizeof answer) && answer == 1;
    }
    lun->MpioClaim = claimed ? kClaimed : kNotClaimed;
    return claimed;
}

void lun_mpio_arrival(PortLun *lun)
{
    if (lun->MpioClaim != kClaimed || lun->MpioArrived)
        return;
    MPIO_CLAIM_PATH path{lun->Header.Self, lun->Adapter->Header.Self};
    if (mpio_call(IOCTL_MPIO_PATH_ARRIVAL, &path, sizeof path, nullptr, 0))
        lun->MpioArrived = TRUE;
    else
        DbgPrint("qvstorport: MPIO did not take LUN %u:%u:%u\n", lun->PathId, lun->TargetId, lun->Lun);
}

void lun_mpio_departure(PortLun *lun)
{
    if (!lun->MpioArrived)
        return;
    lun->MpioArrived = FALSE;
    MPIO_CLAIM_PATH path{lun->Header.Self, lun->Adapter->Header.Self};
    mpio_call(IOCTL_MPIO_PATH_DEPARTURE, &path, sizeof path, nullptr, 0);
}

} // namespace qvstor::port
