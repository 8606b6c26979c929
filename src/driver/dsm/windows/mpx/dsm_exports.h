// What OxavMpx exports to the DSM driver and the extension drivers: a log
// call under the "mpio" module, and the registry helpers of its platform
// layer. C linkage, so that a driver finds them by their plain names.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

struct DsmRegistration;

extern "C" {
// 0 until driver entry has completed every step, then 1. The DSM driver
// does not load while it is 0.
extern uint32_t MpxDriverInitialized;

// Registers the DSM driver's DSM with MPIO under `name` (at most 16
// characters): 0 with *handle set (a name already registered answers its
// registration without asking MPIO again); -1 when the multipath driver did
// not initialise; -2 for a null name or when a step failed (an MPIO older
// than the DSM's minimum included). PASSIVE_LEVEL.
int32_t ZxDsmLamRegister(DRIVER_OBJECT *dsmDriver, const char *name, DsmRegistration **handle);
// A registered DSM stays registered until shutdown: both answer -3.
int32_t ZxDsmLamUnregister(DsmRegistration *handle, void *imageBase);
int32_t ZxDsmLamQueryUnregister(DsmRegistration *handle, void *imageBase);
// 0.
int32_t ZxDsmLamCancelUnregister(DsmRegistration *handle);

// Formats at most 255 characters (a longer text is cut there) and logs them
// as module "mpio" with eventBit as the event id. Up to DISPATCH_LEVEL.
int OxavMpxLogPlatfEvent(uint32_t level, uint64_t eventBit, const char *format, ...);

// The base core's single-value registry reads and its DWORD write
// (platform_registry.h), unchanged. PASSIVE_LEVEL.
NTSTATUS MpxWinGetRegistryInteger(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                  int32_t required, uint32_t *value);
NTSTATUS MpxWinGetRegistryString(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                 int32_t required, UNICODE_STRING *value);
NTSTATUS MpxWinGetRegistryValue(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName, int32_t required,
                                uint32_t defaultType, void *buffer);
NTSTATUS MpxWinSetRegistryInteger(const WCHAR *path, const WCHAR *valueName, const uint32_t *value);
// Reads a REG_MULTI_SZ value whole, unexpanded, into *out (a null Buffer is
// allocated, to be freed with RtlFreeUnicodeString). With `required` the
// value must exist; an absent optional value gives an empty string.
NTSTATUS MpxWinGetRegistryMultiString(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                      int32_t required, UNICODE_STRING *out);
}
