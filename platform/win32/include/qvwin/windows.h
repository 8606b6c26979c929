// The Win32 surface of the simulated machine in one include, as programs
// written for Windows expect: every qvwin header that exists.
#pragma once

#include "qvwin/wintypes.h"
#include "qvwin/winerror.h"
#include "qvwin/winreg.h"
#if __has_include("qvwin/errhandlingapi.h")
#include "qvwin/errhandlingapi.h"
#endif
#if __has_include("qvwin/handleapi.h")
#include "qvwin/handleapi.h"
#endif
#if __has_include("qvwin/minwinbase.h")
#include "qvwin/minwinbase.h"
#endif
#if __has_include("qvwin/fileapi.h")
#include "qvwin/fileapi.h"
#endif
#if __has_include("qvwin/ioapiset.h")
#include "qvwin/ioapiset.h"
#endif
#if __has_include("qvwin/synchapi.h")
#include "qvwin/synchapi.h"
#endif
#if __has_include("qvwin/winioctl.h")
#include "qvwin/winioctl.h"
#endif
#if __has_include("qvwin/winevt.h")
#include "qvwin/winevt.h"
#endif
#if __has_include("qvwin/winbase.h")
#include "qvwin/winbase.h"
#endif
#if __has_include("qvwin/stringapiset.h")
#include "qvwin/stringapiset.h"
#endif
#if __has_include("qvwin/libloaderapi.h")
#include "qvwin/libloaderapi.h"
#endif
#if __has_include("qvwin/processthreadsapi.h")
#include "qvwin/processthreadsapi.h"
#endif
#if __has_include("qvwin/qvsim.h")
#include "qvwin/qvsim.h"
#endif
#if __has_include("qvwin/securitybaseapi.h")
#include "qvwin/securitybaseapi.h"
#endif
#if __has_include("qvwin/datetimeapi.h")
#include "qvwin/datetimeapi.h"
#endif
#if __has_include("qvwin/sysinfoapi.h")
#include "qvwin/sysinfoapi.h"
#endif
#if __has_include("qvwin/heapapi.h")
#include "qvwin/heapapi.h"
#endif
#if __has_include("qvwin/format_message.h")
#include "qvwin/format_message.h"
#endif
#if __has_include("qvwin/memoryapi.h")
#include "qvwin/memoryapi.h"
#endif
#if __has_include("qvwin/namedpipeapi.h")
#include "qvwin/namedpipeapi.h"
#endif
