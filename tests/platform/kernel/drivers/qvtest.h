// What the I/O-manager tests and their test drivers share: control codes,
// records and the GUIDs the drivers use.
#pragma once

#include "nt/io.h"

#define FILE_DEVICE_QVTEST 0x8000

// Control device of qvtestdrv ("\Device\QvTest", link "\DosDevices\QvTest",
// administrators only).
// A 56-byte command block (or 48 from a 32-bit process) whose data buffer the
// driver reads, adds 1 to every byte of, and writes back; status 0 on success.
#define IOCTL_QVTEST_IOCMD                                                                                   \
    CTL_CODE(FILE_DEVICE_QVTEST, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
// Pended until cancelled; its cancel routine counts its runs.
#define IOCTL_QVTEST_PEND CTL_CODE(FILE_DEVICE_QVTEST, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Returns QVTEST_COUNTERS.
#define IOCTL_QVTEST_COUNTERS CTL_CODE(FILE_DEVICE_QVTEST, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: a NUL-terminated UTF-16 string; writes error-log entry QVTEST_MSG_REPORT with it.
#define IOCTL_QVTEST_ERRORLOG CTL_CODE(FILE_DEVICE_QVTEST, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Fills the output buffer (direct I/O) with bytes 0, 1, 2 ...; information = its length.
#define IOCTL_QVTEST_FILL_DIRECT CTL_CODE(FILE_DEVICE_QVTEST, 0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
// Completed at once with no data (the benchmark's null request).
#define IOCTL_QVTEST_NULL CTL_CODE(FILE_DEVICE_QVTEST, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: a ULONG64 event handle of the caller: referenced (UserMode, event
// type) and kept by the driver in place of the one it kept before; 0 drops
// the kept event. The reference's status completes the request.
#define IOCTL_QVTEST_HOLD_EVENT CTL_CODE(FILE_DEVICE_QVTEST, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Output: a LONG, the kept event's state (KeReadStateEvent); STATUS_NOT_FOUND
// when none is kept.
#define IOCTL_QVTEST_EVENT_STATE CTL_CODE(FILE_DEVICE_QVTEST, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS)

typedef struct _QVTEST_IOCMD {
    char Module[32];
    ULONG Command;
    ULONG Status;
    ULONG64 Data;
    LONG Length;
    ULONG Reserved;
} QVTEST_IOCMD;
static_assert(sizeof(QVTEST_IOCMD) == 56, "command block layout");

typedef struct _QVTEST_IOCMD32 {
    char Module[32];
    ULONG Command;
    ULONG Status;
    ULONG Data;
    LONG Length;
} QVTEST_IOCMD32;
static_assert(sizeof(QVTEST_IOCMD32) == 48, "32-bit command block layout");

typedef struct _QVTEST_COUNTERS {
    ULONG CancelRoutineRuns;
    ULONG LastCreatedPid;
    ULONG LastExitedPid;
    ULONG Creates; // IRP_MJ_CREATE seen by the control device
    ULONG Cleanups;
    ULONG Closes;
    ULONG ReinitCount; // Count of the last reinitialisation call
    ULONG Shutdowns;
} QVTEST_COUNTERS;

// Message ids of qvtestdrv's message table.
#define QVTEST_MSG_LOADED 0x40AB0001
#define QVTEST_MSG_REPORT 0xC0AB0002

// The test bus's FDO is "\Device\QvTestBus". Input: ULONG child index.
#define IOCTL_QVBUS_DROP_CHILD CTL_CODE(FILE_DEVICE_QVTEST, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_QVBUS_VETO_REMOVE CTL_CODE(FILE_DEVICE_QVTEST, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_QVBUS_ADD_CHILD CTL_CODE(FILE_DEVICE_QVTEST, 0x812, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The child reports PNP_DEVICE_FAILED from now on and asks for its state to be queried.
#define IOCTL_QVBUS_FAIL_CHILD CTL_CODE(FILE_DEVICE_QVTEST, 0x813, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The bus starts with this many children, indexes 0, 1, 2. Child 0 names
// child 2 in its removal relations.
#define QVBUS_INITIAL_CHILDREN 3

// Hardware id of the bus's children; their function driver is qvtestdrv.
#define QVBUS_CHILD_HARDWARE_ID u"QVTEST\\Child"

// Device-interface class the children's function driver registers, and the
// WMI data block it provides (one ULONG per child: its address times 10).
inline constexpr GUID GUID_QVTEST_INTERFACE = {
    0x6f1c2a41, 0x5d3e, 0x4b8a, {0x9e, 0x21, 0x33, 0x10, 0x7a, 0xc4, 0x5b, 0x01}};
inline constexpr GUID GUID_QVTEST_WMI_BLOCK = {
    0x6f1c2a42, 0x5d3e, 0x4b8a, {0x9e, 0x21, 0x33, 0x10, 0x7a, 0xc4, 0x5b, 0x02}};
// Setup class of the children (its class key names the class filters).
inline constexpr GUID GUID_QVTEST_CLASS = {
    0x6f1c2a43, 0x5d3e, 0x4b8a, {0x9e, 0x21, 0x33, 0x10, 0x7a, 0xc4, 0x5b, 0x03}};
