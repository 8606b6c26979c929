// Controls of the simulated machine that have no Win32 counterpart.
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes this process present itself to the kernel as a 32-bit process (the
// drivers then read the 32-bit forms of their request blocks) or as a 64-bit
// one. Takes effect for the requests sent afterwards. The initial value comes
// from the environment variable QV_WOW64 ("1" = 32-bit), default 64-bit.
void QvSetWow64Process(BOOL is32Bit);
BOOL QvIsWow64Process(void);

// The directory of the machine named `name` (leading backslashes ignored),
// found as RegConnectRegistryA finds it: through this machine's hosts
// table. ERROR_SUCCESS with `dir` empty for this machine's own name (or an
// empty one), ERROR_BAD_NETPATH for a name that leads to no machine,
// ERROR_INSUFFICIENT_BUFFER when `size` is too small.
LSTATUS QvFindMachine(LPCSTR name, LPSTR dir, DWORD size);

// The install of a device that arrived without a driver (what the machine's
// drvinst.exe does for the PnP manager): the best driver of a package in
// the driver store (a published oemN.inf) whose models line names one of the
// device's hardware or compatible ids is installed on it, as DIF_INSTALLDEVICE
// installs one. FALSE with ERROR_NO_COMPAT_DRIVERS when no stored package
// matches, ERROR_NO_SUCH_DEVINST for no such device, ERROR_ACCESS_DENIED for
// a caller who is no administrator.
BOOL QvInstallNewDevice(LPCSTR instanceId);

#ifdef __cplusplus
}
#endif
