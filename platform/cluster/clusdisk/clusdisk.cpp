// The "Physical Disk" resource library: a resource is bound by its
// DiskSignature (the MBR's four bytes at offset 440) and is online where one
// of this node's disks carries it. No reservations are taken.
#include "qvwin/fileapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/resapi.h"
#include "qvwin/winerror.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Host callbacks shared by every resource in this library. Startup stores them before it hands out
// the function table, and the entry points behind that table report and log through them, so
// Startup has to succeed first.
PSET_RESOURCE_STATUS_ROUTINE setStatus = nullptr;
PLOG_EVENT_ROUTINE logEvent = nullptr;

// Per-resource state, created by Open, passed back as the RESID and freed by Close. Both settings
// are read once in Open, so a later change to the parameters is not seen by an already open
// resource.
struct Disk {
    RESOURCE_HANDLE handle;
    DWORD signature;
    bool sharedVolume;
};

// Yields 0 when the Parameters key or the value is missing. For DiskSignature that 0 matches no
// disk, and for SharedVolume it means false.
DWORD parameter(HKEY key, const char16_t *name)
{
    HKEY params = nullptr;
    DWORD value = 0, size = 4, type = 0;
    if (ClusterRegOpenKey(key, u"Parameters", KEY_READ, &params) == 0) {
        ClusterRegQueryValue(params, name, &type, reinterpret_cast<BYTE *>(&value), &size);
        ClusterRegCloseKey(params);
    }
    return value;
}

// The number of this node's first disk that carries the signature, or -1.
int find_disk(DWORD signature)
{
    // A zero signature stops the loop before its first pass, so a resource without a signature
    // never binds to an unsigned disk.
    for (int n = 0; n < 64 && signature; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%d", n);
        HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
        // Disk numbers may have gaps, so a number that does not open is skipped rather than ending
        // the search.
        if (h == INVALID_HANDLE_VALUE)
            continue;
        uint8_t block[4096] = {};
        DWORD got = 0, found = 0;
        // The signature occupies bytes 440 to 443, so at least 444 bytes must have arrived.
        bool read = ReadFile(h, block, 512, &got, nullptr) && got >= 444;
        CloseHandle(h);
        if (read) {
            std::memcpy(&found, block + 440, 4);
            if (found == signature)
                return n;
        }
    }
    return -1;
}

void report(Disk *d, CLUSTER_RESOURCE_STATE state)
{
    RESOURCE_STATUS s{state, 0, 0, nullptr};
    setStatus(d->handle, &s);
}

RESID WINAPI Open(LPCWSTR, HKEY key, RESOURCE_HANDLE handle)
{
    return new Disk{handle, parameter(key, u"DiskSignature"), parameter(key, u"SharedVolume") == 1};
}

VOID WINAPI Close(RESID id)
{
    delete static_cast<Disk *>(id);
}

DWORD WINAPI Online(RESID id, LPHANDLE)
{
    auto *d = static_cast<Disk *>(id);
    // The disk is searched for anew on each call because only the signature is kept, not the disk
    // number.
    int n = find_disk(d->signature);
    if (n < 0) {
        logEvent(d->handle, LOG_ERROR, u"No disk of this node carries the signature %1!x!.\n", d->signature);
        return ERROR_RESOURCE_NOT_FOUND;
    }
    logEvent(d->handle, LOG_INFORMATION, u"Online on disk %1!u!.\n", static_cast<unsigned>(n));
    // The state is reported before returning success, so the resource never passes through a
    // pending answer.
    report(d, ClusterResourceOnline);
    return ERROR_SUCCESS;
}

DWORD WINAPI Offline(RESID id)
{
    auto *d = static_cast<Disk *>(id);
    logEvent(d->handle, LOG_INFORMATION, u"Offline.\n");
    report(d, ClusterResourceOffline);
    return ERROR_SUCCESS;
}

VOID WINAPI Terminate(RESID) {}

BOOL WINAPI Alive(RESID)
{
    return TRUE;
}

DWORD WINAPI Control(RESID id, DWORD code, PVOID, DWORD, PVOID out, DWORD outSize, LPDWORD returned)
{
    auto *d = static_cast<Disk *>(id);
    switch (code) {
    case CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO: {
        int n = find_disk(d->signature);
        if (n < 0)
            return ERROR_RESOURCE_NOT_FOUND;
        // {disk number entry, end mark}
        uint32_t list[4] = {CLUSPROP_SYNTAX_DISK_NUMBER, 4, static_cast<uint32_t>(n),
                            CLUSPROP_SYNTAX_ENDMARK};
        // The size, 16 bytes, is set before the buffer check, so a caller can ask with no buffer
        // and retry. Disk 2 gives the entry syntax, 4, 2, end mark.
        if (returned)
            *returned = sizeof list;
        if (!out || outSize < sizeof list)
            return ERROR_MORE_DATA;
        std::memcpy(out, list, sizeof list);
        return ERROR_SUCCESS;
    }
    case CLUSCTL_RESOURCE_STORAGE_GET_SHARED_VOLUME_INFO:
        if (returned)
            *returned = 0;
        // The result code alone is the answer; no data is returned.
        return d->sharedVolume ? ERROR_SUCCESS : ERROR_INVALID_FUNCTION;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

CLRES_FUNCTION_TABLE table = {
    CLRES_V1_FUNCTION_SIZE,
    CLRES_VERSION_V1_00,
    {{Open, Close, Online, Offline, Terminate, Alive, Alive, nullptr, nullptr, Control, nullptr}}};

} // namespace

extern "C" __attribute__((visibility("default"))) DWORD
Startup(LPCWSTR type, DWORD minVersion, DWORD maxVersion, PSET_RESOURCE_STATUS_ROUTINE status,
        PLOG_EVENT_ROUTINE log, PCLRES_FUNCTION_TABLE *out)
{
    // Version 1.00 must lie within the caller's range, both ends included.
    if (minVersion > CLRES_VERSION_V1_00 || maxVersion < CLRES_VERSION_V1_00)
        return ERROR_REVISION_MISMATCH;
    if (!type || std::u16string_view(type) != u"Physical Disk")
        return ERROR_MOD_NOT_FOUND;
    setStatus = status;
    logEvent = log;
    *out = &table;
    return ERROR_SUCCESS;
}
