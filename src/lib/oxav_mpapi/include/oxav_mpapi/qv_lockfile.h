// The companion lock file that guards a data file shared between processes:
// opened (created hidden when missing) by QvLockFileOpen, locked by its
// user with the platform's byte-range lock, given back by QvLockFileClose.
#pragma once

#include <stdint.h>

#include "qvwin/wintypes.h"

typedef struct QvLockFile {
    char *path;    // allocated by QvLockFileOpen; emptied when the open fails
    HANDLE handle; // INVALID_HANDLE_VALUE when none is open
} QvLockFile;

// The range that users of a lock file lock: offset 0, low word 0, high
// word 0xFFFF.
#define QV_LOCKFILE_RANGE_LOW 0u
#define QV_LOCKFILE_RANGE_HIGH 0xFFFFu

// 0 open; -1 with the Windows error; -2 with 0x0EBAD001 for a missing or
// empty path or record.
int QvLockFileOpen(QvLockFile *lock, const char *path, uint32_t *error);
// 0 unlocked and closed; -1 with the Windows error (an unlock that failed
// leaves the file open and locked); -2 with 0x0EBAD001 for a record without
// an open file.
int QvLockFileClose(QvLockFile *lock, uint32_t *error);
