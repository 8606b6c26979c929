// The interface between the multipath framework and a device-specific module
// (DSM): the registration block a DSM sends to "\DosDevices\MPIOControl"
// with IOCTL_MPDSM_REGISTER, the 19 entry points the framework calls, the
// records they exchange, and the routines a DSM imports from the framework.
//
// Identifiers: a DSM identifier (DsmId) is whatever the DSM returns from its
// inquire entry for one path device; a path identifier (PathId) is whatever
// the DSM answers in set device info. The framework never looks inside
// either; it compares them as pointers.
#pragma once

#include <cstdarg>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/srb.h"
#include "nt/wmi.h"
#include "qv/storport/ioctl.h"

// Device control on MPIO's control device carrying a DSM_INIT_DATA (internal
// device control; output: the 8-byte MPIO context of the registration).
#define IOCTL_MPDSM_REGISTER 0x736DC004UL
// Pass-through to one named path of an MPIO disk: IOCTL_MPIO_PASS_THROUGH_PATH
// and IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT (nt/srb.h).

// The blocks of the pass-through-path controls: an ordinary SCSI pass-through
// (its offsets count from the block's start) naming the path by SCSI address
// or by MPIO path identifier.
#define MPIO_IOCTL_FLAG_USE_PATHID 0x01
#define MPIO_IOCTL_FLAG_USE_SCSIADDRESS 0x02
typedef struct _MPIO_PASS_THROUGH_PATH {
    SCSI_PASS_THROUGH PassThrough;
    ULONG Version;
    USHORT Length;
    UCHAR Flags;
    UCHAR PortNumber;
    ULONGLONG MpioPathId;
} MPIO_PASS_THROUGH_PATH, *PMPIO_PASS_THROUGH_PATH;
typedef struct _MPIO_PASS_THROUGH_PATH_DIRECT {
    SCSI_PASS_THROUGH_DIRECT PassThrough;
    ULONG Version;
    USHORT Length;
    UCHAR Flags;
    UCHAR PortNumber;
    ULONGLONG MpioPathId;
} MPIO_PASS_THROUGH_PATH_DIRECT, *PMPIO_PASS_THROUGH_PATH_DIRECT;

// Results of the categorize entry.
#define DSM_PATH_SET 3    // a path is chosen, in *PathId
#define DSM_WILL_HANDLE 2 // the DSM executes it (srb device control entry)
#define DSM_ERROR 4       // fail it with *Status

// Bits of the interpret-error mask.
#define DSM_RETRY_DONT_COUNT 0x00008000UL // retry without counting it against MPIO's own limit
// The error is fatal to the path the request took: MPIO tells the DSM
// (invalidate path), keeps the path out of the identifier lists and verifies
// it periodically until path verify succeeds. While no path of a disk is
// usable its requests wait for the PDO remove period.
#define DSM_FATAL_ERROR 0x80000000UL

// Flags of the get-controller-info entry.
#define DSM_CNTRL_FLAGS_ALLOCATE 0x00000001
#define DSM_CNTRL_FLAGS_CHECK_STATE 0x00000002

// Notification types of DsmNotification.
typedef enum _DSM_NOTIFICATION_TYPE {
    DsmNotifyThrottleIo = 6, // va: DsmId, BOOLEAN (FALSE), PVOID scratch, NULL
    DsmNotifyResumeIo = 7,   // va: DsmId, BOOLEAN (TRUE), PVOID scratch, NULL
} DSM_NOTIFICATION_TYPE;

// MPIO's version as DsmGetVersion reports it.
typedef struct _MPIO_VERSION_INFO {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG ProductBuild;
    ULONG QfeNumber;
} MPIO_VERSION_INFO, *PMPIO_VERSION_INFO;

// The DSM identifiers of one MPIO disk (its live, verified paths), in path
// order. Count entries follow; the framework allocates the list.
typedef struct _DSM_IDS {
    ULONG Count;
    ULONG Reserved;
    PVOID IdList[1];
} DSM_IDS, *PDSM_IDS;

#define MPIO_MAX_PATHS 32

// A controller (storage processor) as the DSM describes it (56 bytes).
typedef struct _CONTROLLER_INFO {
    ULONG IdentifierType; // 1 stamp, 2 storage-system identity
    ULONG IdentifierLength;
    UCHAR Identifier[32];
    ULONG State; // 4: active
    ULONG Reserved;
    PDEVICE_OBJECT DeviceObject;
} CONTROLLER_INFO, *PCONTROLLER_INFO;
static_assert(sizeof(CONTROLLER_INFO) == 56, "controller record");

// The DSM's completion routine of one routed request and its context.
typedef VOID DSM_COMPLETION_ROUTINE(PVOID DsmId, PIRP Irp, PSCSI_REQUEST_BLOCK Srb, PVOID DsmContext);
typedef DSM_COMPLETION_ROUTINE *PDSM_COMPLETION_ROUTINE;
typedef struct _DSM_COMPLETION_INFO {
    PDSM_COMPLETION_ROUTINE DsmCompletionRoutine;
    PVOID DsmContext;
} DSM_COMPLETION_INFO, *PDSM_COMPLETION_INFO;

// ---------------------------------------------------------------------------
// The entry points, in block order. DsmContext is the DSM's own context of
// its registration block. All run at PASSIVE_LEVEL except the request entries
// (LB get path, set completion, interpret error, categorize and the
// completion routine), which may run at DISPATCH_LEVEL.

// 1. Offered every path device MPIO claims: STATUS_SUCCESS and *DsmId to
// claim it, STATUS_NOT_SUPPORTED when not one of the DSM's, another failure to refuse.
typedef NTSTATUS DSM_INQUIRE_DRIVER(PVOID DsmContext, PDEVICE_OBJECT TargetDevice, PDEVICE_OBJECT PortFdo,
                                    PSTORAGE_DEVICE_DESCRIPTOR Descriptor,
                                    PSTORAGE_DEVICE_ID_DESCRIPTOR DeviceIdList, PVOID *DsmId);
// 2. TRUE when both identifiers are paths to the same volume (one MPIO disk).
typedef BOOLEAN DSM_COMPARE_DEVICES(PVOID DsmContext, PVOID DsmId1, PVOID DsmId2);
// 3. A NUL-terminated serial text of the device (pool the caller frees), or
// NULL. MPIO keeps a new disk's text: a device arriving in the remove period
// of a disk none of whose devices is left joins it when its text is equal.
typedef PCHAR DSM_GET_SERIAL_TEXT(PVOID DsmContext, PVOID DsmId);
// 4. Allocates (flag 1) or refreshes the state of (flag 2) *ControllerInfo.
typedef NTSTATUS DSM_GET_CONTROLLER_INFO(PVOID DsmContext, PVOID DsmId, ULONG Flags,
                                         PCONTROLLER_INFO *ControllerInfo);
// 5. *PathId holds MPIO's proposal; the DSM may replace it.
typedef NTSTATUS DSM_SET_DEVICE_INFO(PVOID DsmContext, PDEVICE_OBJECT TargetObject, PVOID DsmId,
                                     PVOID *PathId);
// 6. TRUE when the path may carry I/O.
typedef BOOLEAN DSM_IS_PATH_ACTIVE(PVOID DsmContext, PVOID PathId, PVOID DsmId);
// 7. Success when the path works.
typedef NTSTATUS DSM_PATH_VERIFY(PVOID DsmContext, PVOID DsmId, PVOID PathId);
// 8. The path failed (or departs); *NewPathId holds MPIO's proposed replacement.
typedef NTSTATUS DSM_INVALIDATE_PATH(PVOID DsmContext, ULONG ErrorMask, PVOID PathId, PVOID *NewPathId);
// 9. Move the devices of the list to another path.
typedef NTSTATUS DSM_MOVE_DEVICE(PVOID DsmContext, PDSM_IDS DsmIds, PVOID MPIOPath, PVOID SuggestedPath,
                                 ULONG Flags);
// 10. The device is going away; no new request will be sent to it.
typedef NTSTATUS DSM_REMOVE_PENDING(PVOID DsmContext, PVOID DsmId);
// 11. The device is gone; the DSM forgets DsmId.
typedef NTSTATUS DSM_REMOVE_DEVICE(PVOID DsmContext, PVOID DsmId, PVOID PathId);
// 12. No device is left on PathId.
typedef NTSTATUS DSM_REMOVE_PATH(PVOID DsmContext, PVOID PathId);
// 13. Executes a request categorized DSM_WILL_HANDLE; sets Event when
// the IRP's status is final (it may return STATUS_PENDING before).
typedef NTSTATUS DSM_SRB_DEVICE_CONTROL(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                                        PKEVENT Event);
// 14. The path for a request (again after a retried error): the path
// identifier, or NULL with the reason in *Status.
typedef PVOID DSM_LB_GET_PATH(PVOID DsmContext, PSCSI_REQUEST_BLOCK Srb, PDSM_IDS DsmList, PVOID CurrentPath,
                              NTSTATUS *Status);
// 15. Judges a failed request: *Retry and *RetryInterval (seconds, in/out)
// decide whether and when MPIO asks for a path again; returns the error mask.
typedef ULONG DSM_INTERPRET_ERROR(PVOID DsmContext, PVOID DsmId, PSCSI_REQUEST_BLOCK Srb, NTSTATUS *Status,
                                  PBOOLEAN Retry, PULONG RetryInterval);
// 16. The DSM is unloaded.
typedef NTSTATUS DSM_UNLOAD(PVOID DsmContext);
// 17. Before a routed request is sent: the DSM may give a completion routine.
typedef VOID DSM_SET_COMPLETION(PVOID DsmContext, PVOID DsmId, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                                PDSM_COMPLETION_INFO DsmCompletion);
// 18. First call for every request: DSM_PATH_SET, DSM_WILL_HANDLE or DSM_ERROR.
typedef ULONG DSM_CATEGORIZE_REQUEST(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                                     PVOID CurrentPath, PVOID *PathId, NTSTATUS *Status);
// 19. A request for every path of the disk (resets, reservations); sets Event.
typedef NTSTATUS DSM_BROADCAST_SRB(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, PSCSI_REQUEST_BLOCK Srb,
                                   PKEVENT Event);

// The DSM's WMI provider: MPIO registers these GUIDs for each MPIO disk the
// DSM owns and answers their queries through the callbacks with the disk's
// identifiers.
typedef NTSTATUS DSM_QUERY_DATA_BLOCK(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex,
                                      ULONG InstanceIndex, ULONG InstanceCount, PULONG InstanceLengthArray,
                                      ULONG BufferAvail, PUCHAR Buffer, PULONG DataLength);
typedef NTSTATUS DSM_SET_DATA_BLOCK(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex,
                                    ULONG InstanceIndex, ULONG BufferSize, PUCHAR Buffer);
typedef NTSTATUS DSM_SET_DATA_ITEM(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex,
                                   ULONG InstanceIndex, ULONG DataItemId, ULONG BufferSize, PUCHAR Buffer);
typedef NTSTATUS DSM_EXECUTE_METHOD(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex,
                                    ULONG InstanceIndex, ULONG MethodId, ULONG InBufferSize,
                                    PULONG OutBufferSize, PUCHAR Buffer);
typedef NTSTATUS DSM_FUNCTION_CONTROL(PVOID DsmContext, PDSM_IDS DsmIds, PIRP Irp, ULONG GuidIndex,
                                      WMIENABLEDISABLECONTROL Function, BOOLEAN Enable);

typedef struct _DSM_WMILIB_CONTEXT {
    ULONG GuidCount;
    ULONG Reserved0;
    PWMIGUIDREGINFO GuidList;
    UNICODE_STRING RegistryPath;
    UNICODE_STRING MofResourceName;
    DSM_QUERY_DATA_BLOCK *QueryWmiDataBlock;
    DSM_SET_DATA_BLOCK *SetWmiDataBlock;      // NULL: STATUS_WMI_GUID_NOT_FOUND
    DSM_SET_DATA_ITEM *SetWmiDataItem;        // NULL: STATUS_WMI_GUID_NOT_FOUND
    DSM_EXECUTE_METHOD *ExecuteWmiMethod;     // NULL: STATUS_WMI_GUID_NOT_FOUND
    DSM_FUNCTION_CONTROL *WmiFunctionControl; // NULL: success
    PVOID Reserved[9];
} DSM_WMILIB_CONTEXT, *PDSM_WMILIB_CONTEXT;
static_assert(sizeof(DSM_WMILIB_CONTEXT) == 160, "DSM WMI part");

// The registration block (376 bytes; InitDataSize must say so).
typedef struct _DSM_INIT_DATA {
    ULONG InitDataSize;
    ULONG Reserved0;
    DSM_INQUIRE_DRIVER *DsmInquireDriver;
    DSM_COMPARE_DEVICES *DsmCompareDevices;
    DSM_GET_SERIAL_TEXT *DsmGetSerialText;
    DSM_GET_CONTROLLER_INFO *DsmGetControllerInfo;
    DSM_SET_DEVICE_INFO *DsmSetDeviceInfo;
    DSM_IS_PATH_ACTIVE *DsmIsPathActive;
    DSM_PATH_VERIFY *DsmPathVerify;
    DSM_INVALIDATE_PATH *DsmInvalidatePath;
    DSM_MOVE_DEVICE *DsmMoveDevice;
    DSM_REMOVE_PENDING *DsmRemovePending;
    DSM_REMOVE_DEVICE *DsmRemoveDevice;
    DSM_REMOVE_PATH *DsmRemovePath;
    DSM_SRB_DEVICE_CONTROL *DsmSrbDeviceControl;
    DSM_LB_GET_PATH *DsmLBGetPath;
    DSM_INTERPRET_ERROR *DsmInterpretError;
    DSM_UNLOAD *DsmUnload;
    DSM_SET_COMPLETION *DsmSetCompletion;
    DSM_CATEGORIZE_REQUEST *DsmCategorizeRequest;
    DSM_BROADCAST_SRB *DsmBroadcastSrb;
    DSM_WMILIB_CONTEXT DsmWmiInfo;
    PVOID DsmContext;
    PDRIVER_OBJECT DriverObject;
    UNICODE_STRING DisplayName; // copied by MPIO at registration
    ULONG Reserved;
    ULONG MpioVersionWord; // 3, or 4 when DsmVersion is filled
    MPIO_VERSION_INFO DsmVersion;
} DSM_INIT_DATA, *PDSM_INIT_DATA;
static_assert(sizeof(DSM_INIT_DATA) == 376, "registration block");

// ---------------------------------------------------------------------------
// Routines a DSM imports from the framework.

extern "C" {
// MPIO's version (1.18 unless configured otherwise) into the Length bytes at
// Version: STATUS_BUFFER_TOO_SMALL below sizeof(MPIO_VERSION_INFO). A DSM
// that cannot get it cannot tell which block version MPIO takes.
QV_DRIVER_EXPORT NTSTATUS DsmGetVersion(PMPIO_VERSION_INFO Version, ULONG Length);
// Builds, sends and waits for a device control to TargetDeviceObject (at
// PASSIVE_LEVEL); the result is in *IoStatus.
QV_DRIVER_EXPORT VOID DsmSendDeviceIoControlSynchronous(ULONG IoControlCode,
                                                        PDEVICE_OBJECT TargetDeviceObject, PVOID InputBuffer,
                                                        PVOID OutputBuffer, ULONG InputBufferLength,
                                                        ULONG OutputBufferLength,
                                                        BOOLEAN InternalDeviceIoControl,
                                                        PIO_STATUS_BLOCK IoStatus);
// The SCSI address of a path device in *ScsiAddress (non-paged pool the
// caller frees with ExFreePool).
QV_DRIVER_EXPORT NTSTATUS DsmGetScsiAddress(PDEVICE_OBJECT Obj, PSCSI_ADDRESS *ScsiAddress);
// The completion context the DSM gave (set completion) for the request the
// SRB belongs to, or NULL when it gave none or the SRB is not in flight.
QV_DRIVER_EXPORT PVOID DsmGetContextFromSrb(PSCSI_REQUEST_BLOCK Srb);
// Releases a frozen queue of a path device: sends the release and returns
// without waiting for it (any IRQL up to DISPATCH_LEVEL).
QV_DRIVER_EXPORT NTSTATUS DsmReleaseQueue(PDEVICE_OBJECT TargetDevice);
// MPIOContext is the 8-byte answer of the registration request. Throttle
// holds new requests of the DSM identifier's disk; resume sends them on, in
// the order they came.
QV_DRIVER_EXPORT NTSTATUS DsmNotification(PVOID MPIOContext, DSM_NOTIFICATION_TYPE NotificationType, ...);
// For a DSM driver's unload routine: MPIO removes the DSM's disks, calls its
// unload entry and forgets the registration, so that no entry point of the
// unloading image is called afterwards. STATUS_INVALID_PARAMETER for an
// unknown context.
QV_DRIVER_EXPORT NTSTATUS MpioDeregisterDsm(PVOID MPIOContext);
}
