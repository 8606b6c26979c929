// The MPIO control device's status request, open to user programs
// ("\\.\MPIOControl"): METHOD_BUFFERED, no input, output the text of every
// registered DSM, then of every MPIO disk and its paths (cut to the output
// length), one line each:
//   DSM N: \Driver\NAME "DISPLAY NAME" MAJOR.MINOR.BUILD.QFE (or "-")
//   MPIO disk N: VENDOR PRODUCT REV, PhysicalDriveM, P paths
//     path port A bus B target C lun D: active | failed | departing, R requests
#pragma once

#define IOCTL_MPIO_DISK_TEXT 0x736D0050UL
