// Volume requests: the disk extents a volume lies on.
#pragma once

#include "qvwin/winioctl.h"
#include "qvwin/wintypes.h"

#define IOCTL_VOLUME_BASE 0x00000056
// Output: VOLUME_DISK_EXTENTS. A buffer too small for the count answers
// ERROR_INSUFFICIENT_BUFFER; one that holds the count but not every extent
// gets the count and ERROR_MORE_DATA.
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS CTL_CODE(IOCTL_VOLUME_BASE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)

typedef struct _DISK_EXTENT {
    DWORD DiskNumber;
    LARGE_INTEGER StartingOffset; // bytes from the start of the disk
    LARGE_INTEGER ExtentLength;   // bytes
} DISK_EXTENT, *PDISK_EXTENT;

typedef struct _VOLUME_DISK_EXTENTS {
    DWORD NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
} VOLUME_DISK_EXTENTS, *PVOLUME_DISK_EXTENTS;

#ifdef __cplusplus
static_assert(sizeof(DISK_EXTENT) == 24 && sizeof(VOLUME_DISK_EXTENTS) == 32, "volume extents");
#endif
