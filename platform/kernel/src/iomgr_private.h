// What the I/O, object and Plug and Play managers, the loader and the WMI
// service share inside the kernel: the private records behind device,
// driver and IRP objects, the namespace, and small helpers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nt/bugcheck.h"
#include "nt/iomgr.h"
#include "nt/qvk.h"
#include "nt/qvk_io.h"
#include "nt/qvk_user.h"
#include "nt/rtl.h"
#include "qv/spinning_mutex.h"

namespace qv::io
{

struct DeviceNode;
struct WmiRegistration;

// ---- pool tags of the I/O manager ----
inline constexpr ULONG kIrpTag = QvkTag("Irp ");
inline constexpr ULONG kMdlTag = QvkTag("Mdl ");
inline constexpr ULONG kSystemBufferTag = QvkTag("IoSb");
inline constexpr ULONG kWorkItemTag = QvkTag("IoWi");
inline constexpr ULONG kErrorLogTag = QvkTag("IoEl");
inline constexpr ULONG kDriverExtensionTag = QvkTag("IoDe");
inline constexpr ULONG kPnpTag = QvkTag("PnpM");
inline constexpr ULONG kWmiTag = QvkTag("WmiS");
inline constexpr ULONG kNameTag = QvkTag("IoNm");

// ---- strings ----
std::u16string upcase(std::u16string_view s);
bool equal_nocase(std::u16string_view a, std::u16string_view b);
std::u16string to_u16(std::string_view utf8);
std::string to_utf8(std::u16string_view s);
inline std::u16string_view view(PCUNICODE_STRING s)
{
    if (s == NULL || s->Buffer == NULL)
        return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}
// A UNICODE_STRING whose buffer (paged pool, tag kNameTag, NUL-terminated) the
// caller frees with RtlFreeUnicodeString / ExFreePool. FALSE when memory is short.
bool make_pool_string(std::u16string_view text, PUNICODE_STRING out);
std::string guid_text(const GUID &guid); // "{4D36E97B-E325-11CE-BFC1-08002BE10318}"
bool parse_guid(std::u16string_view text, GUID &out);

// ---- access rules of devices ----
struct AccessRule {
    bool present = false; // false: every caller is admitted
    ACCESS_MASK system = 0, admins = 0, everyone = 0;
};
// The DACL of an SDDL string; false when it cannot be read.
bool parse_sddl(std::u16string_view sddl, AccessRule &rule);
// GENERIC_* bits turned into the file rights they stand for.
ACCESS_MASK map_generic_file_rights(ACCESS_MASK access);
bool access_granted(const AccessRule &rule, bool administrator, ACCESS_MASK desired);

// ---- the namespace ----
// Resolves an absolute path, following symbolic links (the last component's
// too unless openLink). A device ends the walk: what follows it is returned in
// remainder. The object comes back referenced.
NTSTATUS ob_lookup(std::u16string_view path, bool openLink, PVOID *object, std::u16string *remainder);
// Inserts a named object (the namespace takes a reference). The parent
// directory must exist.
NTSTATUS ob_insert(std::u16string_view path, PVOID object);
// Removes the entry of that path when it names this object; drops its reference.
void ob_remove(std::u16string_view path, PVOID object);
void ob_initialize();
void ob_shutdown();
extern POBJECT_TYPE DirectoryType;
extern POBJECT_TYPE SymbolicLinkType;

// ---- object type tests ----
bool is_device(PVOID object);
bool is_driver(PVOID object);
bool is_file(PVOID object);

// ---- driver objects ----
struct DriverPrivate {
    PDRIVER_OBJECT Driver = nullptr;
    std::u16string ServiceName;  // "OxavBase"
    std::u16string Name;         // "\Driver\OxavBase"
    std::u16string RegistryPath; // "\Registry\Machine\System\CurrentControlSet\Services\OxavBase"
    void *Image = nullptr;       // dlopen handle, null for built-in drivers
    const void *ImageBase = nullptr;
    ULONGLONG PoolMark = 0;
    ULONG LoadOrder = 0;
    bool Initialized = false; // DriverEntry returned success
    struct ClientExtension {
        PVOID Client;
        PVOID Extension;
    };
    std::vector<ClientExtension> Extensions; // guarded by the device database lock
};
inline DriverPrivate *driver_private(PDRIVER_OBJECT driver)
{
    return static_cast<DriverPrivate *>(driver->DriverSection);
}
// Creates a driver object (not yet run): name "\Driver\<service>", registry path
// of the service. The caller runs the entry point and inserts the driver into
// the loader's list.
NTSTATUS create_driver_object(std::u16string_view service, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT *driver);
// Removes the driver's name; drops the creation reference.
void delete_driver_object(PDRIVER_OBJECT driver);
// Clears DO_DEVICE_INITIALIZING on every device of the driver (after DriverEntry).
void finish_driver_devices(PDRIVER_OBJECT driver);
// The dispatch routine a driver's unset major functions use.
NTSTATUS invalid_device_request(PDEVICE_OBJECT device, PIRP irp);

// ---- device objects ----
// The spin lock guarding device stacks (AttachedDevice / AttachedTo), the
// drivers' device lists and the deletion marks.
extern KSPIN_LOCK DeviceDatabaseLock;

} // namespace qv::io

struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT DeviceObject = nullptr;
    std::u16string Name;                 // full path, empty when unnamed
    PDEVICE_OBJECT AttachedTo = nullptr; // the device below, referenced while attached
    bool DeletePending = false;
    bool ShutdownRegistered = false;
    qv::io::AccessRule Access;
    GUID ClassGuid{};
    qv::io::DeviceNode *Node = nullptr; // set on a PDO the PnP manager adopted
    LONG OpenFiles = 0;                 // file objects opened on this device (not closed)
    qv::io::WmiRegistration *Wmi = nullptr;
};

// A process: the system process, or a user process attached through the
// kernel socket. The user-call fields are guarded by qv::io::UserLock.
struct _EPROCESS {
    ULONG ProcessId = 0;
    ULONG ParentProcessId = 0;
    ULONG UserId = 0;
    bool Is32Bit = false;
    bool System = false;
    std::u16string ImageFileName;
    QVK_USER_MEMORY Memory{};
    // User calls.
    bool Exiting = false;
    LONG ActiveCalls = 0;
    std::condition_variable CallsDone;
    std::map<ULONG64, PFILE_OBJECT> Handles;
    ULONG64 NextHandle = 4;
    // Event mirrors: the process's event handle to its kernel event, which
    // holds one reference for the process until the handle is closed or the
    // process exits.
    ULONG64 EventDirectory = 0;
    std::map<ULONG64, PVOID> Events;
    LIST_ENTRY Irps; // IrpHeader.ProcessLink of its requests in flight
};

namespace qv::io
{

// Guards the user processes, their handles and their requests in flight;
// UserIdle is signalled when a pin or an active call goes.
extern qv::SpinningMutex UserLock;
extern std::condition_variable UserIdle;

inline DEVOBJ_EXTENSION *devobj(PDEVICE_OBJECT device)
{
    return device->DeviceObjectExtension;
}
// Event mirrors (user_event.cpp): the object behind an event handle of the
// calling thread's requester (ObReferenceObjectByHandle with UserMode), and
// the process's holds of its mirrors dropped at its exit.
NTSTATUS reference_user_handle(HANDLE handle, POBJECT_TYPE type, PVOID *object);
void release_user_events(PEPROCESS process);
// The device's name, or "" for an unnamed device.
std::u16string device_name(PDEVICE_OBJECT device);
// The bottom of a stack, not referenced.
PDEVICE_OBJECT attachment_base(PDEVICE_OBJECT device);
// The PnP node of the stack the device belongs to, or null.
DeviceNode *node_of(PDEVICE_OBJECT device);
// Walks every live device (for the tree text and shutdown).
size_t live_device_count();

// ---- IRPs ----
enum class IrpOrigin : UCHAR {
    Allocated = 1,    // IoAllocateIrp: the allocator frees it
    Synchronous = 2,  // IoBuildDeviceIoControlRequest / IoBuildSynchronousFsdRequest: freed at completion
    Asynchronous = 3, // IoBuildAsynchronousFsdRequest
    Kernel = 4,       // built by the I/O manager for itself: its issuer waits for DoneEvent and frees it
};

struct alignas(16) IrpHeader {
    ULONG Magic;
    IrpOrigin Origin;
    bool Done; // reached the top (Kernel origin)
    bool Is32Bit;
    bool CancelledByExit;
    LONG Pins;             // threads about to cancel it (guarded by UserLock); its issuer frees it at 0
    bool FreeWhenUnpinned; // ended while pinned: the last of those threads frees it (guarded by UserLock)
    KEVENT DoneEvent;      // Kernel origin
    // Builder-owned resources released with the IRP.
    PVOID OwnedBuffer;
    PMDL OwnedMdl;
    PVOID CopyBackTo; // kernel buffer of a buffered synchronous request
    ULONG CopyBackLength;
    // User requests: the process whose request this is.
    PEPROCESS Process;
    LIST_ENTRY ProcessLink;
    // Kernel origin: run on the completing thread when the request reaches
    // the top, before its issuer is woken (any IRQL up to DISPATCH_LEVEL;
    // it must not wait). NULL for none.
    VOID (*AtTop)(PIRP Irp, PVOID Context);
    PVOID AtTopContext;
    // Kernel origin, set by an issuer that waits with wait_at_top(): the top
    // says so in DoneWord instead of DoneEvent, and never touches the IRP
    // afterwards. DoneWord: 0 on the way, 2 on the way with the issuer
    // asleep on it, 3 on the way with the issuer gone (leave_to_top()), 1 at
    // the top.
    bool QuickDone;
    uint32_t DoneWord;
    // With QuickDone: run by the top, after AtTop, when the issuer has left
    // the request to it; the IRP is then its to free. Same context as AtTop.
    VOID (*Ended)(PIRP Irp, PVOID Context);
};
inline constexpr ULONG kIrpMagic = 0x50524951; // "QIRP"
// Waits, at PASSIVE_LEVEL or APC_LEVEL, until a Kernel-origin IRP sent with
// QuickDone has reached the top; the issuer may free it then.
void wait_at_top(PIRP irp);
// Leaves a QuickDone IRP with Ended set to its top, which then runs Ended
// instead of waking the issuer: true when it is still on its way (the
// issuer must not touch it again), false when it has reached the top
// already (the issuer ends it as after wait_at_top()).
bool leave_to_top(PIRP irp);
inline IrpHeader *irp_header(PIRP irp)
{
    IrpHeader *h = reinterpret_cast<IrpHeader *>(irp) - 1;
    if (h->Magic != kIrpMagic)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP not allocated by the I/O manager",
                    (ULONG_PTR)irp, 0, 0, 0);
    return h;
}
PIRP allocate_irp(CCHAR stackSize, IrpOrigin origin);
// Sends a Kernel-origin IRP and waits for it to reach the top; returns its status.
NTSTATUS call_and_wait(PDEVICE_OBJECT device, PIRP irp);

// ---- files ----
// Opens a file object on a device (path already resolved), sends CREATE to the
// top of its stack with the requestor mode given. On success the file object
// comes back with one reference (the caller's).
NTSTATUS open_device_file(PDEVICE_OBJECT device, std::u16string_view remainder, ACCESS_MASK access,
                          ULONG shareAccess, ULONG disposition, ULONG options, KPROCESSOR_MODE mode,
                          PFILE_OBJECT *file);
// Resolves a name and opens it; with checkAccess the device's access rule must
// admit the caller (an administrator or not).
NTSTATUS open_by_name(std::u16string_view name, ACCESS_MASK access, ULONG shareAccess, ULONG disposition,
                      ULONG options, KPROCESSOR_MODE mode, bool checkAccess, bool administrator,
                      PFILE_OBJECT *file);
// Sends CLEANUP (the last handle of the file object is gone).
void file_cleanup(PFILE_OBJECT file);
// Handle counting of a file object (kernel and user handles alike);
// file_handle_closed is true for the last one.
void file_handle_opened(PFILE_OBJECT file);
bool file_handle_closed(PFILE_OBJECT file);

// ---- processes and the requester context ----
struct Requestor {
    PEPROCESS Process = nullptr; // null: the system process
    bool Is32Bit = false;
    KPROCESSOR_MODE Mode = KernelMode;
};
// The calling thread's requester context (set while serving a user call).
Requestor &current_requestor();
PEPROCESS system_process();
bool process_is_administrator(PEPROCESS process);
NTSTATUS read_user(PEPROCESS process, ULONG_PTR address, PVOID buffer, SIZE_T length);
NTSTATUS write_user(PEPROCESS process, ULONG_PTR address, const VOID *buffer, SIZE_T length);
// Forgets what the thread's user call read of its caller by a probe (at the
// start and end of each user call).
void drop_user_window();
// Locks an MDL of a user range onto kernel memory that stands in for the
// range: the bytes a user call brought along (a write's data) or carries
// back (room for a read's data). The range itself is neither read nor
// written; unlocking copies nothing back.
void lock_onto_carried(PMDL mdl, PVOID carried, LOCK_OPERATION operation);
void process_initialize();
void process_shutdown();
// Runs the process notifications (create or exit).
NTSTATUS notify_process(PEPROCESS process, bool create);
// True when a process-notify routine lies in the image at [base] (for unload).
bool process_notify_in_image(const void *imageBase);
// Ends every attached user process (shutdown).
void user_exit_all();

// ---- shutdown notification ----
void shutdown_send_all();
void shutdown_unregister(PDEVICE_OBJECT device);

// ---- Plug and Play ----
void pnp_initialize();
void pnp_shutdown_tree(); // power off and remove every node
void pnp_stop_thread();
void pnp_device_deleted(PDEVICE_OBJECT device); // disables interfaces, forgets references
void pnp_file_closed(PDEVICE_OBJECT device);    // a surprise-removed node may now be removed
std::u16string node_instance_id(DeviceNode *node);
bool pnp_notification_of_driver(PDRIVER_OBJECT driver);

// ---- WMI ----
void wmi_device_deleted(PDEVICE_OBJECT device);
void wmi_shutdown();

// ---- loader ----
// The driver of a service, loading it when needed (PnP uses this).
NTSTATUS loader_reference_driver(std::u16string_view service, PDRIVER_OBJECT *driver);
void loader_unload_all(std::string &report);
void loader_initialize(const char *directory);
// The loaded drivers in load order, each referenced.
std::vector<PDRIVER_OBJECT> loader_drivers();
// Adds a driver made by IoCreateDriver to the loaded drivers.
void loader_register_driver(PDRIVER_OBJECT driver);

// ---- event log ----
// Registers a message table under a source name.
void register_message_table(std::u16string_view source, const QV_MESSAGE_TABLE_ENTRY *table);
// Forgets the cached event log (shutdown).
void errorlog_close();

// ---- registry access from the managers ----
// Absolute kernel path of the machine's SYSTEM\CurrentControlSet.
inline constexpr std::string_view kCurrentControlSet = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

} // namespace qv::io
