// Device groups: sets of device ids whose inferior devices are suspended and
// resumed together and whose classes of I/O can be blocked.
//
// An id joins a group with a device. With an exported device it becomes an
// exported member, and that device its group member device; the devices
// created on its column afterwards are stacked above it and are the
// member's inferior devices. With any other device it becomes an imported
// member. The group's lock guards its member lists, busy count, value and
// class-block counters; "ZarvoDeviceGroupLock" guards the global list and the
// reference counts. Adding or removing an exported member waits while an
// inferior suspension is in progress (busy), so the exported member list is
// stable while busy is raised. Everything here runs at PASSIVE_LEVEL, except
// the value access and the lookup (up to DISPATCH_LEVEL).
#pragma once

#include <cstdint>

#include "devid_state.h"
#include "oxs_status.h"
#include "zarvo_dev.h"

// A new, empty group on the global list; never null (waits for memory).
OxsDeviceGroup *OxsCreateDeviceGroup(void);
// Takes the group off the global list, waits until no lookup reference is
// left, and frees it. The caller has removed all members; any left are
// dropped from it (and an error logged).
void OxsDestroyDeviceGroup(OxsDeviceGroup *group);

// The group with one more reference when it is on the global list, else null.
// The address is only compared, never followed, until it is found, so a
// caller's stale or made-up handle is safe. Released by OxsDeviceGroupRelease.
OxsDeviceGroup *OxsDeviceGroupLookup(const void *group);
void OxsDeviceGroupRelease(OxsDeviceGroup *group);
// The value word of base commands 140 and 141: 0, or OXS_STATUS_NOT_FOUND
// when the handle names no live group.
OxsStatus OxsDeviceGroupGetValue(uint64_t handle, uint32_t *value);
OxsStatus OxsDeviceGroupSetValue(uint64_t handle, uint32_t value);

// Adds the id of dev to the group (exported or imported, by dev->exported);
// an id already in a group on that side is left as it is.
void OxsAddDeviceToGroup(OxsDeviceGroup *group, ZarvoDev *dev);
// Takes the id of dev out of the group; the id's group references are
// cleared.
void OxsRemoveDeviceFromGroup(OxsDeviceGroup *group, ZarvoDev *dev);

// Suspends (simply, waiting for them to drain) the device directly above the
// group member device of every exported member; the resume lets them go.
// Pairs nest.
void OxsSuspendInferiorDevicesInGroup(OxsDeviceGroup *group);
void OxsResumeInferiorDevicesInGroup(OxsDeviceGroup *group);

// Control bits of OxavControlInferiorIo: bit n raises class-block counter n,
// bit 16 + n lowers it (n = OXS_GROUP_BLOCK_*).
#define OXS_INFERIOR_BLOCK(n) (1u << (n))
#define OXS_INFERIOR_UNBLOCK(n) (1u << (16 + (n)))

// When the id is an imported member of a group: with the group's inferior
// devices suspended, applies the control to the ids of the exported members
// (nested groups first) and then to the group's class-block counters. A
// counter never goes below 0. Other ids are left alone; out is not written.
// Returns 0.
int32_t OxavControlInferiorIo(uint32_t control, uint32_t *out, OxsDeviceIdState *state);

// 1 when a device below dev in its column is its id's group member device.
int32_t OxsDeviceIsInferior(ZarvoDev *dev);
