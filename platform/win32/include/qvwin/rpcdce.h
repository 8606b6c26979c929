// UUIDs made by the RPC run time.
#pragma once

#include "qvwin/guiddef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef GUID UUID;
#define RPC_S_OK 0
typedef long RPC_STATUS;

// A new random (version 4) UUID: RPC_S_OK.
RPC_STATUS UuidCreate(UUID *uuid);

#ifdef __cplusplus
}
#endif
