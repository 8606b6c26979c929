// Native opens of disks and partitions and SCSI pass-through on them, for
// the array identification modules.
#include "oxav_mpapi/dsm_access.h"

#include "qvwin/windows.h"
#include "qvwin/winternl.h"
#include "qv/storport/ioctl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// Opens disks by their native path, using functions looked up in ntdll at run time, and sends them
// SCSI commands that read data. An open converts the name, makes sure the lookups succeeded and
// then calls NtOpenFile. The command functions open, send, copy the answer out and close within
// one call, while OxavNtOpenDevice leaves the handle to its caller, who returns it through
// OxavNtCloseDevice. Results are Win32 error codes, with 0 for success.
typedef NTSTATUS (*NtOpenFileFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
typedef NTSTATUS (*NtFsControlFileFn)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, ULONG, PVOID,
                                      ULONG, PVOID, ULONG);
typedef NTSTATUS (*NtCloseFn)(HANDLE);
typedef VOID (*RtlInitUnicodeStringFn)(PUNICODE_STRING, PCWSTR);
typedef ULONG (*RtlNtStatusToDosErrorFn)(NTSTATUS);

// Resolved once per process; a race only repeats a lookup.
NtOpenFileFn g_ntOpenFile;
NtFsControlFileFn g_ntFsControlFile;
NtCloseFn g_ntClose;
RtlInitUnicodeStringFn g_rtlInitUnicodeString;
RtlNtStatusToDosErrorFn g_rtlNtStatusToDosError;

// Size in characters of the path buffers. The conversion functions take no length, so a caller's
// wide buffer must have room for this many WCHARs.
constexpr size_t kWideChars = 260;
// Layout of the single request buffer: the header must end before byte 60, sense data fills bytes
// 60 to 91, and the data starts at 60 + 32 = 92.
constexpr uint32_t kSenseOffset = 60;
constexpr uint32_t kDataOffset = 92;
constexpr uint32_t kSenseBytes = 32;

// A failed lookup leaves the slot null, so the next load tries it again.
template <typename T> void resolve(HMODULE ntdll, T &slot, const char *name)
{
    if (!slot)
        slot = reinterpret_cast<T>(GetProcAddress(ntdll, name));
}

DWORD widen(const char *text, WCHAR *wide)
{
    // The length -1 converts the terminator too; a text that does not fit gives 0 and so an error,
    // not a cut path.
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, static_cast<int>(kWideChars)) == 0)
        return GetLastError();
    return 0;
}

// Opens the disk natively: 0 and the handle, or the Win32 error.
DWORD open_native(const char *disk, HANDLE *handle)
{
    *handle = INVALID_HANDLE_VALUE;
    WCHAR path[kWideChars];
    DWORD error = OxavDevNameToNtPath(disk, path);
    if (error)
        return error;
    if (!OxavLoadNtApis())
        return ERROR_PROC_NOT_FOUND;
    UNICODE_STRING name;
    // The UNICODE_STRING points into path without copying it, so path must stay alive until the
    // open returns.
    g_rtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    memset(&io, 0, sizeof io);
    HANDLE h = INVALID_HANDLE_VALUE;
    // The synchronous option needs SYNCHRONIZE access, and lets DeviceIoControl be called later
    // without an OVERLAPPED. Pass-through requests need both read and write access.
    NTSTATUS status = g_ntOpenFile(&h, SYNCHRONIZE | FILE_READ_DATA | FILE_WRITE_DATA, &attributes, &io,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_NONALERT);
    // Negative NTSTATUS values are warnings and errors. The open may succeed while the status
    // block reports a failure; the handle then exists and has to be closed.
    if (status < 0 || io.u.Status < 0) {
        if (status >= 0)
            g_ntClose(h);
        return g_rtlNtStatusToDosError(status < 0 ? status : io.u.Status);
    }
    *handle = h;
    return 0;
}

// One pass-through request with a 6- or 10-byte CDB and data from the
// device into `buffer` (kDataOffset + dataLength bytes).
bool send_pass_through(HANDLE h, const uint8_t *cdb, uint8_t cdbLength, uint32_t dataLength, uint32_t timeout,
                       uint8_t *buffer, DWORD bufferLength, DWORD *error)
{
    // Clearing matters to the callers: they read the SCSI status even after a failed request, and
    // it stays 0 unless the driver filled it in.
    memset(buffer, 0, bufferLength);
    SCSI_PASS_THROUGH header;
    memset(&header, 0, sizeof header);
    header.Length = sizeof header;
    header.PathId = 0;
    header.TargetId = 1;
    header.Lun = 0;
    header.CdbLength = cdbLength;
    header.SenseInfoLength = kSenseBytes;
    header.DataIn = SCSI_IOCTL_DATA_IN;
    header.DataTransferLength = dataLength;
    header.TimeOutValue = timeout;
    header.DataBufferOffset = kDataOffset;
    header.SenseInfoOffset = kSenseOffset;
    // The header's CDB array has 16 bytes, so cdbLength must not exceed that.
    memcpy(header.Cdb, cdb, cdbLength);
    memcpy(buffer, &header, sizeof header);
    DWORD returned = 0;
    // One buffer serves as input and output, because sense and data come back at offsets inside
    // it. True means only that the request was carried out; the device may still have refused the
    // command, which the SCSI status tells.
    if (DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buffer, bufferLength, buffer, bufferLength, &returned,
                        nullptr)) {
        *error = 0;
        return true;
    }
    *error = GetLastError();
    return false;
}

uint8_t scsi_status_of(const uint8_t *buffer)
{
    return reinterpret_cast<const SCSI_PASS_THROUGH *>(buffer)->ScsiStatus;
}

} // namespace

int OxavLoadNtApis(void)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll) {
        resolve(ntdll, g_ntOpenFile, "NtOpenFile");
        resolve(ntdll, g_ntFsControlFile, "NtFsControlFile");
        resolve(ntdll, g_ntClose, "NtClose");
        resolve(ntdll, g_rtlInitUnicodeString, "RtlInitUnicodeString");
        resolve(ntdll, g_rtlNtStatusToDosError, "RtlNtStatusToDosError");
    }
    // One missing function fails the whole set, so after success the pointers can be called
    // without further checks.
    return g_ntOpenFile && g_ntFsControlFile && g_ntClose && g_rtlInitUnicodeString &&
           g_rtlNtStatusToDosError;
}

DWORD OxavAnsiToWide(const char *text, WCHAR *wide)
{
    if (!text || !wide)
        return ERROR_INVALID_PARAMETER;
    return widen(text, wide);
}

DWORD OxavDevNameToNtPath(const char *name, WCHAR *wide)
{
    if (!name || !wide)
        return ERROR_INVALID_PARAMETER;
    char path[kWideChars];
    unsigned disk = 0, partition = 0;
    int consumed = 0;
    // Tried before the plain disk form, which would also match "harddisk2\Partition1" and lose the
    // partition. %n does not count towards the result, so 2 means that both numbers were read.
    if (sscanf(name, "harddisk%u\\Partition%u%n", &disk, &partition, &consumed) == 2) {
        snprintf(path, sizeof path, "\\Device\\harddisk%u\\Partition%u", disk, partition);
    } else if (sscanf(name, "harddisk%u", &disk) == 1 || sscanf(name, "\\\\.\\harddisk%u", &disk) == 1) {
        // Partition0 stands for the whole disk.
        snprintf(path, sizeof path, "\\Device\\harddisk%u\\Partition0", disk);
    } else if (strncasecmp(name, "\\Device\\", 8) == 0) {
        snprintf(path, sizeof path, "%s", name);
    } else if (strlen(name) > 3 && name[1] == '\\') {
        snprintf(path, sizeof path, "%s", name);
        path[1] = '?';
        path[2] = '?';
    } else {
        disk = static_cast<unsigned>(strtoul(name, nullptr, 10));
        snprintf(path, sizeof path, "\\Device\\harddisk%u\\Partition0", disk);
    }
    return widen(path, wide);
}

DWORD OxavNtOpenDevice(const char *name, HANDLE *handle)
{
    if (!name || !handle)
        return ERROR_INVALID_PARAMETER;
    return open_native(name, handle);
}

void OxavNtCloseDevice(HANDLE handle)
{
    if (handle != INVALID_HANDLE_VALUE && g_ntClose)
        g_ntClose(handle);
}

// Needs room for 24 bytes in result. A first attempt that ends with a non-zero SCSI status is
// repeated once, and only the second answer is then judged; a request that fails without such a
// status is not repeated.
DWORD OxavNtScsiVendorCmdEF(const char *disk, uint8_t *result)
{
    if (!disk || !result)
        return ERROR_INVALID_PARAMETER;
    HANDLE h;
    DWORD error = open_native(disk, &h);
    if (error)
        return error;
    const uint8_t cdb[10] = {0xEF, 0, 8, 0, 0, 0, 0, 0, 24, 0};
    // 92 bytes before the data plus 512 bytes of data.
    constexpr DWORD kLength = 604;
    uint8_t buffer[kLength];
    bool ok = send_pass_through(h, cdb, sizeof cdb, 512, 30, buffer, kLength, &error);
    DWORD answer;
    if (ok && scsi_status_of(buffer) == 0) {
        memcpy(result, buffer + kDataOffset, 24);
        answer = 0;
    } else if (!ok && scsi_status_of(buffer) == 0) {
        answer = error;
    } else {
        ok = send_pass_through(h, cdb, sizeof cdb, 512, 30, buffer, kLength, &error);
        const uint8_t *sense = buffer + kSenseOffset;
        uint8_t status = scsi_status_of(buffer);
        // Check condition with sense key 5, illegal request, and the additional code 0x26/0x02.
        // This refusal is reported as success with a marker in place of data.
        if (status == 2 && (sense[2] & 0x0F) == 5 && sense[7] == 10 && sense[12] == 0x26 &&
            sense[13] == 0x02) {
            uint16_t marker = 548;
            // Only the first two bytes are written: 548 is 0x0224, stored little-endian as 24 02
            // in hexadecimal. The other 22 bytes of result keep their old contents.
            memcpy(result, &marker, sizeof marker);
            answer = 0;
        } else if (status != 0) {
            answer = ERROR_IO_DEVICE;
        } else if (!ok) {
            answer = error;
        } else {
            memcpy(result, buffer + kDataOffset, 24);
            answer = 0;
        }
    }
    g_ntClose(h);
    return answer;
}

DWORD OxavNtScsiInquiry(const char *disk, uint8_t evpd, uint8_t page, void *data, uint32_t allocationLength)
{
    return OxavNtScsiInquirySense(disk, evpd, page, data, allocationLength, nullptr);
}

DWORD OxavNtScsiInquirySense(const char *disk, uint8_t evpd, uint8_t page, void *data,
                             uint32_t allocationLength, uint8_t *sense)
{
    // Done before the argument check, so the caller finds no stale sense after any failure.
    if (sense)
        memset(sense, 0, OXAV_NT_SENSE_BYTES);
    // The allocation length has two bytes in the command, high byte first: 512 is sent as 0x02,
    // 0x00.
    if (!disk || !data || allocationLength == 0 || allocationLength > 0xFFFF)
        return ERROR_INVALID_PARAMETER;
    HANDLE h;
    DWORD error = open_native(disk, &h);
    if (error)
        return error;
    const uint8_t cdb[6] = {0x12,
                            evpd,
                            page,
                            static_cast<uint8_t>(allocationLength >> 8),
                            static_cast<uint8_t>(allocationLength & 0xFF),
                            0};
    DWORD length = allocationLength + kDataOffset;
    uint8_t *buffer = static_cast<uint8_t *>(malloc(length));
    if (!buffer) {
        g_ntClose(h);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    bool ok = send_pass_through(h, cdb, sizeof cdb, allocationLength, 15, buffer, length, &error);
    // A command that ended in a check condition carries no data: it fails,
    // with its sense for the caller that wants to tell why.
    if (ok && scsi_status_of(buffer) != 0) {
        ok = false;
        // The request itself left error at 0, which would be returned as success.
        error = ERROR_IO_DEVICE;
        if (sense)
            memcpy(sense, buffer + kSenseOffset, OXAV_NT_SENSE_BYTES);
    }
    // Copies the full allocation length, so data must be that large; what the device did not fill
    // is zero.
    if (ok)
        memcpy(data, buffer + kDataOffset, allocationLength);
    free(buffer);
    g_ntClose(h);
    return ok ? 0 : error;
}
