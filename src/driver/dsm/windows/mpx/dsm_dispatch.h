// The Windows half of the request path (see dsm_dispatch.cpp).
#pragma once

#include <cstdint>

struct DsmPirp;
struct MpPirp;
struct MpxDevice;

// Device controls the layer answers on a multipath disk.
#define MPX_IOCTL_VOLUME_IDENTITY 0x2DE680u    // the volume's 40-byte identity
#define MPX_IOCTL_BLOCK_SIZE_OR_LUNZ 0x2DE688u // 1 when the volume's first path is a LUNZ
// Commands of the Windows command callout.
#define MPX_WIN_IOCMD_SUSPEND 31u
#define MPX_WIN_IOCMD_RESUME 32u

// Nonzero when the path may carry the request (adapter transfer size, MPIO's
// identifier list, the device's active mark). volLock held.
int32_t MpxDsmWinConsiderPathForIo(MpxDevice *path, MpPirp *request);
// Throttle and resume the I/O of the path's volume at MPIO.
void MpxDsmWinTrottleIo(MpxDevice *path);
void MpxDsmWinResumeIo(MpxDevice *path);
// Commands 31 (suspend) and 32 (resume) on a 4-byte user device number.
uint32_t MpxWinSuspendVolIo(uint32_t command, void *buffer, uint32_t size);
// The Windows-level command callout: 31, 32; 90, 265, 272 not allowed.
uint32_t MpxWinIocmd(uint32_t command, void *buffer, uint32_t size);
// 1 when the layer answered the device control itself.
int32_t MpxDsmWinIoctlHook(MpxDevice *device, DsmPirp *pirp);
// Installs the request path's platform hooks and copies the driver's
// parameters into the engine's options; called by the platform start.
void MpxDsmWinInstallRequestPath(void);
