// Properties of virtual units through the generic extension.
#include "vlu_props.h"

#include <cstring>

#include "iocmd.h"
#include "zarvo_dev.h"
#include "zarvo_sync.h"

// Sends reads and writes of virtual-unit properties to the generic extension. The get and set
// routines fill a zeroed heap record with the device's identity, the property name and the length,
// and describe it and the caller's buffer as two packets. The manager routine puts its header
// packet in front, so a property command goes out as three packets. Record and packet array are
// freed after the call whether it succeeded or not.
OxsStatus ZxGpxManagerPacketIocmd(const char *manager, uint32_t command, int32_t count, IocmdPacket *packets)
{
    if (count < 0 || count >= (int32_t)IOCMD_PACKET_MAX || (count > 0 && packets == nullptr))
        return OXS_STATUS_INVALID_ARGUMENT;
    GpxManagerHeader header = {};
    // At most seven characters: the name field is always terminated.
    memcpy(header.name, manager, strnlen(manager ? manager : "", sizeof header.name - 1));
    header.command = command;
    auto *all = static_cast<IocmdPacket *>(ZarvoPlatformMalloc(
        sizeof(IocmdPacket) * (size_t)(count + 1), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    all[0].packetType = IOCMD_PACKET_INPUT;
    all[0].address = (uint64_t)(uintptr_t)&header;
    all[0].length = sizeof header;
    for (int32_t i = 0; i < count; i++)
        all[i + 1] = packets[i];
    OxsStatus status = OxsPacketIocmd("GPX", 2, (uint32_t)count + 1, all);
    ZarvoPlatformFree(all);
    return status;
}

static VluPropRecord *NewVluRecord(ZarvoDev *device, const char *name, uint32_t length)
{
    auto *record = static_cast<VluPropRecord *>(
        ZarvoPlatformMalloc(sizeof(VluPropRecord), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    // Without a device or its identity state the identity stays all zeros, and the command is
    // still sent.
    if (device != nullptr && device->idState != nullptr)
        record->identity = device->idState->deviceId;
    // A name over 32 characters is cut without an error; a shorter one is followed by the zeros of
    // the allocation.
    memcpy(record->name, name ? name : "", strnlen(name ? name : "", VLU_PROP_NAME_LEN));
    record->length = length;
    return record;
}

// The record and the caller's buffer as the two packets of a manager command.
static OxsStatus SendVluRecord(uint32_t command, VluPropRecord *record, uint32_t recordType, void *buffer,
                               uint32_t bufferType, uint32_t length)
{
    IocmdPacket packets[2] = {};
    packets[0].packetType = recordType;
    packets[0].address = (uint64_t)(uintptr_t)record;
    packets[0].length = sizeof *record;
    packets[1].packetType = bufferType;
    packets[1].address = (uint64_t)(uintptr_t)buffer;
    packets[1].length = length;
    return ZxGpxManagerPacketIocmd(VLU_MANAGER_NAME, command, 2, packets);
}

OxsStatus ZxVluGetProp(ZarvoDev *device, const char *name, void *buffer, uint32_t *length, uint32_t value)
{
    if (length == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    VluPropRecord *record = NewVluRecord(device, name, *length);
    record->value = value;
    // The record travels as in-out because the property's length comes back in it; a set passes it
    // as input.
    OxsStatus status = SendVluRecord(VLU_COMMAND_GET_PROPERTY, record, IOCMD_PACKET_INOUT, buffer,
                                     IOCMD_PACKET_OUTPUT, *length);
    // A failed get leaves the caller's *length as it was.
    if (status == OXS_STATUS_SUCCESS)
        *length = record->length;
    ZarvoPlatformFree(record);
    return status;
}

OxsStatus ZxVluSetProp(ZarvoDev *device, const char *name, void *buffer, uint32_t length)
{
    VluPropRecord *record = NewVluRecord(device, name, length);
    OxsStatus status = SendVluRecord(VLU_COMMAND_SET_PROPERTY, record, IOCMD_PACKET_INPUT, buffer,
                                     IOCMD_PACKET_INPUT, length);
    ZarvoPlatformFree(record);
    return status;
}
