// The I/O manager: driver and device objects, device stacks, IRPs with their
// completion and cancellation, request builders, MDLs, remove locks, I/O work
// items, reinitialisation and shutdown notification, error-log entries, file
// objects with their CREATE / CLEANUP / CLOSE requests, and the object
// namespace (directories, device names, symbolic links).
//
// The types (IRP, IO_STACK_LOCATION, DEVICE_OBJECT, DRIVER_OBJECT, MDL) and
// the inline stack-location helpers are in nt/io.h; the Plug and Play and
// power routines are in nt/pnp.h, WMI in nt/wmi.h, processes and requester
// memory in nt/process.h. This header includes all three.
//
// Object lifetime: device, driver and file objects are kernel objects
// (nt/ob.h): ObReferenceObject / ObDereferenceObject work on them. A deleted
// device (IoDeleteDevice) loses its name at once and its memory when the last
// reference goes.
#pragma once

#include "nt/ntdef.h"
#include "nt/ntstatus.h"
#include "nt/ke.h"
#include "nt/ex.h"
#include "nt/ob.h"
#include "nt/io.h"

// Status codes of the I/O manager's services not in nt/ntstatus.h.
// What a completion routine returns to let completion go on upwards.
#ifndef STATUS_CONTINUE_COMPLETION
#define STATUS_CONTINUE_COMPLETION STATUS_SUCCESS
#endif
#ifndef STATUS_DATATYPE_MISALIGNMENT
#define STATUS_DATATYPE_MISALIGNMENT ((NTSTATUS)0x80000002L)
#endif
#ifndef STATUS_PROCEDURE_NOT_FOUND
#define STATUS_PROCEDURE_NOT_FOUND ((NTSTATUS)0xC000007AL)
#endif
#ifndef STATUS_PROCESS_IS_TERMINATING
#define STATUS_PROCESS_IS_TERMINATING ((NTSTATUS)0xC000010AL)
#endif
#ifndef STATUS_IMAGE_ALREADY_LOADED
#define STATUS_IMAGE_ALREADY_LOADED ((NTSTATUS)0xC000010EL)
#endif
#ifndef STATUS_FILE_CLOSED
#define STATUS_FILE_CLOSED ((NTSTATUS)0xC0000128L)
#endif
#ifndef STATUS_ILL_FORMED_SERVICE_ENTRY
#define STATUS_ILL_FORMED_SERVICE_ENTRY ((NTSTATUS)0xC0000160L)
#endif
#ifndef STATUS_DRIVER_ENTRYPOINT_NOT_FOUND
#define STATUS_DRIVER_ENTRYPOINT_NOT_FOUND ((NTSTATUS)0xC0000263L)
#endif
#ifndef STATUS_PLUGPLAY_NO_DEVICE
#define STATUS_PLUGPLAY_NO_DEVICE ((NTSTATUS)0xC000025EL)
#endif
#ifndef STATUS_DEVICE_ALREADY_ATTACHED
#define STATUS_DEVICE_ALREADY_ATTACHED ((NTSTATUS)0xC0000038L)
#endif
#ifndef STATUS_INVALID_DEVICE_OBJECT_PARAMETER
#define STATUS_INVALID_DEVICE_OBJECT_PARAMETER ((NTSTATUS)0xC0000369L)
#endif

// ---------------------------------------------------------------------------
// File objects

// Access rights of files and devices.
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#define FILE_GENERIC_READ (READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE                                                                                   \
    (READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE (READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

// Create dispositions and options (ZwCreateFile, the CREATE request's Options:
// disposition in the top byte, options below).
#define FILE_SUPERSEDE 0x00000000
#define FILE_OPEN 0x00000001
#define FILE_CREATE 0x00000002
#define FILE_OPEN_IF 0x00000003
#define FILE_OVERWRITE 0x00000004
#define FILE_OVERWRITE_IF 0x00000005
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040

// IO_STATUS_BLOCK.Information of a successful open.
#define FILE_SUPERSEDED 0x00000000
#define FILE_OPENED 0x00000001
#define FILE_CREATED 0x00000002

// File object flags.
#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_ALERTABLE_IO 0x00000004
#define FO_STREAM_FILE 0x00000100
#define FO_HANDLE_CREATED 0x00040000
#define FO_CLEANUP_COMPLETE 0x00004000

#ifndef OBJ_FORCE_ACCESS_CHECK
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L
#endif

// Parameters.Create.SecurityContext of a CREATE request.
typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess; // as asked by the opener (GENERIC_* bits mapped to file rights)
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// One open of a device. DeviceObject is the device the name resolved to (not
// the top of its stack); FileName is what followed the device's name in the
// path ("" for the device itself). FsContext and FsContext2 belong to the
// driver that answered the CREATE request.
typedef struct _FILE_OBJECT {
    CSHORT Type; // IO_TYPE_FILE
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    struct _VPB *Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT *RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags; // FO_*
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
} FILE_OBJECT;

// Kernel object types of the I/O manager, for ObReferenceObjectByHandle.
extern POBJECT_TYPE *IoFileObjectType;
extern POBJECT_TYPE *IoDeviceObjectType;
extern POBJECT_TYPE *IoDriverObjectType;

// Opens a file object on the device a name resolves to (symbolic links
// followed) and sends IRP_MJ_CREATE to the top of the device's stack; returns
// a kernel handle to the file object. ObjectAttributes->ObjectName is the NT
// path ("\Device\Quorv", "\??\OxavDsm", "\DosDevices\Scsi0:"). Statuses:
// STATUS_OBJECT_NAME_INVALID (not an absolute path), STATUS_OBJECT_NAME_NOT_FOUND,
// STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_TYPE_MISMATCH (names a directory),
// STATUS_NO_SUCH_DEVICE (device initialising or being deleted), STATUS_ACCESS_DENIED
// (exclusive device already open), or the CREATE request's failure. A kernel
// open is not checked against the device's access rule, unless the attributes
// carry OBJ_FORCE_ACCESS_CHECK and the thread serves a user call: the rules of
// the device and of every device above it are then checked for that caller.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength);
// ZwCreateFile with FILE_OPEN.
NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions);

// Opens the named device as ZwOpenFile does, keeps a reference on the file
// object, closes the handle (the driver sees CREATE then CLEANUP) and returns
// the file object and the top of the device's stack. The caller drops the
// file object with ObDereferenceObject, which sends CLOSE; the device object
// carries no extra reference.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT *FileObject, PDEVICE_OBJECT *DeviceObject);
// The top of the stack of the device a file object was opened on.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);

// ---------------------------------------------------------------------------
// Object namespace: directories and symbolic links
//
// The namespace has the directories "\", "\Device", "\Driver", "\ObjectTypes"
// and "\??"; "\DosDevices" is a symbolic link to "\??", so both names reach
// one directory. Names compare without regard to case.

// Creates a directory object (or, with OBJ_OPENIF, opens the existing one and
// returns STATUS_OBJECT_NAME_EXISTS). OBJ_PERMANENT keeps the directory after
// its last handle is closed. STATUS_OBJECT_NAME_COLLISION when the name is
// taken (without OBJ_OPENIF, or by an object that is not a directory),
// STATUS_OBJECT_PATH_NOT_FOUND when the parent directory does not exist.
NTSTATUS ZwCreateDirectoryObject(PHANDLE DirectoryHandle, ACCESS_MASK DesiredAccess,
                                 POBJECT_ATTRIBUTES ObjectAttributes);
// Removes the permanent mark of a directory opened by the handle; it goes
// when its last handle is closed.
NTSTATUS ZwMakeTemporaryObject(HANDLE Handle);

// Creates the symbolic link SymbolicLinkName -> DeviceName (the target is kept
// as text and resolved at each lookup). STATUS_OBJECT_NAME_COLLISION when the
// name is taken.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such link.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

// ---------------------------------------------------------------------------
// Driver objects

// Allocates a zeroed extension of a driver object identified by
// ClientIdentificationAddress (any address unique to the client). The
// extension lives as long as the driver object. STATUS_OBJECT_NAME_COLLISION
// when that client already has one (*DriverObjectExtension is then NULL),
// STATUS_INSUFFICIENT_RESOURCES when memory is short.
NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                         ULONG DriverObjectExtensionSize, PVOID *DriverObjectExtension);
// The extension of that client, or NULL.
PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress);

// Creates a driver object named DriverName ("\Driver\Name"; NULL gives a
// generated name) for a driver that lives in the kernel image itself and runs
// InitializationFunction as its entry point with the service key path
// "\Registry\Machine\System\CurrentControlSet\Services\Name". The entry's
// failure is returned and the driver object deleted.
NTSTATUS IoCreateDriver(PUNICODE_STRING DriverName, PDRIVER_INITIALIZE InitializationFunction);

typedef VOID DRIVER_REINITIALIZE(PDRIVER_OBJECT DriverObject, PVOID Context, ULONG Count);
typedef DRIVER_REINITIALIZE *PDRIVER_REINITIALIZE;

// Runs DriverReinitializationRoutine once after the entry points of every
// driver of the current load phase have run (Count = the driver extension's
// Count, which grows by one per call). A routine may register itself again.
VOID IoRegisterDriverReinitialization(PDRIVER_OBJECT DriverObject,
                                      PDRIVER_REINITIALIZE DriverReinitializationRoutine, PVOID Context);
// The same, but run after all boot-start drivers have been loaded (before the
// system-start drivers).
VOID IoRegisterBootDriverReinitialization(PDRIVER_OBJECT DriverObject,
                                          PDRIVER_REINITIALIZE DriverReinitializationRoutine, PVOID Context);

// ---------------------------------------------------------------------------
// Device objects

// Creates a device object of DriverObject with a zeroed extension of
// DeviceExtensionSize bytes, StackSize 1, DO_DEVICE_INITIALIZING set (the
// driver clears it when ready; the device cannot be opened until then) and,
// when DeviceName is given, that name in the namespace.
// FILE_AUTOGENERATED_DEVICE_NAME gives an unnamed device a name "\Device\%08x".
// Statuses: STATUS_OBJECT_NAME_COLLISION (name taken),
// STATUS_OBJECT_PATH_NOT_FOUND (its directory does not exist),
// STATUS_OBJECT_NAME_INVALID, STATUS_INSUFFICIENT_RESOURCES. Devices created
// this way admit every caller.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject);

// Security descriptors in the SDDL form IoCreateDeviceSecure takes. Only the
// DACL is read: "D:P" followed by allow entries "(A;;rights;;;trustee)", where
// rights are GA, GR, GW, GX, FA, FR, FW, FX or a 0x-hex mask and trustees SY
// (the system), BA (administrators), WD (everyone), AU (authenticated users),
// BU (users), RC (restricted code, never a user caller). A user process is an
// administrator when its effective uid is 0; every user process is WD, AU and
// BU. An open by a user process must be granted every right it asks for.
#define SDDL_DEVOBJ_KERNEL_ONLY u"D:P"
#define SDDL_DEVOBJ_SYS_ALL u"D:P(A;;GA;;;SY)"
#define SDDL_DEVOBJ_SYS_ALL_ADM_ALL u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"
#define SDDL_DEVOBJ_SYS_ALL_ADM_RX u"D:P(A;;GA;;;SY)(A;;GRGX;;;BA)"
#define SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_R u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GR;;;WD)"
#define SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RW u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)"
#define SDDL_DEVOBJ_SYS_ALL_ADM_RWX_WORLD_RWX_RES_RWX                                                        \
    u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGWGX;;;RC)"

// IoCreateDevice with an access rule: the product's control devices are
// created with SDDL_DEVOBJ_SYS_ALL_ADM_ALL, which admits administrators only
// (a user process of another uid gets STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED
// in Win32). DeviceClassGuid is recorded and otherwise unused. A descriptor
// that cannot be parsed gives STATUS_INVALID_PARAMETER.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics,
                              BOOLEAN Exclusive, PCUNICODE_STRING DefaultSDDLString,
                              const GUID *DeviceClassGuid, PDEVICE_OBJECT *DeviceObject);

// Removes the device's name, its shutdown registration and its device
// interfaces, unlinks it from its driver; the memory goes with the last
// reference. A device still attached to a lower one must be detached first
// (bug check otherwise).
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);

// Attaches SourceDevice on top of the stack TargetDevice belongs to and
// returns the device it was attached to (the previous top), or NULL when the
// top is being deleted. SourceDevice's StackSize becomes that device's plus
// one, and it inherits the stack's alignment requirement.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Detaches whatever is attached on top of TargetDevice (the caller's lower
// device).
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The top of DeviceObject's stack, referenced.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
// The top of the stack, not referenced.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// The bottom of DeviceObject's stack (the PDO of a Plug and Play stack),
// referenced.
PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject);
// The device directly below DeviceObject, referenced, or NULL.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);

// Registers the device for IRP_MJ_SHUTDOWN at system shutdown (last
// registered, first called). STATUS_SUCCESS.
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject);
VOID IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject);

// ---------------------------------------------------------------------------
// IRPs

// Allocates an IRP with StackSize stack locations (1..127), zeroed, with
// CurrentLocation StackSize + 1, or NULL when memory is short. An IRP from
// here is freed with IoFreeIrp by its allocator, normally in a completion
// routine that returns STATUS_MORE_PROCESSING_REQUIRED: an allocated IRP that
// completes past its first stack location bug-checks.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
VOID IoFreeIrp(PIRP Irp);
// Makes a completed IRP from IoAllocateIrp new again with IoStatus.Status =
// Status (for resending it).
VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);

// Sends the IRP to DeviceObject: makes the next stack location current, sets
// its DeviceObject and calls the driver's dispatch routine for its major
// function. Bug check (NO_MORE_IRP_STACK_LOCATIONS) when no location is left.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IofCallDriver(DeviceObject, Irp);
}

// Completes the IRP at the current level: runs the completion routines of
// the levels above, innermost first, each when its condition holds (success,
// error, cancel). A routine returning STATUS_MORE_PROCESSING_REQUIRED stops
// completion and keeps the IRP. At the top, a request built by the I/O manager
// copies out its buffered data, stores its status in UserIosb, signals its
// event and is freed. Completing an IRP twice, or one with a cancel routine
// still set, bug-checks.
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
inline VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    IofCompleteRequest(Irp, PriorityBoost);
}

// Builds a device-control IRP for DeviceObject (the top of its stack normally)
// with the transfer method of IoControlCode: METHOD_BUFFERED copies the input
// into a system buffer and the output back at completion; the direct methods
// lock the output buffer in an MDL; METHOD_NEITHER passes both addresses.
// The IRP is freed by the I/O manager when it completes, after copying
// IoStatus into IoStatusBlock and signalling Event (optional). RequestorMode is
// KernelMode. NULL when memory is short.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock);
// A read, write, flush or shutdown IRP for DeviceObject (IRP_MJ_READ,
// IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_SHUTDOWN), buffered or direct as
// the device's flags ask, freed by the I/O manager at completion as above.
PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock);
// The same without an event. The caller frees it: its completion routine
// calls IoFreeIrp (which also releases the IRP's buffer and MDL) and returns
// STATUS_MORE_PROCESSING_REQUIRED. One that completes to the top is freed by
// the I/O manager after storing its status in IoStatusBlock (optional).
PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                   ULONG Length, PLARGE_INTEGER StartingOffset,
                                   PIO_STATUS_BLOCK IoStatusBlock);

// ---------------------------------------------------------------------------
// Cancellation

// Exchanges the IRP's cancel routine atomically and returns the previous
// one: a driver that pends an IRP sets its routine; whoever takes a non-NULL
// routine back (the driver with NULL, or IoCancelIrp) owns the completion.
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    return (PDRIVER_CANCEL)__atomic_exchange_n((PVOID *)&Irp->CancelRoutine, (PVOID)CancelRoutine,
                                               __ATOMIC_SEQ_CST);
}

// Sets Irp->Cancel and, when the IRP has a cancel routine, takes it, acquires
// the cancel spin lock and calls the routine (device of the current stack
// location, IRP) with Irp->CancelIrql set; the routine releases the cancel
// spin lock with IoReleaseCancelSpinLock(Irp->CancelIrql). TRUE when a
// routine was called.
BOOLEAN IoCancelIrp(PIRP Irp);
VOID IoAcquireCancelSpinLock(PKIRQL Irql);
VOID IoReleaseCancelSpinLock(KIRQL Irql);

// ---------------------------------------------------------------------------
// Memory descriptor lists

typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

// An MDL for Length bytes at VirtualAddress (of the requester's process when
// locked with UserMode, else kernel memory). With Irp and SecondaryBuffer
// FALSE it becomes the IRP's MdlAddress; with SecondaryBuffer TRUE it is
// chained after the IRP's MDLs. NULL when memory is short or Length is 0.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp);
// Frees an MDL; its pages must have been unlocked.
VOID IoFreeMdl(PMDL Mdl);
// Describes non-paged kernel memory: the system address is the buffer itself.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Locks the buffer an MDL describes. AccessMode KernelMode: a kernel buffer,
// used in place. UserMode: a buffer of the calling thread's requesting process
// (nt/process.h), copied into kernel memory that MmGetSystemAddressForMdlSafe
// returns, and written back by MmUnlockPages unless Operation is
// IoReadAccess. On Windows a bad user range raises an exception that the
// caller handles; here the routine returns STATUS_ACCESS_VIOLATION instead
// and the MDL stays unlocked (STATUS_INSUFFICIENT_RESOURCES when memory is
// short). Locking an MDL twice bug-checks.
NTSTATUS MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
// Unlocks (and for a user buffer written by the device, copies back) the
// pages. A failed write-back is counted in the debug log; the data is lost as
// it would be when the process vanished.
VOID MmUnlockPages(PMDL MemoryDescriptorList);
// The kernel address of the MDL's buffer, or NULL when it is neither locked
// nor built for non-paged pool (or describes a partial MDL of such a one).
// Priority may carry MdlMappingNoExecute.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
// Makes TargetMdl describe Length bytes at VirtualAddress inside SourceMdl's
// buffer (Length 0: up to its end), sharing its system address. Bug check
// when the range is outside the source.
VOID IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);

// ---------------------------------------------------------------------------
// Remove locks

// Counts the requests in progress on a device so that its removal can wait for
// them. IoCount starts at 1 (the device's own hold, given up by
// IoReleaseRemoveLockAndWait). 32 bytes, the size drivers lay their device
// extensions out with: the tag and limits of IoInitializeRemoveLock only
// serve a checking build's tracking of each holder, which this one has not.
typedef struct _IO_REMOVE_LOCK {
    BOOLEAN Removed;
    BOOLEAN Reserved[3];
    LONG volatile IoCount;
    KEVENT RemoveEvent;
} IO_REMOVE_LOCK, *PIO_REMOVE_LOCK;
static_assert(sizeof(IO_REMOVE_LOCK) == 32, "remove lock size");

VOID IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                            ULONG HighWatermark);
// STATUS_DELETE_PENDING once the removal has begun (nothing is counted then).
// Tag identifies the holder; it is accepted and otherwise unused.
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
// Releasing more than was acquired bug-checks.
VOID IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);
// Called by the remover, which holds one acquisition: marks the lock removed,
// releases that acquisition and the device's own hold, and waits until every
// other holder has released. PASSIVE_LEVEL.
VOID IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag);

// ---------------------------------------------------------------------------
// I/O work items: system work items that keep their device (and so its
// driver) alive until the routine has run.

typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE *PIO_WORKITEM_ROUTINE;

// NULL when memory is short. Callable at up to DISPATCH_LEVEL.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
// Runs WorkerRoutine(device, Context) on a system worker thread at
// PASSIVE_LEVEL. Queueing an item that is already queued bug-checks.
VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);
// Frees an item that is not queued (the routine may free its own item).
VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);

// ---------------------------------------------------------------------------
// Error-log entries

// The largest error-log entry, header and strings included.
#define ERROR_LOG_MAXIMUM_SIZE 240

typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize; // bytes of DumpData in use
    USHORT NumberOfStrings;
    USHORT StringOffset; // offset from the packet's start of the first NUL-terminated UTF-16 string
    USHORT EventCategory;
    NTSTATUS ErrorCode; // the message id of the driver's message table
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;

// A zeroed entry of EntrySize bytes for IoObject (a device or driver object),
// or NULL when EntrySize is below sizeof(IO_ERROR_LOG_PACKET) or above
// ERROR_LOG_MAXIMUM_SIZE, IoObject is NULL, or memory is short.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Writes the entry to the machine's event log and frees it: source the
// object's driver (its service name), event id ErrorCode, type from its
// severity bits, %1 the device's name (the driver's for a driver object) and
// the entry's strings from %2. The driver's message table renders it (see
// QV_MESSAGE_TABLE_ENTRY below). Strings that run past the entry are dropped.
VOID IoWriteErrorLogEntry(PVOID ElEntry);
// Frees an entry without writing it.
VOID IoFreeErrorLogEntry(PVOID ElEntry);

// A driver's message table, as its message file defines it: the loader looks
// for the exported data symbol "QvMessageTable" (an array ended by an entry
// whose Text is NULL) in the driver's shared object and registers it with the
// event log under the driver's service name, so that the driver's error-log
// entries render with their texts (%1 .. %99 for the insertion strings).
typedef struct _QV_MESSAGE_TABLE_ENTRY {
    ULONG MessageId; // full 32-bit id, severity bits included (0x40080002)
    const char *Text;
} QV_MESSAGE_TABLE_ENTRY;
#define QV_MESSAGE_TABLE_SYMBOL "QvMessageTable"

// What a driver's shared object exports to the loader: DriverEntry and,
// optionally, QvMessageTable (drivers are built with hidden visibility).
#define QV_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

#include "nt/pnp.h"
#include "nt/wmi.h"
#include "nt/process.h"
