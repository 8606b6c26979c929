// Adapter records of the HBA ports the claimed paths sit on.
#include "dsm_adapter.h"

#include <cstring>

#include "dsm_services.h"
#include "mpx_objects.h"
#include "qv/storport/ioctl.h"
#include "zarvo_sync.h"

// Keeps one counted adapter record per HBA port. The first open looks up the base device, storage
// descriptor, names and transfer limit, later opens only add to the count, and the last release
// gives everything back. No lock is taken here and the count is a plain integer, so calls for one
// port must not overlap.
#define PAGE_BYTES 4096u

uint32_t MpxDsmWinAdapterMaxTransfer(uint32_t maximumPhysicalPages, uint32_t maximumTransferLength)
{
    // One page is held back because a buffer that starts inside a page touches one page more than
    // its length suggests: 17 pages give 16 * 4096 = 65536 bytes. The 64-bit product cannot wrap
    // before it is capped.
    uint64_t pages = maximumPhysicalPages > 0 ? (uint64_t)(maximumPhysicalPages - 1) * PAGE_BYTES : 0;
    if (pages > maximumTransferLength)
        pages = maximumTransferLength;
    // A page count of 0 or 1 yields 0 above, so the result is raised to one page.
    if (pages < PAGE_BYTES)
        pages = PAGE_BYTES;
    return (uint32_t)pages;
}

// A device property as a new terminated string, or null.
static WCHAR *Property(DEVICE_OBJECT *device, DEVICE_REGISTRY_PROPERTY property)
{
    // Starts with a guess and grows to the size the call reports. The block is zeroed and one
    // character longer than the call is told, so the text is terminated in any case.
    ULONG bytes = 64;
    for (int tries = 0; tries < 8; tries++) {
        auto *buffer = static_cast<WCHAR *>(
            ZarvoPlatformMalloc(bytes + sizeof(WCHAR), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        ULONG needed = 0;
        NTSTATUS status = IoGetDeviceProperty(device, property, bytes, buffer, &needed);
        if (NT_SUCCESS(status))
            return buffer;
        ZarvoPlatformFree(buffer);
        // Only a larger size makes another try worthwhile; any other failure ends the search.
        if (status != STATUS_BUFFER_TOO_SMALL || needed <= bytes)
            return nullptr;
        bytes = needed;
    }
    return nullptr;
}

static void FreeNames(DsmWinAdapter *adapter)
{
    if (adapter->friendlyName != nullptr)
        ZarvoPlatformFree(adapter->friendlyName);
    if (adapter->interfaceName != nullptr)
        ZarvoPlatformFree(adapter->interfaceName);
    adapter->friendlyName = adapter->interfaceName = nullptr;
}

NTSTATUS MpxDsmWinOpenAdapter(MpxHbaPort *hba, DEVICE_OBJECT *portDevice)
{
    if (hba == nullptr || portDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto *adapter = static_cast<DsmWinAdapter *>(hba->adapter);
    if (adapter == nullptr) {
        adapter = static_cast<DsmWinAdapter *>(
            ZarvoPlatformMalloc(sizeof(DsmWinAdapter), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        hba->adapter = adapter;
    }
    // Only the step from 0 to 1 goes on to fill the record.
    if (adapter->refs++ > 0)
        return STATUS_SUCCESS;
    DEVICE_OBJECT *base = IoGetDeviceAttachmentBaseRef(portDevice);
    void *descriptor = nullptr;
    NTSTATUS status = ZarvoWinQueryStorageDescriptor(portDevice, StorageAdapterProperty, &descriptor);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(base);
        // The record stays attached to the port with a count of 0, and the next open uses it
        // again.
        adapter->refs--;
        return status;
    }
    adapter->baseDevice = base;
    adapter->capabilities = descriptor;
    FreeNames(adapter);
    adapter->friendlyName = Property(base, DevicePropertyFriendlyName);
    if (adapter->friendlyName == nullptr)
        adapter->friendlyName = Property(base, DevicePropertyDeviceDescription);
    auto *caps = static_cast<STORAGE_ADAPTER_DESCRIPTOR *>(descriptor);
    adapter->maxTransfer =
        MpxDsmWinAdapterMaxTransfer(caps->MaximumPhysicalPages, caps->MaximumTransferLength);
    if (adapter->friendlyName != nullptr) {
        size_t i = 0;
        // Stops one short of the array's size to leave room for the terminator; each wide
        // character is narrowed to its low byte.
        for (; i + 1 < sizeof hba->description && adapter->friendlyName[i] != 0; i++)
            hba->description[i] = (char)adapter->friendlyName[i];
        hba->description[i] = 0;
    }
    return STATUS_SUCCESS;
}

void MpxDsmWinAdapterRelease(MpxHbaPort *hba)
{
    auto *adapter = hba != nullptr ? static_cast<DsmWinAdapter *>(hba->adapter) : nullptr;
    // A release without an open stops here, before the count could wrap below 0.
    if (adapter == nullptr || adapter->refs == 0 || --adapter->refs > 0)
        return;
    if (adapter->baseDevice != nullptr)
        ObDereferenceObject(adapter->baseDevice);
    adapter->baseDevice = nullptr;
    adapter->maxTransfer = 0;
    if (adapter->capabilities != nullptr)
        ZarvoPlatformFree(adapter->capabilities);
    adapter->capabilities = nullptr;
    // The count is 0 by now, so this frees the record too; adapter must not be used afterwards.
    MpxDsmWinFreeAdapterNames(hba);
}

void MpxDsmWinFreeAdapterNames(MpxHbaPort *hba)
{
    auto *adapter = hba != nullptr ? static_cast<DsmWinAdapter *>(hba->adapter) : nullptr;
    if (adapter == nullptr)
        return;
    FreeNames(adapter);
    // While opens remain, only the names go and the record stays.
    if (adapter->refs == 0) {
        ZarvoPlatformFree(adapter);
        hba->adapter = nullptr;
    }
}
