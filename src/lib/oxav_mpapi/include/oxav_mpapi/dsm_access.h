// Driver access from user mode: the handle on the multipath driver's control
// device, the named-module and packet commands, event waits, SCSI commands by
// device identity or down one path, pseudo-device names, native pass-through
// to disks, the product's registry values, and the simulator transport.
//
// Results: 0 success; -1 a system call failed (status = Win32 error); -2 the
// library refused (status = library error number); -3 the driver answered
// with a non-zero OxsStatus (status = that status). Exceptions are noted.
// Nothing here locks: callers serialise through the library's client lock.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/mpx_directed_io.h"
#include "oxav_mpapi/scsi_cdb.h"
#include "qvwin/wintypes.h"

// The SCSI command request of packet command 200 and of the directed
// command is the base driver's command record.
typedef ZarvoSCSICdb_t ScsiCmdRequest;

// The control device a driver handle opens: the multipath driver's, or the
// base driver's in the build the migration programs carry.
// DsmScsiCmd's packet command 200 goes to the module of that device.
#ifdef MPAPI_ZARVO2_DEVICE
#define DSM_CONTROL_DEVICE "\\\\.\\Zarvo2"
#define DSM_SCSI_MODULE "oxav"
#else
#define DSM_CONTROL_DEVICE "\\\\.\\OxavDsm"
#define DSM_SCSI_MODULE "mpio"
#endif
// Marker of a valid handle (user mode only; never reaches a driver).
#define DSM_HANDLE_MARKER 0x4F4B0004u

// Module names and commands the library sends.
#define MPAPI_MODULE_MPX "Mpx"
#define MPAPI_MODULE_MPIO "mpio"
#define MPAPI_MPX_CMD_GET_EXT_MODE 12u // 228-byte extension-mode record
#define MPAPI_MPX_CMD_DIRECTED_IO 15u  // DirectedIoRequest
#define MPAPI_MPX_EXT_MODE_BYTES 228u
// The multipath driver's queue of logged events (EventWaitRequest.eventId).
#define MPAPI_EVENT_MP_LOGGED 0x0900000000000001ull
#define MPAPI_EVENT_RECORD_BYTES 984u

// Transport failures of the simulator transport (result 1, code in status).
enum MpapiSimulatorTransportCode {
    MPAPI_SIM_NO_SOCKETS = 4096,  // the sockets library failed to start
    MPAPI_SIM_NO_SOCKET = 4097,   // no socket, or the host did not answer its check
    MPAPI_SIM_NO_HOST = 4098,     // host not resolved
    MPAPI_SIM_NO_CONNECT = 4099,  // connect failed
    MPAPI_SIM_NO_MEMORY = 4100,   // no frame buffer
    MPAPI_SIM_TOO_LONG = 4101,    // data longer than MPAPI_SIM_MAX_DATA
    MPAPI_SIM_SHORT_REPLY = 4102, // the peer closed or failed before a whole reply frame
};
#define MPAPI_SIM_FRAME_BYTES 65516u
#define MPAPI_SIM_MAX_DATA 65472u
#define MPAPI_SIM_DEFAULT_PORT 2590
#define MPAPI_SIM_DEFAULT_HOST "127.0.0.1"
#define MPAPI_SIM_HOST_BYTES 64

// Where the simulator host is; port 0 selects MPAPI_SIM_DEFAULT_PORT.
typedef struct MpapiSimulatorConfig {
    char hostName[MPAPI_SIM_HOST_BYTES]; // NUL-terminated, at most 63 significant
    int32_t port;
} MpapiSimulatorConfig;

// A driver handle: the device opens on its first command and stays open until
// DsmClose.
typedef struct DsmHandle {
    char *devicePath;                // heap copy of DSM_CONTROL_DEVICE
    HANDLE fileHandle;               // INVALID_HANDLE_VALUE until the device is first used
    MpapiSimulatorConfig *simConfig; // the library's own handle in simulator mode only
    uint32_t marker;                 // DSM_HANDLE_MARKER while valid
} DsmHandle;

// The signature every named-module transport has (MpapiDriverTransport,
// MpapiSimulatorTransport).
typedef int (*MpapiTransportFn)(DsmHandle *handle, const char *module, uint32_t command, void *data,
                                uint32_t length, uint32_t *status);

int DsmOpen(DsmHandle *handle, uint32_t *status);
int DsmClose(DsmHandle *handle, uint32_t *status2, uint32_t *status);
// The overlapped device control, opening the device first when needed.
int DsmDeviceIoControl(DsmHandle *handle, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                       DWORD *returned, uint32_t *status);
// One named-module command; 1 with 0x0EBAD001 for a null handle or name.
int DsmExtensionCommand(DsmHandle *handle, const char *module, uint32_t command, void *data, uint32_t length,
                        uint32_t *status);
// One packet command with `count` (1 to 32) descriptors.
int DsmPacketCommand(DsmHandle *handle, const char *module, uint32_t command, const IocmdPacket *packets,
                     uint32_t count, uint32_t *status);
int MpapiDriverTransport(DsmHandle *handle, const char *module, uint32_t command, void *data, uint32_t length,
                         uint32_t *status);
int MpapiSimulatorTransport(DsmHandle *handle, const char *module, uint32_t command, void *data,
                            uint32_t length, uint32_t *status);

// Packet command 200 to module DSM_SCSI_MODULE for the device of `id`; a null handle
// opens a temporary one around the call.
int DsmScsiCmd(DsmHandle *handle, const OxsDevIdUnion *id, ZarvoSCSICdb_t *request, ZarvoSCSIStatus_t *result,
               uint32_t *status);
// Multipath command 15 down one path, on the library's own handle; fills
// cmdStatus and, when it is 0, scsiStatus, nBytesXfered, the sense length and
// the sense bytes of `result`.
int MpxDirectedScsiCmd(uint32_t pathId, const ZarvoSCSICdb_t *request, ZarvoSCSIStatus_t *result,
                       uint32_t *status);
// One wait on the multipath driver's event queue on a fresh handle: packets[0]
// the EventWaitRequest (kind 3), packets[1] the event buffer (kind 2).
int DsmWaitEvent(const IocmdPacket *packets, uint32_t *status);
// The identity of a pseudo device by its name ("harddisk%d", "c%dt%dd%d");
// result 1 with 0x0EBAD005 and nothing sent for any other name.
int DsmLookupDevice(const char *name, OxsDevIdUnion *id, uint32_t *status);
// Parses a pseudo-device name into its device number: 0, or -2 with
// 0x0EBAD005 for a name that is not one. A "c%dt%dd%d" name needs c in 0 to
// 32767 and t and d in 0 to 255, the numbers the name's bit fields can hold.
int OxavDevNameToNum(const char *name, int32_t *number, uint32_t *status);
// "harddisk%d", "c%dt%dd%d" (negative numbers) or "harddisk??" (-1: result -2,
// 0x0EBAD005) into a buffer of at least 19 characters.
int OxavDevNumToName(int32_t number, char *buffer, uint32_t *status);
// A new 128-byte text (the caller frees it) such as "6.4 SP 1 P 02 (build
// 220)"; with a null version the product key's "FullVersion" is read.
int OxavGetVersionString(const OxavVersionInfo_t *version, char **text, uint32_t *status);

// Resolves the five native entry points once per process; true when all are.
int OxavLoadNtApis(void);
// ANSI to UTF-16 into 260 characters: 0, 87 for a null argument, or the
// Win32 error.
DWORD OxavAnsiToWide(const char *text, WCHAR *wide);
// The native path of a disk or partition name into 260 characters: 0, or the
// Win32 error of the conversion.
DWORD OxavDevNameToNtPath(const char *name, WCHAR *wide);
// Opens a disk or partition name natively (read and write data,
// synchronous, shared for reading and writing): 0 and the handle, or the
// Win32 error. OxavNtCloseDevice closes it.
DWORD OxavNtOpenDevice(const char *name, HANDLE *handle);
void OxavNtCloseDevice(HANDLE handle);
// Vendor command 0xEF over native pass-through: 0 and 24 bytes, or a Win32
// error.
DWORD OxavNtScsiVendorCmdEF(const char *disk, uint8_t *result);
// INQUIRY over native pass-through: 0 and the data, or a Win32 error.
DWORD OxavNtScsiInquiry(const char *disk, uint8_t evpd, uint8_t page, void *data, uint32_t allocationLength);
// The same; a command that ends in a check condition fails with
// ERROR_IO_DEVICE and, with `sense`, its first OXAV_NT_SENSE_BYTES sense bytes.
#define OXAV_NT_SENSE_BYTES 32u
DWORD OxavNtScsiInquirySense(const char *disk, uint8_t evpd, uint8_t page, void *data,
                             uint32_t allocationLength, uint8_t *sense);

// A string value of HKLM\SOFTWARE\OXA\Quorvanel in a zeroed local-memory block
// (freed with LocalFree), or null; *length receives the value's size.
char *OxavRegQueryProductValue(const char *name, DWORD *length);
// The common data directory into 260 bytes; false when neither
// "ZarvoCommonDir" nor "InstallDir" exists.
int OxavGetCommonDir(char *buffer);

// The library's own driver handle (the frame owns it).
DsmHandle *MpapiLibraryDriverHandle(void);
