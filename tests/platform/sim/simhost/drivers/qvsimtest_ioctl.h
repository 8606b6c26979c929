// The control interface of the qvsimtest driver, shared by the driver and the
// tests that call it from user processes.
#pragma once

#include <cstdint>

// Both devices answer the same requests; the admin one admits uid 0 only.
// Both read and write one store of up to 64 bytes (buffered I/O).
#define QVSIMTEST_ADMIN_NAME "\\\\.\\QvSimTest"
#define QVSIMTEST_OPEN_NAME "\\\\.\\QvSimTestOpen"

// (FILE_DEVICE_UNKNOWN << 16) | (access << 14) | (function << 2) | method
#define QVSIMTEST_CODE(function, method, access)                                                             \
    ((0x22u << 16) | ((access) << 14) | ((function) << 2) | (method))
// The 56-byte named-module block: its data buffer is copied in, each byte
// incremented, and copied back; the status word becomes 0.
#define IOCTL_QVSIMTEST_BLOCK QVSIMTEST_CODE(0x95D, 0, 3)
// Says how the next IOCTL_QVSIMTEST_BLOCK answers (input QvSimTestNextBlock):
// with `status` in its status word and, when `pend` is set, only once an
// IOCTL_QVSIMTEST_COMPLETE_ONE completes it (its data is done at once). The
// blocks after it answer 0 at once again.
#define IOCTL_QVSIMTEST_NEXT_BLOCK QVSIMTEST_CODE(0x90A, 0, 0)
// The block answers also on "\\.\Zarvo2" when no other driver holds that
// name, as a machine without the product has it.
#define QVSIMTEST_BLOCK_NAME "\\\\.\\Zarvo2"
// Completes at once with no data.
#define IOCTL_QVSIMTEST_NULL QVSIMTEST_CODE(0x900, 0, 0)
// Pends until cancelled or completed by IOCTL_QVSIMTEST_COMPLETE_ONE; then
// returns 4 bytes "done".
#define IOCTL_QVSIMTEST_PEND QVSIMTEST_CODE(0x901, 0, 0)
// Completes the oldest pended request with success.
#define IOCTL_QVSIMTEST_COMPLETE_ONE QVSIMTEST_CODE(0x902, 0, 0)
// Returns QvSimTestCounters.
#define IOCTL_QVSIMTEST_COUNTERS QVSIMTEST_CODE(0x903, 0, 0)
// Allocates 64 bytes of pool with tag "QvLk" and forgets them.
#define IOCTL_QVSIMTEST_PLANT_LEAK QVSIMTEST_CODE(0x904, 0, 0)

// Never returns: the dispatch waits for an event nothing sets and ignores
// cancellation, as a wedged driver does.
#define IOCTL_QVSIMTEST_WEDGE QVSIMTEST_CODE(0x906, 0, 0)

// Waits in its dispatch until an IOCTL_QVSIMTEST_LET_GO (on another handle)
// lets it go, as a driver that waits for the answer of another request does.
#define IOCTL_QVSIMTEST_HOLD QVSIMTEST_CODE(0x907, 0, 0)
#define IOCTL_QVSIMTEST_LET_GO QVSIMTEST_CODE(0x908, 0, 0)

// Input: a ULONG saying what the next read does: QVSIMTEST_READ_PENDS (it
// pends, as IOCTL_QVSIMTEST_PEND does) or QVSIMTEST_READ_HOLDS (it waits in
// its dispatch as IOCTL_QVSIMTEST_HOLD does); the reads after it are served
// at once again. QVSIMTEST_READS_LATER: every read from now on pends and a
// worker thread serves it, until the next IOCTL_QVSIMTEST_NEXT_READ.
#define IOCTL_QVSIMTEST_NEXT_READ QVSIMTEST_CODE(0x909, 0, 0)
#define QVSIMTEST_READ_PENDS 1
#define QVSIMTEST_READ_HOLDS 2
#define QVSIMTEST_READS_LATER 3

// Returns the calling process's image name (ProcessImageFileName) as UTF-16
// without a terminator.
#define IOCTL_QVSIMTEST_IMAGE_NAME QVSIMTEST_CODE(0x905, 0, 0)

struct QvSimTestNextBlock {
    uint32_t pend;   // 1: the block pends
    uint32_t status; // its status word
};

struct QvSimTestCounters {
    uint32_t cancelRuns; // cancel routine runs
    uint32_t pended;     // requests pended now
    uint32_t creates;    // process-create notifications
    uint32_t exits;      // process-exit notifications
    uint64_t lastCreate; // pid of the last created process
    uint64_t lastExit;   // pid of the last exited process
    uint32_t from32Bit;  // 1 when this counters request came from a 32-bit process
    uint32_t wedged;     // IOCTL_QVSIMTEST_WEDGE requests inside the driver now
    uint32_t heldReads;  // QVSIMTEST_READ_HOLDS reads inside the driver now
};
