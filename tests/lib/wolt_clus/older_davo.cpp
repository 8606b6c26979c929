// A stand-in for an older release of the "davo" library on a node: its
// resources open and come online, and it answers DAVO_GET_VERSION with
// 6.5.0.0.0.1; every other control is declined.
#include "davo.h"

#include <cstring>

namespace
{

const char16_t kVersion[] = u"6.5.0.0.0.1";
int g_resource;

RESID WINAPI open(LPCWSTR, HKEY, RESOURCE_HANDLE)
{
    return &g_resource;
}
VOID WINAPI close(RESID) {}
DWORD WINAPI online(RESID, LPHANDLE)
{
    return ERROR_SUCCESS;
}
DWORD WINAPI offline(RESID)
{
    return ERROR_SUCCESS;
}
VOID WINAPI terminate(RESID) {}
BOOL WINAPI alive(RESID)
{
    return TRUE;
}
DWORD WINAPI control(RESID, DWORD code, PVOID, DWORD, PVOID out, DWORD outSize, LPDWORD bytes)
{
    if (code != DAVO_GET_VERSION)
        return ERROR_INVALID_FUNCTION;
    *bytes = sizeof kVersion;
    if (outSize < sizeof kVersion)
        return ERROR_MORE_DATA;
    std::memcpy(out, kVersion, sizeof kVersion);
    return ERROR_SUCCESS;
}
DWORD WINAPI typeControl(LPCWSTR, DWORD, PVOID, DWORD, PVOID, DWORD, LPDWORD)
{
    return ERROR_INVALID_FUNCTION;
}

CLRES_FUNCTION_TABLE g_table = {
    CLRES_V1_FUNCTION_SIZE,
    CLRES_VERSION_V1_00,
    {{open, close, online, offline, terminate, alive, alive, nullptr, nullptr, control, typeControl}}};

} // namespace

extern "C" DWORD Startup(LPCWSTR, DWORD, DWORD, PSET_RESOURCE_STATUS_ROUTINE, PLOG_EVENT_ROUTINE,
                         PCLRES_FUNCTION_TABLE *table)
{
    *table = &g_table;
    return ERROR_SUCCESS;
}
