// Event-tracing sessions of the machine: providers that drivers register by
// control GUID, sessions that user mode starts by name (through the kernel
// socket) and that enable providers, and the trace messages an enabled
// provider writes to each of its sessions' files.
//
// A session's file holds one text record a line, fields separated by tabs:
// the time (100 ns since 1601, UTC), the provider's control GUID, the
// message GUID, the message number and the message's text.
#pragma once

#include "nt/ntdef.h"

#include <stdint.h>

typedef struct _QVK_TRACE_PROVIDER {
    GUID control;
    // The enable flags and level of the sessions that enable it (flags OR-ed,
    // the highest level); 0 while none does. Read without a lock.
    uint32_t enableFlags;
    uint32_t enableLevel;
} QVK_TRACE_PROVIDER;

#ifdef __cplusplus
extern "C" {
#endif

// Registers a provider; a session that enabled its GUID before enables it at
// once. A provider lives as long as the machine: a driver loaded again gets
// the same one, and a line logged while its driver unloads never meets a
// freed one. STATUS_INSUFFICIENT_RESOURCES or STATUS_INVALID_PARAMETER on
// failure.
NTSTATUS QvkTraceRegisterProvider(const GUID *control, QVK_TRACE_PROVIDER **provider);

// The provider's enable flags: one load, no lock.
static inline uint32_t QvkTraceEnableFlags(const QVK_TRACE_PROVIDER *provider)
{
    return provider ? __atomic_load_n(&provider->enableFlags, __ATOMIC_RELAXED) : 0;
}

// Writes one message to every session that enables the provider.
void QvkTraceMessage(QVK_TRACE_PROVIDER *provider, const GUID *message, USHORT number, const char *text);

// ---- sessions (the kernel socket server and simhost's boot call these) ----------------------
// Results are Win32 codes: 0, 183 a session of that name runs, 161 another
// session writes that file, 3 the file's folder does not exist, 4201 no such
// session, 87 a malformed request.

// `fileName` is the name the session reports; `hostPath` where it writes.
ULONG QvkTraceStartSession(const char *name, const char *fileName, const char *hostPath, uint64_t *handle);
ULONG QvkTraceEnableProvider(uint64_t handle, const GUID *control, ULONG flags, ULONG level, BOOLEAN enable);
// By handle, or by name when the handle is 0; `fileName` receives the
// session's file name (cut to fit and terminated).
ULONG QvkTraceQuerySession(uint64_t handle, const char *name, char *fileName, size_t size);
ULONG QvkTraceStopSession(uint64_t handle, const char *name, char *fileName, size_t size);
// Stops every session (at shutdown).
void QvkTraceStopAll(void);

#ifdef __cplusplus
}
#endif
