// The SCSI port driver's records: the driver-wide state, the adapter (one
// functional device per HBA of this host), the logical units it enumerates
// (one PDO per LUN per bus and target port), and the request record of an
// SRB on its way to simsan.
//
// Addresses: PathId is the index of the HBA port (one bus per port), TargetId
// the index of a target port that bus's initiator port is zoned to (kept for
// a WWPN once given), Lun the LUN number of REPORT LUNS.
//
// Locks, outermost first: the adapter's scan lock (a synchronization event,
// PASSIVE_LEVEL; held while the bus is scanned and while the LUN table
// changes), the adapter's LUN lock (spin lock over the LUN list and each
// LUN's Present / Reported / Deleted flags), each LUN's queue lock (spin lock
// over its frozen / locked state and its held and active lists).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/srb.h"
#include "qv/san/client.h"
#include "qv/storport/ioctl.h"
#include "scsi_bytes.h"

#ifndef STATUS_DEVICE_CONFIGURATION_ERROR
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#endif
#ifndef STATUS_REVISION_MISMATCH
#define STATUS_REVISION_MISMATCH ((NTSTATUS)0xC0000059L)
#endif

// The storage-port interface class every adapter registers.
inline constexpr GUID GUID_DEVINTERFACE_STORAGEPORT = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

namespace qvstor::port
{

inline constexpr ULONG kPoolTag = QvkTag("QvSp");
inline constexpr ULONG kRequestTag = QvkTag("QvSr");
inline constexpr ULONG kIdTag = QvkTag("QvSi");

// What the adapter tells its class drivers it can move in one request.
inline constexpr ULONG kMaxTransferLength = 1u << 20;
inline constexpr ULONG kAlignmentMask = 3;
// Time-out of the commands the port sends itself while scanning a bus.
inline constexpr ULONG kScanTimeoutMs = 5000;
// Bytes of standard INQUIRY data kept per LUN.
inline constexpr ULONG kInquiryLength = 96;
inline constexpr ULONG kSerialLength = 128;
inline constexpr ULONG kVpd83Length = 512;
// Port numbers \DosDevices\Scsi0: .. Scsi255:.
inline constexpr ULONG kMaxPorts = 256;
// The longest SRB time-out a pass-through may ask for (30 hours, seconds).
inline constexpr ULONG kMaxPassThroughTimeout = 108000;

inline constexpr ULONG kAdapterSignature = 0x41507351; // "QsPA"
inline constexpr ULONG kLunSignature = 0x4C507351;     // "QsPL"

struct PortDeviceHeader {
    ULONG Signature;
    PDEVICE_OBJECT Self;
};

struct PortAdapter;

// A logical unit: the extension of a LUN PDO. Plain data; zeroed by
// IoCreateDevice.
struct PortLun {
    PortDeviceHeader Header;
    PortAdapter *Adapter;
    LIST_ENTRY AdapterLink; // in the adapter's LUN list, under its LUN lock
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    qv::san::Wwpn Initiator;
    qv::san::Wwpn Target;

    // Identity, set when the PDO is created and not changed afterwards (a
    // LUN whose identity changes becomes a new PDO).
    UCHAR Inquiry[kInquiryLength];
    ULONG InquiryLength;
    CHAR Serial[kSerialLength]; // VPD 0x80 product serial number, NUL-terminated ("" when absent)
    UCHAR Vpd83[kVpd83Length];  // the device identification page as the LUN returned it
    ULONG Vpd83Length;

    // Under the adapter's LUN lock.
    BOOLEAN Present;  // in the last REPORT LUNS answer of its target
    BOOLEAN Reported; // given to the PnP manager in a bus-relations answer
    BOOLEAN Deleted;  // REMOVE_DEVICE deleted the PDO; the memory goes with the last reference

    BOOLEAN Started;
    BOOLEAN SurpriseRemoved;
    BOOLEAN Removed;     // REMOVE_DEVICE came and no START since: requests fail with SRB_STATUS_NO_DEVICE
    LONG Claimed;        // a class driver holds the LUN (SRB_FUNCTION_CLAIM_DEVICE)
    LONG MpioClaim;      // 0 not asked yet, 1 MPIO claims the LUN, 2 it does not
    BOOLEAN MpioArrived; // MPIO was told the started PDO is one of its paths

    // Under QueueLock.
    KSPIN_LOCK QueueLock;
    BOOLEAN Frozen;    // an error froze the queue: new requests wait for RELEASE_QUEUE
    BOOLEAN Locked;    // LOCK_QUEUE: requests without SRB_FLAGS_BYPASS_LOCKED_QUEUE wait
    LIST_ENTRY Held;   // IRPs waiting, linked through Tail.Overlay.ListEntry
    LIST_ENTRY Active; // PortRequest records sent to simsan
    LONG Outstanding;  // held + active (until the record is freed) + being started
    KEVENT Idle;       // signalled while Outstanding is 0
};

// A bus: one initiator port of the HBA and the target ports it reaches.
struct PortBus {
    qv::san::Wwpn Initiator = 0;
    std::string Name;
    std::vector<qv::san::TargetPort> Targets; // index = TargetId; never reordered
};

// The adapter FDO's extension. Constructed in place at AddDevice and
// destroyed right before the device is deleted.
struct PortAdapter {
    PortDeviceHeader Header{};
    PDEVICE_OBJECT Pdo = nullptr;
    PDEVICE_OBJECT Lower = nullptr;
    LONG PortNumber = -1;
    BOOLEAN Started = FALSE;
    BOOLEAN Removed = FALSE;
    BOOLEAN LinkCreated = FALSE;
    UNICODE_STRING Interface{};

    std::string HbaName;
    std::string Model;
    std::vector<PortBus> Buses; // under ScanLock; index = PathId

    KEVENT ScanLock{}; // a synchronization event used as a PASSIVE_LEVEL lock
    KSPIN_LOCK LunLock = 0;
    LIST_ENTRY Luns{};
};

// One SRB sent to simsan. Two references: the submitter's and the reply's;
// the last one frees it and then ends the request's count in its LUN's
// Outstanding.
struct PortRequest {
    LIST_ENTRY Link; // in the LUN's Active list while sent
    KDPC Dpc;
    LONG References;
    PortLun *Lun;
    PIRP Irp;
    PSCSI_REQUEST_BLOCK Srb;
    uint64_t Tag;
    LONG ResetPending; // a reset was sent while the command was out: Aborted reads as BUS_RESET
    PUCHAR Data;
    ULONG Length;
    qv::san::DataDirection Direction;
    PKTHREAD Submitter; // the thread inside submit() for it
    // The reply, copied by the client thread before the DPC runs.
    qv::san::Transport Transport;
    UCHAR ScsiStatus;
    ULONG SenseLength;
    ULONG DataInLength;
    ULONG Residual;
    UCHAR Sense[qv::san::kMaxSenseLength];
};

// Driver-wide state.
struct PortGlobals {
    PDRIVER_OBJECT Driver = nullptr;
    std::u16string ServiceName;
    std::string FabricDirectory; // "" when the machine has no fabric
    std::string HostName;

    FAST_MUTEX ClientLock{};
    std::unique_ptr<qv::san::Client> Client;    // under ClientLock
    std::atomic<qv::san::Client *> ClientPtr{}; // read at any IRQL once set

    KSPIN_LOCK PortNumberLock = 0;
    bool PortNumberUsed[kMaxPorts] = {};

    NPAGED_LOOKASIDE_LIST Requests{};
};

extern PortGlobals *Globals;

// ---- the driver (port_driver.cpp) ----
// The san client, connected on first use; null while simsan cannot be reached.
// PASSIVE_LEVEL.
qv::san::Client *port_client();
// The client when one is connected, at any IRQL.
inline qv::san::Client *port_client_now()
{
    return Globals->ClientPtr.load(std::memory_order_acquire);
}
NTSTATUS port_complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
PortAdapter *as_adapter(PDEVICE_OBJECT device);
PortLun *as_lun(PDEVICE_OBJECT device);
// UTF-16 of ASCII / UTF-8 text without multi-byte sequences.
std::u16string to_u16(std::string_view text);
std::string to_utf8(std::u16string_view text);

// ---- the adapter (port_adapter.cpp) ----
NTSTATUS adapter_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS adapter_pnp(PortAdapter *adapter, PIRP irp);
NTSTATUS adapter_power(PortAdapter *adapter, PIRP irp);
NTSTATUS adapter_pass_down(PortAdapter *adapter, PIRP irp);
// Scans every bus (REPORT LUNS per target, INQUIRY per LUN) and brings the
// LUN table in line. Caller holds no lock; PASSIVE_LEVEL.
void adapter_scan(PortAdapter *adapter);
// Invalidates the adapter's bus relations: the query that follows scans the
// buses. Any IRQL up to DISPATCH_LEVEL.
void adapter_request_rescan(PortAdapter *adapter);
// The LUN PDO at an address that is present, referenced, or null.
PortLun *adapter_find_lun(PortAdapter *adapter, UCHAR pathId, UCHAR targetId, UCHAR lun);
void scan_lock(PortAdapter *adapter);
void scan_unlock(PortAdapter *adapter);

// ---- logical units (port_lun.cpp) ----
NTSTATUS lun_create(PortAdapter *adapter, UCHAR pathId, UCHAR targetId, UCHAR lun, qv::san::Wwpn initiator,
                    qv::san::Wwpn target, const UCHAR *inquiry, ULONG inquiryLength, const CHAR *serial,
                    const UCHAR *vpd83, ULONG vpd83Length, PortLun **out);
NTSTATUS lun_pnp(PortLun *lun, PIRP irp);
NTSTATUS lun_power(PortLun *lun, PIRP irp);
// Deletes a LUN PDO that the PnP manager no longer knows (or never knew).
// Caller holds the scan lock; the LUN must have been unlinked.
void lun_delete(PortLun *lun);

// ---- the multipath framework's claim (port_mpio.cpp) ----
// Whether MPIO claims the LUN (asked once per PDO). PASSIVE_LEVEL.
bool lun_mpio_claimed(PortLun *lun);
// The claimed LUN's PDO started / is going: MPIO gains or loses a path.
void lun_mpio_arrival(PortLun *lun);
void lun_mpio_departure(PortLun *lun);

// ---- SRB execution (port_srb.cpp) ----
NTSTATUS lun_scsi(PortLun *lun, PIRP irp);
// Fails every held request of the LUN with `srbStatus` and unfreezes it.
void lun_flush_held(PortLun *lun, UCHAR srbStatus, NTSTATUS status);
// Waits until the LUN has no request outstanding. PASSIVE_LEVEL.
void lun_wait_idle(PortLun *lun);
// Sends a task management function for the LUN (LogicalUnitReset,
// TargetReset) and marks its outstanding commands as ended by a reset.
// PASSIVE_LEVEL.
bool lun_reset(PortLun *lun, qv::san::TaskFunction function);
// Resets every target of a bus. PASSIVE_LEVEL. False when PathId names no bus
// or simsan cannot be reached.
bool adapter_reset_bus(PortAdapter *adapter, UCHAR pathId);
// NTSTATUS of an SRB status, as the port completes an IRP_MJ_SCSI request.
NTSTATUS srb_ntstatus(UCHAR srbStatus);

// ---- device control (port_ioctl.cpp) ----
NTSTATUS adapter_device_control(PortAdapter *adapter, PIRP irp);
NTSTATUS lun_device_control(PortLun *lun, PIRP irp);
// Identity strings and descriptors (also used by PnP queries).
std::string inquiry_field(const PortLun *lun, ULONG offset, ULONG length, bool trim);

} // namespace qvstor::port
