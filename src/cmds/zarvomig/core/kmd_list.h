// Listing the device identities the KMD store maps: the "did" pairs of the
// "dev_conf" records, which zarvokmd shows and removes.
#pragma once

#include "kmd.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies of every ("did", value) pair of the "dev_conf" records, in store
// order, after reloading the current set when `KmdSeqNo` moved (under the
// KMD lock unless the context holds it already); freed with Kmd_FreePairs.
// 0 with a count of 0 and 0x0EBAD002 when there is no such record; 1 with
// 0x0EBAD002 when a record has no "did", 0x0EBAD003 without memory,
// 0x0EBAD001 for a bad argument; the lock's own failure (-2, -3) when the
// set cannot be reloaded.
int Kmd_ListDids(KmdContext *context, KmdPair **dids, uint32_t *count, uint32_t *error);

#ifdef __cplusplus
}
#endif
