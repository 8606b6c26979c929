// The command wrapper on the base driver's control device "\\.\Zarvo2": a
// handle object that opens the device on its first command, one overlapped
// device control of the 56-byte named-module block per command (each with an
// event of its own), and the command call that turns the driver's status
// into a result. The pseudo-name library and the removal and installation
// tools link it.
//
// Results (the status out-parameter's meaning depends on the result):
//    0  done (status 0; for BaseCtlIocmd the driver answered 0 too)
//    1  BaseCtlIocmd: no handle object, no module name, or a name of 32
//       characters or more; status 0x0EBAD001, nothing sent
//   -1  a system call failed; status = its Win32 error
//   -2  status 0x0EBAD003 (BaseCtlOpen: no memory for the path) or
//       0x0EBAD001 (the command went pending on a handle found closed)
//   -3  the driver answered a non-zero OxsStatus; status = that status
//
// Nothing locks: each command has its own event and OVERLAPPED, so commands
// on one open object may overlap, but the object is set up, first used and
// closed by one thread.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/iocmd.h"
#include "qvwin/wintypes.h"

#define BASE_CTL_DEVICE "\\\\.\\Zarvo2"
// Carried by an object once it has been set up; the owner checks it before
// every command and before closing.
#define BASE_CTL_MARKER 0x4F4B0004u

typedef struct BaseCtlHandle {
    char *path;    // heap copy of BASE_CTL_DEVICE
    HANDLE device; // INVALID_HANDLE_VALUE until a command opens the device
    uint32_t marker;
} BaseCtlHandle;

static_assert(sizeof(IocmdRequest) == 56, "the named-module block is 56 bytes");

#ifdef __cplusplus
extern "C" {
#endif

// Stores the path and an unopened device; the caller clears the object first
// and sets the marker afterwards. The status out-parameter is required.
int BaseCtlOpen(BaseCtlHandle *handle, uint32_t *status);
// One named-module block sent as `request` and received into `reply` (which
// may be the same block); the block's status word is not looked at.
int BaseCtlDeviceIoControl(BaseCtlHandle *handle, IocmdRequest *request, IocmdRequest *reply,
                           uint32_t *status);
// Builds the block for `module` and `command` over the data buffer, sends it
// and maps the driver's status.
int BaseCtlIocmd(BaseCtlHandle *handle, const char *module, uint32_t command, void *data, uint32_t length,
                 uint32_t *status);
// Zeroes `block` and fills it for `module` (31 characters at most) and
// `command` over the data buffer: 0, or 1 (block untouched) for a missing name
// or one that does not fit.
int BaseCtlBuildBlock(IocmdRequest *block, const char *module, uint32_t command, void *data, uint32_t length);
// Closes the device (when it was opened) and frees the path of an object that
// carries the marker, and clears the marker; any other object is left alone.
void BaseCtlClose(BaseCtlHandle *handle);

#ifdef __cplusplus
}
#endif
