// Performance counter providers (version 2): a provider registers counter
// sets, creates instances of them and sets their values. The counters of
// every provider of a process live in one memory-mapped file of the machine
// (run/perf/<pid>.perf, qv/perf_file.h), which `simctl perf` reads; the file
// of a process that has ended is removed by the next reader or provider.
#pragma once

#include "qvwin/guiddef.h"
#include "qvwin/wintypes.h"

#define PERF_COUNTERSET_SINGLE_INSTANCE 0
#define PERF_COUNTERSET_MULTI_INSTANCES 2

#define PERF_DETAIL_NOVICE 100

// Counter types: a 32-bit and a 64-bit raw count.
#define PERF_COUNTER_RAWCOUNT 0x00010000u
#define PERF_COUNTER_LARGE_RAWCOUNT 0x00010100u

typedef ULONG (*PERFLIBREQUEST)(ULONG requestCode, PVOID buffer, ULONG bufferSize);
typedef LPVOID (*PERF_MEM_ALLOC)(SIZE_T allocSize, LPVOID context);
typedef void (*PERF_MEM_FREE)(LPVOID buffer, LPVOID context);

typedef struct _PERF_PROVIDER_CONTEXT {
    ULONG ContextSize; // sizeof(PERF_PROVIDER_CONTEXT)
    ULONG Reserved;
    PERFLIBREQUEST ControlCallback; // not called
    PERF_MEM_ALLOC MemAllocRoutine; // not used
    PERF_MEM_FREE MemFreeRoutine;   // not used
    LPVOID pMemContext;
} PERF_PROVIDER_CONTEXT, *PPERF_PROVIDER_CONTEXT;

// The counter-set record, followed by NumCounters counter records.
typedef struct _PERF_COUNTERSET_INFO {
    GUID CounterSetGuid;
    GUID ProviderGuid;
    ULONG NumCounters;
    ULONG InstanceType;
} PERF_COUNTERSET_INFO, *PPERF_COUNTERSET_INFO;

typedef struct _PERF_COUNTER_INFO {
    ULONG CounterId;
    ULONG Type;
    ULONGLONG Attrib;
    ULONG Size; // 4 or 8
    ULONG DetailLevel;
    LONG Scale;
    ULONG Offset;
} PERF_COUNTER_INFO, *PPERF_COUNTER_INFO;

typedef struct _PERF_COUNTERSET_INSTANCE {
    GUID CounterSetGuid;
    ULONG dwSize;
    ULONG InstanceId;
    ULONG InstanceNameOffset;
    ULONG InstanceNameSize;
} PERF_COUNTERSET_INSTANCE, *PPERF_COUNTERSET_INSTANCE;

#ifdef __cplusplus
static_assert(sizeof(PERF_PROVIDER_CONTEXT) == 40, "PERF_PROVIDER_CONTEXT is 40 bytes");
static_assert(sizeof(PERF_COUNTERSET_INFO) == 40, "PERF_COUNTERSET_INFO is 40 bytes");
static_assert(sizeof(PERF_COUNTER_INFO) == 32, "PERF_COUNTER_INFO is 32 bytes");
extern "C" {
#endif

// Starts a provider of the process: ERROR_SUCCESS with *provider, or
// ERROR_INVALID_PARAMETER (a missing argument, a context of another size),
// or the error of the counter file.
ULONG PerfStartProviderEx(LPGUID providerGuid, PPERF_PROVIDER_CONTEXT context, HANDLE *provider);
// Registers a counter set: `size` must be 40 plus 32 bytes per counter (each
// of size 4 or 8, ids distinct), else ERROR_INVALID_PARAMETER;
// ERROR_ALREADY_EXISTS for a set registered before.
ULONG PerfSetCounterSetInfo(HANDLE provider, PPERF_COUNTERSET_INFO info, ULONG size);
// An instance of a registered set with its values 0; null with the last
// error ERROR_NOT_FOUND (no such set), ERROR_ALREADY_EXISTS (that name and id
// in use in the set), ERROR_NOT_ENOUGH_MEMORY (no free instance) or
// ERROR_INVALID_PARAMETER.
PPERF_COUNTERSET_INSTANCE PerfCreateInstance(HANDLE provider, LPCGUID counterSetGuid, PCWSTR name, ULONG id);
// ERROR_SUCCESS, ERROR_NOT_FOUND for a counter id the set does not have,
// ERROR_INVALID_PARAMETER for a counter of the other size or a deleted
// instance.
ULONG PerfSetULongCounterValue(HANDLE provider, PPERF_COUNTERSET_INSTANCE instance, ULONG counterId,
                               ULONG value);
ULONG PerfSetULongLongCounterValue(HANDLE provider, PPERF_COUNTERSET_INSTANCE instance, ULONG counterId,
                                   ULONGLONG value);
ULONG PerfDeleteInstance(HANDLE provider, PPERF_COUNTERSET_INSTANCE instance);
// Deletes the provider's sets and instances; the process's file goes with
// its last provider.
ULONG PerfStopProvider(HANDLE provider);

#ifdef __cplusplus
}
#endif
