// The companion lock file of a data file shared between processes.
#include "oxav_mpapi/qv_lockfile.h"

#include "oxav_mpapi/mpapi_status.h"

#include "qvwin/windows.h"

#include <stdlib.h>
#include <string.h>

// Opens or creates the file but takes no lock on it. -2 means a bad argument, -1 a failure of
// memory or of the system, with the reason in *error when the caller passes one.
int QvLockFileOpen(QvLockFile *lock, const char *path, uint32_t *error)
{
    uint32_t unused;
    if (!error)
        error = &unused;
    if (!lock || !path || !*path) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    lock->path = strdup(path);
    // Set before anything can fail, so that QvLockFileClose after a failed open is refused with
    // -2.
    lock->handle = INVALID_HANDLE_VALUE;
    if (!lock->path) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    // Shared for reading and writing: every process opens the file and then
    // waits for the byte-range lock.
    lock->handle = CreateFileA(lock->path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (lock->handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        free(lock->path);
        lock->path = nullptr;
        return -1;
    }
    *error = 0;
    return 0;
}

int QvLockFileClose(QvLockFile *lock, uint32_t *error)
{
    uint32_t unused;
    if (!error)
        error = &unused;
    if (!lock || lock->handle == INVALID_HANDLE_VALUE || !lock->handle) {
        *error = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    // A file that was opened but not locked closes normally. Any other unlock failure leaves
    // handle and path in place, so the close can be called again.
    if (!UnlockFileEx(lock->handle, 0, QV_LOCKFILE_RANGE_LOW, QV_LOCKFILE_RANGE_HIGH, &at) &&
        GetLastError() != ERROR_NOT_LOCKED) {
        *error = GetLastError();
        return -1;
    }
    if (!CloseHandle(lock->handle)) {
        *error = GetLastError();
        lock->handle = INVALID_HANDLE_VALUE;
        return -1;
    }
    // A second close finds the invalid handle and returns -2.
    lock->handle = INVALID_HANDLE_VALUE;
    free(lock->path);
    lock->path = nullptr;
    *error = 0;
    return 0;
}
