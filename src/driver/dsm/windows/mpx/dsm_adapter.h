// Adapter (HBA port) information for path eligibility: the adapter's base
// device, its friendly name and capabilities, and the largest transfer its
// port takes. One record per HBA port while paths use it, counted by the
// claims that attached it; "pMpxRWSema" (exclusive) is held around attach
// and release.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

struct MpxHbaPort;
struct _STORAGE_ADAPTER_DESCRIPTOR;

struct DsmWinAdapter {
    int32_t refs;
    DEVICE_OBJECT *baseDevice; // referenced
    uint32_t maxTransfer;
    void *capabilities; // the storage adapter descriptor
    WCHAR *friendlyName;
    WCHAR *interfaceName;
};

// Takes a reference on the port's adapter record, filling it on the first:
// STATUS_SUCCESS, or the failure with nothing kept.
NTSTATUS MpxDsmWinOpenAdapter(MpxHbaPort *hba, DEVICE_OBJECT *portDevice);
// (maximum physical pages - 1) x 4096, at most the maximum transfer length,
// at least 4096.
uint32_t MpxDsmWinAdapterMaxTransfer(uint32_t maximumPhysicalPages, uint32_t maximumTransferLength);
// Drops a reference; the last forgets the base device and the size and
// frees the capabilities.
void MpxDsmWinAdapterRelease(MpxHbaPort *hba);
// Frees the two name buffers (and the record once nothing is left).
void MpxDsmWinFreeAdapterNames(MpxHbaPort *hba);
