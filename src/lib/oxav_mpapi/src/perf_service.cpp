// The driver's performance service switched on or off (multipath command
// 312), and the file that keeps the newest cooked performance data for the
// library's other processes: "quorvanel_pmi.txt" beside the library, written
// under the exclusive and read under the shared byte-range lock of its
// companion ".lock" file.
#include "manage_common.h"

#include "oxav_mpapi/mpapi_perf.h"

#include "oxav_mpapi/qv_lockfile.h"
#include "qvwin/windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace mpapim;

namespace
{

constexpr const char *kPmiFile = "quorvanel_pmi.txt";
constexpr const char *kNoData = "There's no Data\n";
constexpr size_t kPathBytes = 256;

bool write_all(HANDLE file, const char *text, size_t length)
{
    while (length > 0) {
        DWORD chunk = length > 0x10000000u ? 0x10000000u : static_cast<DWORD>(length), written = 0;
        if (!WriteFile(file, text, chunk, &written, nullptr) || written == 0)
            return false;
        text += written;
        length -= written;
    }
    return true;
}

// The data file beside the library and its lock file: false when the
// library's directory is unknown or the path does not fit.
bool pmi_paths(char (&path)[kPathBytes], char (&lockPath)[kPathBytes + 8])
{
    char dir[kPathBytes];
    if (!MpapiGetLibraryDir(dir))
        return false;
    int length = snprintf(path, sizeof path, "%s%c%s", dir, '\\', kPmiFile);
    if (length < 0 || length >= static_cast<int>(sizeof path))
        return false;
    snprintf(lockPath, sizeof lockPath, "%s.lock", path);
    return true;
}

// The whole-file range of the lock file, shared or exclusive, waiting for
// it: true with the file open and locked.
bool lock_pmi(QvLockFile *lock, const char *lockPath, DWORD mode)
{
    uint32_t error = 0;
    if (QvLockFileOpen(lock, lockPath, &error) != 0)
        return false;
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    if (LockFileEx(lock->handle, mode, 0, QV_LOCKFILE_RANGE_LOW, QV_LOCKFILE_RANGE_HIGH, &at))
        return true;
    CloseHandle(lock->handle);
    lock->handle = INVALID_HANDLE_VALUE;
    free(lock->path);
    lock->path = nullptr;
    return false;
}

} // namespace

int PmiFileWrite(int32_t index, const char *text)
{
    if (!text) {
        MANAGE_TRACE("Write  PMI Persistent invalid input\n");
        return -1;
    }
    char path[kPathBytes], lockPath[kPathBytes + 8];
    if (!pmi_paths(path, lockPath)) {
        MANAGE_TRACE("Write no valid path\n");
        return -1;
    }
    // Readers in other processes take the shared lock of the same range, and
    // a second writer waits here: nobody sees a half-written file or one
    // writer's index beside another's document. Without the lock nothing is
    // written.
    QvLockFile lock;
    if (!lock_pmi(&lock, lockPath, LOCKFILE_EXCLUSIVE_LOCK)) {
        MANAGE_TRACE("PMI Write lock failed \n");
        return -1;
    }
    int result = -1;
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        char head[24];
        int headLength = snprintf(head, sizeof head, "%d:", static_cast<int>(index));
        if (write_all(file, head, static_cast<size_t>(headLength)) && write_all(file, text, strlen(text)))
            result = 0;
        if (!CloseHandle(file))
            result = -1;
    }
    uint32_t error = 0;
    QvLockFileClose(&lock, &error);
    return result;
}

int PmiFileRead(char **text)
{
    if (!text || *text)
        return -1;
    const char *enabled = getenv("MPAPI_DISABLE_READPMIXML");
    if (!enabled || strcmp(enabled, "1") == 0) {
        MANAGE_TRACE("disabling read PMI Persistent\n");
        return -1;
    }
    char path[kPathBytes], lockPath[kPathBytes + 8];
    if (!pmi_paths(path, lockPath))
        return -1;
    QvLockFile lock;
    if (!lock_pmi(&lock, lockPath, 0)) {
        // Reading without the lock could see a writer's half; the caller
        // collects instead.
        MANAGE_TRACE("Lock was not obtained\n");
        return -1;
    }
    int result = -1;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        MANAGE_TRACE("read PMI Persistent file not found %s \n", path);
    } else {
        DWORD size = GetFileSize(file, nullptr);
        char *buffer = size == INVALID_FILE_SIZE ? nullptr : static_cast<char *>(calloc(1, size + 1u));
        if (!buffer) {
            MANAGE_TRACE("read PMI Persistent malloc failure \n");
        } else {
            DWORD got = 0, total = 0;
            while (total < size && ReadFile(file, buffer + total, size - total, &got, nullptr) && got > 0)
                total += got;
            buffer[total] = '\0';
            if (char *end = strchr(buffer, '\n'))
                end[1] = '\0';
            *text = buffer;
            result = 0;
        }
        CloseHandle(file);
    }
    uint32_t error = 0;
    QvLockFileClose(&lock, &error);
    MANAGE_TRACE("Call read PMI Persistent ret %d\n", result);
    return result;
}

int PerfSetService(GetSetPerfSvc *settings, qvmp_StatusMsg_t *status, GetSetPerfSvc *scratch)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    GetSetPerfSvc local;
    if (!scratch)
        scratch = &local;
    if (!settings) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    memset(scratch, 0, sizeof *scratch);
    settings->ver = MPAPI_PERF_SVC_OPTIONS_READ;
    scratch->ver = MPAPI_PERF_SVC_OPTIONS_READ;
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_GET_PERF_SVC, scratch, sizeof *scratch, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    // Data of the old sampling run must not be served as the new run's.
    if (scratch->bEnable != settings->bEnable)
        PmiFileWrite(0, kNoData);
    MANAGE_TRACE("new enable  %d\nnSamples %d\nmsec interval %d\nversion %d\n",
                 static_cast<int>(settings->bEnable), static_cast<int>(settings->nSamples),
                 static_cast<int>(settings->iMsecInt), static_cast<int>(settings->ver));
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_PERF_SVC, settings, sizeof *settings, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    return 0;
}
