// The named-module command on the base driver's control device.
#include "pn/base_ctl.h"

#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/windows.h"

#include <stdlib.h>
#include <string.h>

// Carries one command from a module name and data buffer to the control device and waits for its
// answer. BaseCtlOpen only prepares the object; BaseCtlIocmd builds a block on its stack and
// passes it to BaseCtlDeviceIoControl, which opens the device when needed. The path must therefore
// live as long as the object. Transport failures and driver refusals stay apart: the driver's
// status is read only after the transfer itself has succeeded.
int BaseCtlOpen(BaseCtlHandle *handle, uint32_t *status)
{
    handle->path = strdup(BASE_CTL_DEVICE);
    handle->device = INVALID_HANDLE_VALUE;
    if (!handle->path) {
        *status = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    *status = 0;
    return 0;
}

int BaseCtlDeviceIoControl(BaseCtlHandle *handle, IocmdRequest *request, IocmdRequest *reply,
                           uint32_t *status)
{
    uint32_t unused;
    if (!status)
        status = &unused;
    // Auto-reset and unsignalled, one for each call, so that another command finishing on the same
    // device cannot end this wait.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event) {
        *status = GetLastError();
        return -1;
    }
    // A failed open stays INVALID_HANDLE_VALUE, so the next command tries
    // again; an open device stays open until the owner closes the object.
    if (handle->device == INVALID_HANDLE_VALUE) {
        handle->device = CreateFileA(
            handle->path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle->device == INVALID_HANDLE_VALUE) {
            *status = GetLastError();
            CloseHandle(event);
            return -1;
        }
    }
    // The system writes here until the operation ends, so the function must not return while it is
    // pending; the TRUE passed to GetOverlappedResult ensures the wait.
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event;
    DWORD returned = 0;
    int result = 0;
    // On an overlapped handle the call may finish at once or report ERROR_IO_PENDING; both paths
    // can end in success.
    if (DeviceIoControl(handle->device, IOCTL_OXAV_IOCMD, request, sizeof *request, reply, sizeof *reply,
                        &returned, &overlapped)) {
        *status = 0;
    } else if (GetLastError() == ERROR_IO_PENDING) {
        if (handle->device == INVALID_HANDLE_VALUE) {
            *status = MPAPI_ERR_INVALID_ARG;
            result = -2;
        } else if (GetOverlappedResult(handle->device, &overlapped, &returned, TRUE)) {
            *status = 0;
        } else {
            *status = GetLastError();
            result = -1;
        }
    } else {
        *status = GetLastError();
        result = -1;
    }
    CloseHandle(event);
    return result;
}

int BaseCtlBuildBlock(IocmdRequest *block, const char *module, uint32_t command, void *data, uint32_t length)
{
    // The field holds 31 characters and the terminator; a longer name would
    // reach the driver as another module's, so it is refused like a missing one.
    if (!module || strlen(module) >= IOCMD_MODULE_NAME_BYTES)
        return 1;
    // Clears the status word and the bytes after the name, so no stale stack contents reach the
    // driver.
    memset(block, 0, sizeof *block);
    strcpy(block->module, module);
    block->command = command;
    // Only the address and length are stored, so the caller's buffer must stay valid until the
    // command returns.
    block->data = reinterpret_cast<uintptr_t>(data);
    block->length = static_cast<int32_t>(length);
    return 0;
}

int BaseCtlIocmd(BaseCtlHandle *handle, const char *module, uint32_t command, void *data, uint32_t length,
                 uint32_t *status)
{
    uint32_t unused;
    if (!status)
        status = &unused;
    IocmdRequest block;
    if (!handle || BaseCtlBuildBlock(&block, module, command, data, length) != 0) {
        *status = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    // One block serves both directions, so the status read below is the driver's reply. An answer
    // of 0x8101, for example, makes this call return 0, and the caller then gets -3 with 0x8101 in
    // status.
    int result = BaseCtlDeviceIoControl(handle, &block, &block, status);
    if (result != 0)
        return result;
    if (block.status != 0) {
        *status = block.status;
        return -3;
    }
    *status = 0;
    return 0;
}

void BaseCtlClose(BaseCtlHandle *handle)
{
    // Clearing the marker below makes a second close harmless, and an object zeroed but never
    // prepared is skipped too.
    if (!handle || handle->marker != BASE_CTL_MARKER)
        return;
    if (handle->device != INVALID_HANDLE_VALUE)
        CloseHandle(handle->device);
    handle->device = INVALID_HANDLE_VALUE;
    free(handle->path);
    handle->path = nullptr;
    handle->marker = 0;
}
