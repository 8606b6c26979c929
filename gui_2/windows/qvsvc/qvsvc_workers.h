// The service's worker threads: the path recount, the hourly host
// registration and the rescan on the multipath driver's LUNZ event. Each ends
// when its stop flag is found set at the top of its loop (its wait object is
// made to fire by the stop sequence).
#pragma once

#include "oxav_mpapi/qvmp_records.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "qvwin/synchapi.h"
#include "qvwin/wintypes.h"

#include <stdint.h>

#define QVSVC_LUNZ_EVENT 0x0200000000010003ull
#define QVSVC_LUNZ_WWN_BYTES 81

typedef struct QvsvcWorkers {
    HANDLE updateTimer;          // "UpdateTimer", auto reset, 5 s then every 5000 ms
    HANDLE hostRegTimer;         // "AutoHostRegistrationTimer"
    volatile int32_t healthStop; // stop flags, set by the stop sequence
    volatile int32_t hostRegStop;
    volatile int32_t lunzStop;
    uint32_t hostRegRetryMs;  // pause before the one retry of a failed registration, 30000
    uint32_t lunzWaitSeconds; // 5
} QvsvcWorkers;

extern QvsvcWorkers QvsvcWorker;

// The host registration call (MpapiPvtHostRegInfo; a test puts a fixture here).
typedef int (*QvsvcHostRegFn)(qvmp_InBuf_t *in, const qvmp_pvtHostRegInfo_t *current,
                              qvmp_pvtHostRegInfo_t *result, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
extern QvsvcHostRegFn QvsvcHostRegCall;
// Serialises host registration attempts.
extern CRITICAL_SECTION QvsvcHostRegMutex;

DWORD VolumeHealthThread(LPVOID unused);
DWORD HostRegistrationThread(LPVOID unused);
DWORD LunzRescanThread(LPVOID unused);
// One recount as VolumeHealthThread runs it (the caller holds nothing).
void QvsvcRecountPaths(void);
