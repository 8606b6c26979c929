// Overlapped device controls on the control device, storage queries and the
// funnelling state through the base driver, native disk access and the
// debugger trace.
#include "oxav_core.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/dm_iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "qvwin/debugapi.h"
#include "qvwin/ntddvol.h"
#include "qvwin/windows.h"
#include "qv/storport/ioctl.h"
#include "wolt_qv.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Lets a caller pass a null error pointer: the functions below then write to a scratch word
// instead of testing the pointer at each exit. The word is thread_local so that two threads which
// both ignore the error do not write the same memory.
uint32_t *error_or_local(uint32_t *error)
{
    static thread_local uint32_t unused;
    return error ? error : &unused;
}

constexpr DWORD kExtentsBytes = 1024;
constexpr uint32_t kVendorEEBytes = 512;
constexpr uint8_t kSenseBytes = 32;

// The direct pass-through request with its sense bytes behind it.
struct DirectRequest {
    SCSI_PASS_THROUGH_DIRECT header;
    uint8_t sense[kSenseBytes];
};

// One vendor command 0xEE: the Win32 error of the request, or 0 with the
// SCSI status in *scsiStatus.
DWORD send_vendor_ee(HANDLE h, uint8_t *data, uint8_t *scsiStatus)
{
    DirectRequest request;
    memset(&request, 0, sizeof request);
    // Length covers the pass-through header alone, while DeviceIoControl below gets the size of
    // the whole request, so that the sense bytes behind the header belong to the same buffer.
    request.header.Length = sizeof request.header;
    request.header.TargetId = 1;
    request.header.CdbLength = 10;
    request.header.SenseInfoLength = kSenseBytes;
    request.header.DataIn = SCSI_IOCTL_DATA_OUT;
    request.header.DataTransferLength = kVendorEEBytes;
    request.header.TimeOutValue = 30;
    request.header.DataBuffer = data;
    // The sense area is found by its offset from the start of the request, so the array must stay
    // inside DirectRequest.
    request.header.SenseInfoOffset = offsetof(DirectRequest, sense);
    const uint8_t cdb[10] = {0xEE, 0, 9, 0, 0, 0, 0, 0, 4, 0};
    memcpy(request.header.Cdb, cdb, sizeof cdb);
    DWORD returned = 0;
    // One buffer serves as input and output: the SCSI status comes back in the header. Success
    // here only means that the request was carried out, so the device's own verdict has to be read
    // from ScsiStatus.
    if (!DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request,
                         sizeof request, &returned, nullptr))
        return GetLastError();
    *scsiStatus = request.header.ScsiStatus;
    return 0;
}

// The packet records only the buffer's address, so the buffer must stay valid until the packet
// command has returned.
void set_packet(IocmdPacket &packet, uint32_t type, const void *buffer, uint32_t length)
{
    packet.packetType = type;
    packet.address = reinterpret_cast<uintptr_t>(buffer);
    packet.length = length;
}

pthread_once_t g_debugOnce = PTHREAD_ONCE_INIT;
// Written only inside the pthread_once routine and read after pthread_once has returned, so it
// needs no lock.
bool g_debugPrint;

void read_debug_switch(void)
{
    g_debugPrint = getenv("WinCoreDbgPrint") != nullptr;
}

} // namespace

int DsmDeviceIoControlOverlapped(DsmHandle *connection, DWORD code, void *input, DWORD inputSize,
                                 void *output, DWORD outputSize, OVERLAPPED *overlapped, uint32_t *error)
{
    error = error_or_local(error);
    if (!overlapped)
        return DsmDeviceIoControl(connection, code, input, inputSize, output, outputSize, nullptr, error);
    if (!connection || !connection->devicePath) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // The handle is opened on first use and kept in the connection for later calls. Null and
    // INVALID_HANDLE_VALUE both count as not open, so after a failed open, which stores
    // INVALID_HANDLE_VALUE, the next call tries again.
    if (connection->fileHandle == INVALID_HANDLE_VALUE || connection->fileHandle == nullptr)
        connection->fileHandle = CreateFileA(connection->devicePath, GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    if (connection->fileHandle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return -1;
    }
    DWORD returned = 0;
    if (DeviceIoControl(connection->fileHandle, code, input, inputSize, output, outputSize, &returned,
                        overlapped)) {
        *error = 0;
        return 0;
    }
    // A pending request is the caller's to collect.
    *error = GetLastError();
    return -1;
}

int platf_OxavCoreStorageQuery(const OxsDevIdUnion *identity, const void *query, void *output,
                               uint32_t outputSize, uint32_t *error)
{
    error = error_or_local(error);
    // Output and size must agree: a null output with size 8 gives true != false and is refused,
    // while a null output with size 0 passes as a query without an answer buffer.
    if (!identity || !query || (output == nullptr) != (outputSize == 0)) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    DsmHandle connection;
    int result = DsmOpen(&connection, error);
    if (result != 0)
        return result;
    uint32_t code = IOCTL_STORAGE_QUERY_PROPERTY;
    IocmdPacket packets[5];
    memset(packets, 0, sizeof packets);
    set_packet(packets[0], IOCMD_PACKET_INPUT, identity, sizeof *identity);
    set_packet(packets[1], IOCMD_PACKET_INPUT, &code, sizeof code);
    set_packet(packets[2], IOCMD_PACKET_INPUT, query, sizeof(STORAGE_PROPERTY_QUERY));
    set_packet(packets[3], IOCMD_PACKET_OUTPUT, output, outputSize);
    set_packet(packets[4], IOCMD_PACKET_OUTPUT, nullptr, 0);
    result = DsmPacketCommand(&connection, OXAV_BASE_MODULE, OXS_PKT_WIN_DEVICE_CONTROL, packets, 5, error);
    // The command's result is already saved and the close gets no error pointer, so the caller
    // sees the outcome of the command and not that of the close.
    DsmClose(&connection, nullptr, nullptr);
    return result;
}

int platf_OxavCoreGetAdapterDescriptor(const OxsDevIdUnion *identity, STORAGE_ADAPTER_DESCRIPTOR **descriptor,
                                       uint32_t *error)
{
    error = error_or_local(error);
    if (!identity || !descriptor) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    *descriptor = nullptr;
    STORAGE_PROPERTY_QUERY query = {StorageAdapterProperty, PropertyStandardQuery, {0}};
    STORAGE_DESCRIPTOR_HEADER header = {0, 0};
    // The first of two queries fetches just the descriptor header, whose Size field tells how many
    // bytes the whole descriptor needs; the second query then reads it into a buffer of that size.
    int result = platf_OxavCoreStorageQuery(identity, &query, &header, sizeof header, error);
    if (result != 0)
        return result;
    // A reported size below the structure is raised to the structure's size, so the caller can
    // read each fixed field. With a Size of 8, for example, the full structure is allocated, and
    // calloc leaves zero in whatever the driver does not fill.
    uint32_t size =
        header.Size < sizeof(STORAGE_ADAPTER_DESCRIPTOR) ? sizeof(STORAGE_ADAPTER_DESCRIPTOR) : header.Size;
    auto *answer = static_cast<STORAGE_ADAPTER_DESCRIPTOR *>(calloc(1, size));
    if (!answer) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    result = platf_OxavCoreStorageQuery(identity, &query, answer, size, error);
    if (result != 0) {
        free(answer);
        return result;
    }
    *descriptor = answer;
    return 0;
}

int platf_OxavCoreFunnelStatus(const OxsDevIdUnion *device, uint32_t *state, uint32_t *error)
{
    error = error_or_local(error);
    if (!device || !state) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // The engine's connection must have been set before this call; there is no fallback that opens
    // one.
    if (!g_woltDevDb) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    DmFunnelIoBlock block;
    memset(&block, 0, sizeof block);
    // The identity lookup fills the device field of the block, so the status command is sent only
    // when the lookup succeeded. The caller's state word stays untouched unless both steps
    // succeed.
    int result = WoltQV_GetDeviceId(&g_woltDevDb->connection, device, &block.device, error);
    if (result == 0)
        result = platf_OxavCoreDmIocmd(&g_woltDevDb->connection, DM_IOCMD_FUNNEL_IO_STATUS, &block,
                                       sizeof block, error);
    if (result == 0)
        *state = block.on;
    return result;
}

uint32_t OxavGetVolumeDiskExtents(const char *name, VOLUME_DISK_EXTENTS **extents)
{
    if (!name || !extents)
        return ERROR_INVALID_PARAMETER;
    *extents = nullptr;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD answer = OxavNtOpenDevice(name, &h);
    if (answer != 0)
        return answer;
    DWORD size = kExtentsBytes;
    auto *buffer = static_cast<VOLUME_DISK_EXTENTS *>(calloc(1, size));
    DWORD returned = 0;
    if (!buffer) {
        answer = ERROR_OUTOFMEMORY;
    } else if (DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer, size, &returned,
                               nullptr) &&
               returned <= size) {
        answer = 0;
    } else {
        // A call can succeed and still report more bytes than the buffer holds. GetLastError would
        // mean nothing then, so that case is turned into ERROR_MORE_DATA by hand and takes the
        // same retry.
        answer = returned > size ? ERROR_MORE_DATA : GetLastError();
        if (answer == ERROR_INSUFFICIENT_BUFFER || answer == ERROR_MORE_DATA) {
            // One extent a kilobyte is room enough for whatever the first
            // answer counted.
            size = (buffer->NumberOfDiskExtents ? buffer->NumberOfDiskExtents : 1) * kExtentsBytes;
            free(buffer);
            buffer = static_cast<VOLUME_DISK_EXTENTS *>(calloc(1, size));
            if (!buffer)
                answer = ERROR_OUTOFMEMORY;
            else if (DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer, size,
                                     &returned, nullptr))
                answer = 0;
            else
                answer = GetLastError();
        }
    }
    // Each path after a successful open comes through here, so the handle is closed once, and the
    // buffer is freed unless it is handed to the caller.
    OxavNtCloseDevice(h);
    if (answer != 0) {
        free(buffer);
        return answer;
    }
    *extents = buffer;
    return 0;
}

uint32_t OxavNtScsiVendorCmdEE(const char *name, uint32_t record)
{
    if (!name)
        return ERROR_INVALID_PARAMETER;
    auto *data = static_cast<uint8_t *>(calloc(1, kVendorEEBytes));
    if (!data)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The record goes out in the machine's own byte order; the other 508 bytes stay zero from
    // calloc.
    memcpy(data, &record, sizeof record);
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD answer = OxavNtOpenDevice(name, &h);
    uint8_t scsiStatus = 0;
    if (answer == 0)
        answer = send_vendor_ee(h, data, &scsiStatus);
    // A SCSI status other than good is tried once more.
    if (answer == 0 && scsiStatus != 0) {
        // Only a bad SCSI status earns a second try; a Win32 error from the first request is
        // returned at once. On the second try a Win32 error takes precedence, and ERROR_IO_DEVICE
        // stands for a status that is still not good.
        answer = send_vendor_ee(h, data, &scsiStatus);
        if (answer == 0 && scsiStatus != 0)
            answer = ERROR_IO_DEVICE;
    }
    if (h != INVALID_HANDLE_VALUE)
        OxavNtCloseDevice(h);
    free(data);
    return answer;
}

void WinCoreDebugPrint(const char *format, ...)
{
    pthread_once(&g_debugOnce, read_debug_switch);
    if (!g_debugPrint || !format)
        return;
    // vsnprintf cuts longer text at 2047 characters and always terminates it.
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    OutputDebugStringA(text);
}
