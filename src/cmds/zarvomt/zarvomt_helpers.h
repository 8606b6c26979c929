// Small routines zarvomt shares with the other user-mode programs: the text
// of a library error number, the display names of the array classes and the
// read-only mapping of a whole file.
#pragma once

#include "qvwin/wintypes.h"

#include <stdint.h>

#include "qvcli_status.h"

#define ZARVOMT_CLASS_NAME_BYTES 16
// The display name of the class keyword `keyword` begins with into `name`
// (at least 16 characters): 0; 1 when no keyword matched and the text was
// copied unchanged (cut to fit).
int ZarvomtClassDisplayName(const char *keyword, char *name);

// A file mapped for reading; the caller unmaps the view and closes the file.
typedef struct QvFileMapping {
    HANDLE file;
    void *base;
    uint32_t length;
} QvFileMapping;

// Maps the whole file at `path` copy-on-write: 0 with the three outputs set,
// else a library error number with all three null or 0. An empty file gives
// 0x0EBAD010.
uint32_t MapFileReadOnly(const char *path, QvFileMapping **mapping, void **base, uint32_t *length);
