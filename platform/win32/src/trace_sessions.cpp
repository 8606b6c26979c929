// Event-tracing sessions. No session can run on the machine yet: queries
// and stops find none, starts and enables are refused.
#include "qvwin/evntrace.h"
#include "qvwin/winerror.h"

#include <cstddef>

static_assert(sizeof(EVENT_TRACE_PROPERTIES) == 120, "the properties' fixed part is 120 bytes");
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LogFileNameOffset) == 112, "");

extern "C" ULONG StartTraceA(PTRACEHANDLE handle, LPCSTR sessionName, PEVENT_TRACE_PROPERTIES properties)
{
    if (!handle || !sessionName || !properties || properties->Wnode.BufferSize < sizeof *properties)
        return ERROR_INVALID_PARAMETER;
    return ERROR_NOT_SUPPORTED;
}

extern "C" ULONG EnableTrace(ULONG, ULONG, ULONG, LPCGUID controlGuid, TRACEHANDLE)
{
    return controlGuid ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER;
}

extern "C" ULONG ControlTraceA(TRACEHANDLE handle, LPCSTR sessionName, PEVENT_TRACE_PROPERTIES properties,
                               ULONG control)
{
    if ((!handle && !sessionName) || !properties || properties->Wnode.BufferSize < sizeof *properties ||
        (control != EVENT_TRACE_CONTROL_QUERY && control != EVENT_TRACE_CONTROL_STOP))
        return ERROR_INVALID_PARAMETER;
    return ERROR_WMI_INSTANCE_NOT_FOUND;
}
