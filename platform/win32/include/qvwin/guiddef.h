// The 128-bit identifier of classes, counter sets and providers.
#pragma once

#include <stdint.h>

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID, *PGUID, *LPGUID;
#endif
typedef const GUID *LPCGUID;
