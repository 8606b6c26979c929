// Volume device controls: where a volume lies on its disks.
#pragma once

#include "qvwin/wintypes.h"

#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS 0x00560000UL

typedef struct _DISK_EXTENT {
    DWORD DiskNumber;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER ExtentLength;
} DISK_EXTENT, *PDISK_EXTENT;

typedef struct _VOLUME_DISK_EXTENTS {
    DWORD NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
} VOLUME_DISK_EXTENTS, *PVOLUME_DISK_EXTENTS;
