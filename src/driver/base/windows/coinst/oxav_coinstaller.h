// OxavCoInst30, the co-installer of the base driver's package: on the
// device's installation it makes OxavBase the first class filter of every
// disk (lower) and every SCSI adapter (upper); on its removal it takes the
// filters out and, once both are gone, disables the service. Its only
// diagnostics are debugger lines. No state outlives a call.
#pragma once

#include "qvwin/setupapi.h"
#include "qvwin/winreg.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OXAV_COINST_DEBUG_MASK 0x10000u // failure lines only
#define ERROR_INVALID_FILTER_DRIVER 0xE000022CL

DWORD OxavCoInstaller(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA data,
                      PCOINSTALLER_CONTEXT_DATA context);

BOOL AddFilterDriver(const GUID *classGuid, const char *service, BOOL upper);
BOOL RemoveClassFilterDriver(const GUID *classGuid, const char *service, BOOL upper);
BOOL DisableService(const char *service);
// The class key's "UpperFilters" (upper) or "LowerFilters" value as a new
// list (freed with HeapFree of the process heap), or null.
char *GetClassFilters(HKEY classKey, BOOL upper);
// Replaces *list by a new list: `text` first, then the old entries.
BOOL PrependSzToMultiSz(const char *text, char **list);

#ifdef __cplusplus
}
#endif
