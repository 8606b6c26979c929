// Properties of virtual units: the base passes them to the virtual-unit
// manager ("VLUMD") of the generic extension as its manager packet command.
#pragma once

#include <cstdint>

#include "devid_state.h"
#include "oxs_status.h"

struct ZarvoDev;
struct IocmdPacket;

// The record exchanged with the virtual-unit manager (104 bytes, zeroed).
#define VLU_PROP_NAME_LEN 32
struct VluPropRecord {
    OxsDevIdUnion identity;
    char name[VLU_PROP_NAME_LEN]; // not terminated when the name fills it
    uint32_t length;              // buffer bytes (or the value) at 96
    uint32_t value;               // the caller's value of a get
};
static_assert(sizeof(VluPropRecord) == 104, "VluPropRecord is 104 bytes");

// Packet 0 of a manager command of the generic extension (12 bytes).
struct GpxManagerHeader {
    char name[8]; // NUL-terminated
    uint32_t command;
};
static_assert(sizeof(GpxManagerHeader) == 12, "GpxManagerHeader is 12 bytes");

#define VLU_MANAGER_NAME "VLUMD"
#define VLU_COMMAND_SET_PROPERTY 0x2301u
#define VLU_COMMAND_GET_PROPERTY 0x2302u

// A property of the virtual unit of the device's identity: read into buffer
// (*length bytes; on success *length becomes the manager's answer) or
// written from it. The manager's answer, OXS_STATUS_UNAVAILABLE when the
// generic extension is not registered. PASSIVE_LEVEL.
OxsStatus ZxVluGetProp(ZarvoDev *device, const char *name, void *buffer, uint32_t *length, uint32_t value);
OxsStatus ZxVluSetProp(ZarvoDev *device, const char *name, void *buffer, uint32_t length);
// A manager command of the generic extension: the header for `manager` and
// `command`, then the caller's packets, as packet command 2 of "GPX".
OxsStatus ZxGpxManagerPacketIocmd(const char *manager, uint32_t command, int32_t count, IocmdPacket *packets);
