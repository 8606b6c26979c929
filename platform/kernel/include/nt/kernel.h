// Everything a kernel-side module sees of the kernel substitute.
#pragma once

#include "nt/ntdef.h"
#include "nt/ntstatus.h"
#include "nt/bugcheck.h"
#include "nt/rtl.h"
#include "nt/ke.h"
#include "nt/ex.h"
#include "nt/ob.h"
#include "nt/ps.h"
#include "nt/debug.h"
#include "nt/strsafe.h"
#if __has_include("nt/rtlstring.h")
#include "nt/rtlstring.h"
#endif
#if __has_include("nt/registry.h")
#include "nt/registry.h"
#endif
#if __has_include("nt/io.h")
#include "nt/io.h"
#endif
#if __has_include("nt/iomgr.h")
#include "nt/iomgr.h"
#endif
