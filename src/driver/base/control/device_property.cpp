// The device-property query.
#include "device_property.h"

#include "request_complete.h"

#include "oxav_mpapi/iocmd.h"

// ---- device property ---------------------------------------------------------------------------

#define DEVICE_PROPERTY_HEADER_BYTES ((ULONG)sizeof(DevicePropertyRequest))
// Exclusive bound: property numbers 0 to 19 pass.
#define DEVICE_PROPERTY_LIMIT 20

// The referenced bottom device of the stack a name opens, or null.
static DEVICE_OBJECT *OpenPropertyDevice(const char *name)
{
    ANSI_STRING narrow;
    RtlInitAnsiString(&narrow, name);
    UNICODE_STRING wide;
    // TRUE makes the conversion allocate the wide string, which must stay until the open has used
    // it.
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &narrow, TRUE)))
        return nullptr;
    OBJECT_ATTRIBUTES attributes;
    // The kernel handle stays out of the calling process's handle table. The forced check makes
    // the open obey access rights although the Zw call comes from kernel mode.
    InitializeObjectAttributes(&attributes, &wide,
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK, nullptr,
                               nullptr);
    HANDLE handle;
    IO_STATUS_BLOCK iosb;
    NTSTATUS status =
        ZwOpenFile(&handle, FILE_READ_DATA, &attributes, &iosb,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE);
    // Freed before the status is looked at, so a failed open releases the string too.
    RtlFreeUnicodeString(&wide);
    if (!NT_SUCCESS(status))
        return nullptr;
    FILE_OBJECT *file = nullptr;
    DEVICE_OBJECT *bottom = nullptr;
    status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode,
                                       reinterpret_cast<PVOID *>(&file), nullptr);
    if (NT_SUCCESS(status)) {
        // The related device comes without a reference of its own and is used only while the file
        // object is held. The bottom device gets its own reference, so it outlives the file object
        // and the handle; the caller must drop it.
        DEVICE_OBJECT *related = IoGetRelatedDeviceObject(file);
        if (related)
            bottom = IoGetDeviceAttachmentBaseRef(related);
        ObDereferenceObject(file);
    }
    ZwClose(handle);
    return bottom;
}

NTSTATUS ZarvoWinIoctlGetDeviceProperty(IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto *block = static_cast<DevicePropertyRequest *>(request->AssociatedIrp.SystemBuffer);
    if (!block || in < DEVICE_PROPERTY_HEADER_BYTES || out < DEVICE_PROPERTY_HEADER_BYTES ||
        (int32_t)block->property >= DEVICE_PROPERTY_LIMIT || (int32_t)block->property < 0)
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_PARAMETER, 0);
    block->data[0] = 0;
    size_t nameLength = 0;
    // The scan stops at the end of the field. A name with no terminator there counts
    // DEVICE_PROPERTY_NAME_BYTES and is refused below, because RtlInitAnsiString would read on
    // past it.
    while (nameLength < DEVICE_PROPERTY_NAME_BYTES && block->deviceName[nameLength])
        nameLength++;
    // The subtraction cannot wrap, since out was checked against the header size above. With out
    // at 300 and the 288-byte header, a length up to 12 passes.
    if (nameLength == 0 || nameLength >= DEVICE_PROPERTY_NAME_BYTES ||
        block->length > out - DEVICE_PROPERTY_HEADER_BYTES)
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_PARAMETER, 0);

    DEVICE_OBJECT *bottom = OpenPropertyDevice(block->deviceName);
    if (!bottom)
        return ZarvoWinCompleteRequest(request, STATUS_OBJECT_NAME_INVALID, 0);
    ULONG length = 0;
    NTSTATUS status = IoGetDeviceProperty(bottom, (DEVICE_REGISTRY_PROPERTY)block->property, block->length,
                                          block->data, &length);
    // The reference is held across the query and dropped whatever its status.
    ObDereferenceObject(bottom);
    block->length = length;
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status))
        information = DEVICE_PROPERTY_HEADER_BYTES + length;
    else if (status == STATUS_BUFFER_TOO_SMALL)
        information = DEVICE_PROPERTY_HEADER_BYTES;
    return ZarvoWinCompleteRequest(request, status, information);
}
