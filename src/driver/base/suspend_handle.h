// The handle of a timed suspension of one base device.
#pragma once

#include <cstdint>

struct ZarvoDev;

// Created by OxsSuspendDevice (non-paged pool "OxaA") and freed by
// OxsResumeDevice; a device also embeds one of its own (ZarvoDev::extOp) for
// the per-device extension operation. The flags are written under the lock of
// the device's id state, and waiters sleep on its channel.
struct OxsSuspendHandle {
    ZarvoDev *device;
    // Not used by the suspension: the owner of an embedded handle keeps its
    // operation's busy mark here.
    uint32_t busy;
    uint32_t waitAborted; // the wait of OxsSuspendDeviceStatus timed out
    int64_t timer;        // time-out id of the automatic resume, -1 for none
    uint32_t timedOut;    // the automatic resume has begun
    uint32_t autoResumed; // the automatic resume has finished
};
static_assert(sizeof(OxsSuspendHandle) == 32, "OxsSuspendHandle is 32 bytes");
