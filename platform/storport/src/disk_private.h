// The disk class driver's records: one functional device per disk LUN,
// named \Device\HarddiskN\DR0 with the links \Device\HarddiskN\Partition0 and
// \DosDevices\PhysicalDriveN, and the records of the SRBs it sends down.
#pragma once

#include <string>

#include "nt/kernel.h"
#include "nt/qvk.h"
#include "nt/srb.h"
#include "qv/storport/ioctl.h"
#include "scsi_bytes.h"

#ifndef STATUS_NONEXISTENT_SECTOR
#define STATUS_NONEXISTENT_SECTOR ((NTSTATUS)0xC0000015L)
#endif

namespace qvstor::disk
{

inline constexpr ULONG kPoolTag = QvkTag("QvDk");
inline constexpr ULONG kTransferTag = QvkTag("QvDt");
inline constexpr ULONG kDiskSignature = 0x4B447351; // "QsDK"
// Disk numbers \Device\Harddisk0 .. Harddisk1023.
inline constexpr ULONG kMaxDisks = 1024;
// Attempts after the first for an SRB the interpretation calls retryable.
inline constexpr ULONG kMaxRetries = 4;
// The SRB time-out when Services\Disk has no usable TimeoutValue (seconds).
inline constexpr ULONG kDefaultTimeout = 10;
inline constexpr ULONG kMaxTimeout = 0xFFFF;
// Room for sense data in each SRB the driver sends.
inline constexpr UCHAR kSenseLength = 0xFF;

struct DiskExtension {
    ULONG Signature;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    LONG DiskNumber;
    IO_REMOVE_LOCK RemoveLock;
    SCSI_ADDRESS Address;
    ULONG MaxTransfer;  // bytes per SRB: the adapter's limit in whole sectors
    ULONG TimeoutValue; // seconds, for every SRB the driver builds

    // Capacity, under Lock (read at DISPATCH_LEVEL by reads and writes).
    KSPIN_LOCK Lock;
    ULONG BytesPerSector;
    ULONGLONG SectorCount;

    BOOLEAN Started;
    BOOLEAN SurpriseRemoved;
    BOOLEAN Claimed;
    BOOLEAN ShutdownRegistered;
    BOOLEAN LinksCreated;
    HANDLE Directory; // \Device\HarddiskN, permanent until removal
    UNICODE_STRING Interface;

    // Releasing the LUN's queue after an SRB came back frozen. One release
    // request is kept ready; a release asked for while it is out is sent
    // again when it returns.
    PIRP ReleaseIrp;
    SCSI_REQUEST_BLOCK ReleaseSrb;
    KDPC ReleaseDpc;
    LONG ReleaseBusy;
    LONG ReleaseAgain;

    // The frames of reads and writes that fit one SRB, kept for the next
    // request (disk_io.cpp).
    NPAGED_LOOKASIDE_LIST Frames;
};

struct DiskGlobals {
    PDRIVER_OBJECT Driver = nullptr;
    std::u16string ServiceKey;
    KSPIN_LOCK NumberLock = 0;
    bool NumberUsed[kMaxDisks] = {};
};

extern DiskGlobals *Globals;

// What an SRB's outcome means for its sender.
struct Interpretation {
    NTSTATUS Status;
    bool Retry;
    ULONG DelayMs; // wait before the retry
};

// ---- disk_driver.cpp ----
DiskExtension *as_disk(PDEVICE_OBJECT device);
NTSTATUS disk_complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// Forwards the request unchanged under the remove lock (already acquired).
NTSTATUS disk_forward(DiskExtension *disk, PIRP irp);

// ---- disk_io.cpp ----
NTSTATUS disk_read_write(DiskExtension *disk, PIRP irp);
// IRP_MJ_SCSI from above: addressed to the disk's LUN and passed down.
NTSTATUS disk_scsi(DiskExtension *disk, PIRP irp);
// Sends one SRB and waits, with the retries the interpretation allows.
// `data` is a kernel buffer. PASSIVE_LEVEL.
NTSTATUS disk_srb_sync(DiskExtension *disk, UCHAR function, const Cdb *cdb, PVOID data, ULONG length,
                       bool dataIn, ULONG *transferred);
// Reads the capacity (READ CAPACITY (10), then (16) for a big disk) into the
// extension. PASSIVE_LEVEL.
NTSTATUS disk_read_capacity(DiskExtension *disk);
// Releases the LUN's frozen queue. Any IRQL up to DISPATCH_LEVEL.
void disk_release_queue(DiskExtension *disk);
Interpretation disk_interpret(const SCSI_REQUEST_BLOCK *srb, bool readWrite, bool cancelled);
NTSTATUS disk_flush(DiskExtension *disk, PIRP irp);
void disk_init_release(DiskExtension *disk);
// The kept frames of reads and writes: set up with the extension, freed at
// removal once no request is in flight. PASSIVE_LEVEL.
void disk_init_frames(DiskExtension *disk);
void disk_free_frames(DiskExtension *disk);
// At removal, PASSIVE_LEVEL: waits for a queue release in flight, keeps new
// ones from starting and makes sure the release DPC is neither queued nor
// running, so the extension and the release IRP can go.
void disk_drain_release(DiskExtension *disk);

// ---- disk_ioctl.cpp ----
NTSTATUS disk_device_control(DiskExtension *disk, PIRP irp);

} // namespace qvstor::disk
