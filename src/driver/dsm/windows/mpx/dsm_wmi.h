// WMI of the multipath driver. As MPIO's DSM it answers MPIO's load-balance
// blocks through the WMI part of its registration block: the policy of a
// disk, the supported policies, setting a policy and the DSM's identifier.
// As the owner of the DSM control device it registers a provider of its own
// with five blocks: volumes, buses, storage systems, HBA ports and array
// modules (dsm_wmi_provider.cpp).
//
// Strings inside the blocks are WMI strings: a u16 byte length, then that
// many bytes of UTF-16 text (ASCII widened), cut at the maximum a field
// holds. Calls come at PASSIVE_LEVEL; the policy change takes the volume's
// volLock, the control device's blocks are filled under "pMpxRWSema" shared.
#pragma once

#include <cstdint>

#include "nt/kernel.h"
#include "qv/mpio/dsm.h"

struct DsmRegistration;

#define DSM_WMI_GUIDS 6
#define DSM_WMI_MOF_NAME u"MofResourceName"
#define DSM_WMI_POLICY_VERSION 2u
#define DSM_WMI_PATH_ENTRY_SHORT 24u
#define DSM_WMI_PATH_ENTRY_LONG 64u
#define DSM_WMI_SUPPORTED_BYTES 88u
#define DSM_WMI_MPIO_VENDOR_POLICY 7u

extern const GUID dsmWmiGuids[DSM_WMI_GUIDS];
// The engine's policy numbers (0..9) as MPIO's load-balance policies.
extern const uint32_t dsmWmiPolicyMap[10];

// Fills the WMI part of a registration block; the registry path is copied
// into the registration, which outlives MPIO's use of it.
void ZxDsmFillWmiInfo(DSM_WMILIB_CONTEXT *wmi, DsmRegistration *registration,
                      const UNICODE_STRING *registryPath);

// MPIO's query of a block for a disk (its identifiers): the status, with
// *dataSize the bytes written, or needed with STATUS_BUFFER_TOO_SMALL.
NTSTATUS ZxDsmQueryData(PVOID registration, PDSM_IDS ids, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                        ULONG instanceCount, PULONG instanceLengths, ULONG bufferSize, PUCHAR buffer,
                        PULONG dataSize);
// MPIO's method call: block 0, methods 1 (24-byte path entries) and 2 (64-byte).
NTSTATUS ZxDsmExecuteMethod(PVOID registration, PDSM_IDS ids, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                            ULONG methodId, ULONG inputSize, PULONG outputSize, PUCHAR buffer);
// Sets the policy of the disk's volume from the set-policy input in
// `buffer`; the status is returned and, once the output has room, also
// written to its first u32 (*outputSize becomes 4).
NTSTATUS ZxDsmWmiSetLBPolicy(DsmRegistration *registration, PDSM_IDS ids, uint32_t entrySize, ULONG inputSize,
                             PULONG outputSize, PUCHAR buffer);
NTSTATUS ZxDsmWmiValidateSetLBPolicyInput(PDSM_IDS ids, uint32_t entrySize, PUCHAR buffer, ULONG inputSize);

// Writes a WMI string of at most maxChars characters at `at`; returns its
// bytes (2 + 2 x characters).
uint32_t DsmWmiPutString(uint8_t *at, const char *text, uint32_t maxChars);

// A class of the control device's provider: its name in OxavMpx.mof and
// its GUID. The table holds the five blocks first, in GUID-index order, then
// the classes they embed.
struct DsmWmiClass {
    const char *name;
    GUID guid;
};
#define DSM_WMI_PROVIDER_BLOCKS 5
#define DSM_WMI_PROVIDER_CLASSES 15
extern const DsmWmiClass dsmWmiProviderClasses[DSM_WMI_PROVIDER_CLASSES];

// The control device's provider: registered at its start, deregistered at
// its removal; IRP_MJ_SYSTEM_CONTROL of the control device.
NTSTATUS MpxWinWmiRegistration(DEVICE_OBJECT *device);
NTSTATUS MpxWinWmiDeRegistration(DEVICE_OBJECT *device);
NTSTATUS ZxDsmCustomSystemControl(DEVICE_OBJECT *device, IRP *irp);
