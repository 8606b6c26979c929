// The device-control interface of the SCSI port and disk class drivers: the
// control codes and the records they exchange (storage properties, SCSI
// adapter inquiry data and capabilities, device numbers, bus resets, disk
// geometry), with the layouts a 64-bit Windows program builds.
//
// Usable from kernel code and from Win32 programs alike: include nt/ntdef.h
// (kernel) or qvwin/wintypes.h (Win32) first. Kernel code gets the SCSI
// pass-through headers and SCSI_ADDRESS from nt/srb.h; Win32 code gets them
// here.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(NT_SUCCESS)
#include "nt/srb.h"
#elif !defined(QV_TEXT_)
#error "include nt/ntdef.h or qvwin/wintypes.h before qv/storport/ioctl.h"
#endif

// Control codes are spelled as numbers so that this header does not depend on
// which CTL_CODE (kernel or Win32) is in scope.

// SCSI adapter and LUN requests (device type FILE_DEVICE_CONTROLLER).
#define IOCTL_SCSI_GET_INQUIRY_DATA 0x0004100CUL
#define IOCTL_SCSI_GET_CAPABILITIES 0x00041010UL
#define IOCTL_SCSI_RESCAN_BUS 0x0004101CUL
#ifndef IOCTL_SCSI_PASS_THROUGH
#define IOCTL_SCSI_PASS_THROUGH 0x0004D004UL
#define IOCTL_SCSI_PASS_THROUGH_DIRECT 0x0004D014UL
#define IOCTL_SCSI_GET_ADDRESS 0x00041018UL
#endif

// Storage requests (device type FILE_DEVICE_MASS_STORAGE).
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400UL
#define IOCTL_STORAGE_GET_DEVICE_NUMBER 0x002D1080UL
#define IOCTL_STORAGE_RESET_BUS 0x002D5000UL
#define IOCTL_STORAGE_BREAK_RESERVATION 0x002D5014UL

// Disk requests (device type FILE_DEVICE_DISK).
#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000UL
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX 0x000700A0UL
#define IOCTL_DISK_UPDATE_PROPERTIES 0x00070140UL

#if !defined(NT_SUCCESS)
// Win32 programs: what the kernel side takes from nt/ntdef.h and nt/srb.h
// (LARGE_INTEGER comes with qvwin/wintypes.h).

#include "qv/scsi_pass_through.h"
#endif

// ---------------------------------------------------------------------------
// IOCTL_SCSI_GET_INQUIRY_DATA: one SCSI_BUS_DATA per bus (PathId), each
// pointing at a chain of SCSI_INQUIRY_DATA records (offsets from the start of
// the output buffer; NextInquiryDataOffset 0 ends a chain).

// Bytes of standard INQUIRY data each record carries.
#define INQUIRYDATABUFFERSIZE 36

typedef struct _SCSI_BUS_DATA {
    UCHAR NumberOfLogicalUnits;
    UCHAR InitiatorBusId;
    ULONG InquiryDataOffset; // 0 when the bus has no logical unit
} SCSI_BUS_DATA, *PSCSI_BUS_DATA;

typedef struct _SCSI_ADAPTER_BUS_INFO {
    UCHAR NumberOfBuses;
    SCSI_BUS_DATA BusData[1];
} SCSI_ADAPTER_BUS_INFO, *PSCSI_ADAPTER_BUS_INFO;

typedef struct _SCSI_INQUIRY_DATA {
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    BOOLEAN DeviceClaimed; // a class driver has claimed the LUN
    ULONG InquiryDataLength;
    ULONG NextInquiryDataOffset;
    UCHAR InquiryData[1];
} SCSI_INQUIRY_DATA, *PSCSI_INQUIRY_DATA;

// IOCTL_SCSI_GET_CAPABILITIES.
typedef struct _IO_SCSI_CAPABILITIES {
    ULONG Length; // sizeof(IO_SCSI_CAPABILITIES)
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    ULONG SupportedAsynchronousEvents;
    ULONG AlignmentMask;
    BOOLEAN TaggedQueuing;
    BOOLEAN AdapterScansDown;
    BOOLEAN AdapterUsesPio;
} IO_SCSI_CAPABILITIES, *PIO_SCSI_CAPABILITIES;

// ---------------------------------------------------------------------------
// IOCTL_STORAGE_QUERY_PROPERTY

typedef enum _STORAGE_PROPERTY_ID {
    StorageDeviceProperty = 0,
    StorageAdapterProperty = 1,
    StorageDeviceIdProperty = 2,
} STORAGE_PROPERTY_ID;

typedef enum _STORAGE_QUERY_TYPE {
    PropertyStandardQuery = 0, // return the descriptor
    PropertyExistsQuery = 1,   // succeed when the property is supported
    PropertyMaskQuery = 2,
    PropertyQueryMaxDefined = 3,
} STORAGE_QUERY_TYPE;

typedef struct _STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    UCHAR AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY, *PSTORAGE_PROPERTY_QUERY;

// The first two words of every descriptor: a caller asks with an 8-byte
// buffer to learn Size, then again with a buffer of that size.
typedef struct _STORAGE_DESCRIPTOR_HEADER {
    ULONG Version; // sizeof the descriptor record
    ULONG Size;    // bytes of the whole descriptor with its trailing data
} STORAGE_DESCRIPTOR_HEADER, *PSTORAGE_DESCRIPTOR_HEADER;

typedef enum _STORAGE_BUS_TYPE {
    BusTypeUnknown = 0,
    BusTypeScsi = 1,
    BusTypeAtapi = 2,
    BusTypeAta = 3,
    BusType1394 = 4,
    BusTypeSsa = 5,
    BusTypeFibre = 6,
    BusTypeUsb = 7,
    BusTypeRAID = 8,
    BusTypeiScsi = 9,
    BusTypeSas = 10,
    BusTypeSata = 11,
    BusTypeSd = 12,
    BusTypeMmc = 13,
    BusTypeVirtual = 14,
    BusTypeFileBackedVirtual = 15,
} STORAGE_BUS_TYPE;

// StorageDeviceProperty. The strings are NUL-terminated ASCII at their offsets
// from the descriptor's start (offset 0: absent); RawDeviceProperties holds
// the standard INQUIRY data.
typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType; // peripheral device type of the INQUIRY data
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    ULONG RawPropertiesLength;
    UCHAR RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR, *PSTORAGE_DEVICE_DESCRIPTOR;

// StorageAdapterProperty.
typedef struct _STORAGE_ADAPTER_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG MaximumTransferLength;
    ULONG MaximumPhysicalPages;
    ULONG AlignmentMask;
    BOOLEAN AdapterUsesPio;
    BOOLEAN AdapterScansDown;
    BOOLEAN CommandQueueing;
    BOOLEAN AcceleratedTransfer;
    UCHAR BusType; // STORAGE_BUS_TYPE
    USHORT BusMajorVersion;
    USHORT BusMinorVersion;
    UCHAR SrbType;
    UCHAR AddressType;
} STORAGE_ADAPTER_DESCRIPTOR, *PSTORAGE_ADAPTER_DESCRIPTOR;

#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define STORAGE_ADDRESS_TYPE_BTL8 0

// StorageDeviceIdProperty: the designators of the device identification VPD
// page (0x83), one STORAGE_IDENTIFIER each, starting at Identifiers.
typedef struct _STORAGE_DEVICE_ID_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG NumberOfIdentifiers;
    UCHAR Identifiers[1];
} STORAGE_DEVICE_ID_DESCRIPTOR, *PSTORAGE_DEVICE_ID_DESCRIPTOR;

typedef enum _STORAGE_IDENTIFIER_CODE_SET {
    StorageIdCodeSetReserved = 0,
    StorageIdCodeSetBinary = 1,
    StorageIdCodeSetAscii = 2,
    StorageIdCodeSetUtf8 = 3,
} STORAGE_IDENTIFIER_CODE_SET;

typedef enum _STORAGE_IDENTIFIER_TYPE {
    StorageIdTypeVendorSpecific = 0,
    StorageIdTypeVendorId = 1,
    StorageIdTypeEUI64 = 2,
    StorageIdTypeFCPHName = 3,
    StorageIdTypePortRelative = 4,
    StorageIdTypeTargetPortGroup = 5,
    StorageIdTypeLogicalUnitGroup = 6,
    StorageIdTypeMD5LogicalUnitIdentifier = 7,
    StorageIdTypeScsiNameString = 8,
} STORAGE_IDENTIFIER_TYPE;

typedef enum _STORAGE_ASSOCIATION_TYPE {
    StorageIdAssocDevice = 0,
    StorageIdAssocPort = 1,
    StorageIdAssocTarget = 2,
} STORAGE_ASSOCIATION_TYPE;

typedef struct _STORAGE_IDENTIFIER {
    STORAGE_IDENTIFIER_CODE_SET CodeSet;
    STORAGE_IDENTIFIER_TYPE Type;
    USHORT IdentifierSize;
    USHORT NextOffset; // from this identifier to the next (0 after the last)
    STORAGE_ASSOCIATION_TYPE Association;
    UCHAR Identifier[1];
} STORAGE_IDENTIFIER, *PSTORAGE_IDENTIFIER;

// ---------------------------------------------------------------------------
// Device numbers and bus resets

typedef struct _STORAGE_DEVICE_NUMBER {
    ULONG DeviceType;      // FILE_DEVICE_DISK for a disk
    ULONG DeviceNumber;    // N of \Device\HarddiskN
    ULONG PartitionNumber; // 0 for the whole disk
} STORAGE_DEVICE_NUMBER, *PSTORAGE_DEVICE_NUMBER;

typedef struct _STORAGE_BUS_RESET_REQUEST {
    UCHAR PathId;
} STORAGE_BUS_RESET_REQUEST, *PSTORAGE_BUS_RESET_REQUEST;

// The logical unit whose reservation a break ends (a LUN answers for itself,
// whatever the address says).
typedef struct _STORAGE_BREAK_RESERVATION_REQUEST {
    ULONG Length;
    UCHAR _unused;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
} STORAGE_BREAK_RESERVATION_REQUEST, *PSTORAGE_BREAK_RESERVATION_REQUEST;

// ---------------------------------------------------------------------------
// Disk geometry

typedef enum _MEDIA_TYPE {
    Unknown = 0,
    RemovableMedia = 11,
    FixedMedia = 12,
} MEDIA_TYPE;

typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;

typedef struct _DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize; // bytes
    UCHAR Data[1];
} DISK_GEOMETRY_EX, *PDISK_GEOMETRY_EX;

static_assert(sizeof(SCSI_BUS_DATA) == 8 && offsetof(SCSI_ADAPTER_BUS_INFO, BusData) == 4, "bus info layout");
static_assert(offsetof(SCSI_INQUIRY_DATA, InquiryData) == 12, "inquiry data layout");
static_assert(sizeof(IO_SCSI_CAPABILITIES) == 24, "capabilities layout");
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "property query layout");
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40 && offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28,
              "device descriptor layout");
static_assert(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32 && offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType) == 24,
              "adapter descriptor layout");
static_assert(offsetof(STORAGE_IDENTIFIER, Identifier) == 16, "identifier layout");
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12, "device number layout");
static_assert(sizeof(DISK_GEOMETRY) == 24 && offsetof(DISK_GEOMETRY_EX, Data) == 32, "geometry layout");
