// The driver handle and the two command ioctls on the multipath driver's
// control device.
#include "oxav_mpapi/dsm_access.h"

#include "qvwin/windows.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Takes the status writes of callers that pass no status pointer; its value is never read back.
uint32_t g_unusedStatus;

// Each entry point swaps its status pointer through here first, so the code below can write
// *status without testing for null.
uint32_t *status_or_local(uint32_t *status)
{
    return status ? status : &g_unusedStatus;
}

} // namespace

// Only prepares the handle: no device is touched, so a missing driver shows up at the first
// command and not here.
int DsmOpen(DsmHandle *handle, uint32_t *status)
{
    status = status_or_local(status);
    if (!handle) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    memset(handle, 0, sizeof *handle);
    // The zeroed field is not the "not open" value that CreateFileA returns on failure, so it is
    // set explicitly.
    handle->fileHandle = INVALID_HANDLE_VALUE;
    handle->marker = DSM_HANDLE_MARKER;
    // The handle owns this copy until DsmClose frees it.
    handle->devicePath = strdup(DSM_CONTROL_DEVICE);
    if (!handle->devicePath) {
        *status = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    *status = 0;
    return 0;
}

// The marker test keeps a handle that DsmOpen never filled from having stray values closed and
// freed. The marker survives the close, so a second call passes the test and finds nothing left to
// release.
int DsmClose(DsmHandle *handle, uint32_t *, uint32_t *status)
{
    status = status_or_local(status);
    if (!handle || handle->marker != DSM_HANDLE_MARKER) {
        *status = MPAPI_ERR_NOT_INITIALIZED;
        return -2;
    }
    if (handle->fileHandle != INVALID_HANDLE_VALUE && handle->fileHandle != nullptr)
        CloseHandle(handle->fileHandle);
    handle->fileHandle = INVALID_HANDLE_VALUE;
    free(handle->devicePath);
    // A null path also makes DsmDeviceIoControl refuse the closed handle, so it cannot reopen the
    // device.
    handle->devicePath = nullptr;
    *status = 0;
    return 0;
}

// Runs one ioctl to its end, although the device is opened for overlapped I/O. It returns 0, -2
// for a bad handle, or -1 with the Windows error in *status.
int DsmDeviceIoControl(DsmHandle *handle, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                       DWORD *returned, uint32_t *status)
{
    status = status_or_local(status);
    DWORD unusedReturned;
    // GetOverlappedResult needs a place for the byte count even when the caller has no use for it.
    if (!returned)
        returned = &unusedReturned;
    *returned = 0;
    if (!handle || !handle->devicePath) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // Each call has its own event, so commands running at the same time on one handle do not wake
    // each other.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event) {
        *status = GetLastError();
        return -1;
    }
    int result = 0;
    // The device opens on its first use and stays open until DsmClose; a
    // failed open is kept as the invalid handle, so the next command tries
    // again.
    if (handle->fileHandle == INVALID_HANDLE_VALUE || handle->fileHandle == nullptr)
        handle->fileHandle =
            CreateFileA(handle->devicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    if (handle->fileHandle == INVALID_HANDLE_VALUE) {
        *status = GetLastError();
        result = -1;
    } else {
        OVERLAPPED overlapped;
        memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = event;
        if (DeviceIoControl(handle->fileHandle, code, in, inSize, out, outSize, returned, &overlapped)) {
            *status = 0;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            // Waiting with TRUE is required: the OVERLAPPED lies on this stack and the buffers are
            // the caller's, so none of them may go away while the driver still works on the
            // request.
            if (GetOverlappedResult(handle->fileHandle, &overlapped, returned, TRUE)) {
                *status = 0;
            } else {
                *status = GetLastError();
                result = -1;
            }
        } else {
            *status = GetLastError();
            result = -1;
        }
    }
    // Closed last, once any GetLastError value is stored, because CloseHandle may change it.
    CloseHandle(event);
    return result;
}

int DsmExtensionCommand(DsmHandle *handle, const char *module, uint32_t command, void *data, uint32_t length,
                        uint32_t *status)
{
    status = status_or_local(status);
    if (!handle || !module) {
        *status = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    // The block holds at most 31 characters and the terminator: a longer
    // name would reach the driver as another module's.
    if (strlen(module) >= IOCMD_MODULE_NAME_BYTES) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    IocmdRequest block;
    // Clears the status word and the tail of the name as well, so no stack bytes reach the driver.
    memset(&block, 0, sizeof block);
    strcpy(block.module, module);
    block.command = command;
    // Only the address travels in the block, so the caller's data must stay valid until the call
    // returns.
    block.data = reinterpret_cast<uintptr_t>(data);
    block.length = static_cast<int32_t>(length);
    DWORD returned = 0;
    // One block serves as input and output: the driver's answer overwrites the request.
    int result = DsmDeviceIoControl(handle, IOCTL_OXAV_IOCMD, &block, sizeof block, &block, sizeof block,
                                    &returned, status);
    if (result != 0)
        return result;
    // The ioctl itself can succeed while the driver refuses the command; -3 tells that case from
    // the -1 of a failed system call.
    if (block.status != 0) {
        *status = block.status;
        return -3;
    }
    return 0;
}

int DsmPacketCommand(DsmHandle *handle, const char *module, uint32_t command, const IocmdPacket *packets,
                     uint32_t count, uint32_t *status)
{
    status = status_or_local(status);
    // The upper limit on count guards the memcpy into the fixed-size block below.
    if (!handle || !module || !packets || count == 0 || count > IOCMD_PACKET_MAX) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    if (strlen(module) >= IOCMD_MODULE_NAME_BYTES) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    PacketIocmdRequest block;
    memset(&block, 0, sizeof block);
    strcpy(block.module, module);
    block.command = command;
    block.count = count;
    // The packet descriptors are copied, but the buffers they point to stay the caller's.
    memcpy(block.packets, packets, count * sizeof(IocmdPacket));
    DWORD returned = 0;
    int result = DsmDeviceIoControl(handle, IOCTL_OXAV_PACKET_IOCMD, &block, sizeof block, &block,
                                    sizeof block, &returned, status);
    if (result != 0)
        return result;
    if (block.status != 0) {
        *status = block.status;
        return -3;
    }
    return 0;
}

int MpapiDriverTransport(DsmHandle *handle, const char *module, uint32_t command, void *data, uint32_t length,
                         uint32_t *status)
{
    status = status_or_local(status);
    if (!handle) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // DsmExtensionCommand does not test the marker, so a handle that was never opened is stopped
    // here.
    if (handle->marker != DSM_HANDLE_MARKER) {
        *status = MPAPI_ERR_NOT_INITIALIZED;
        return -2;
    }
    int result = DsmExtensionCommand(handle, module, command, data, length, status);
    if (result == 0)
        *status = 0;
    return result;
}
