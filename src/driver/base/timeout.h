// One-shot time-outs whose callouts run on the "qv2d" daemon.
//
// A time-out owns one of 4096 slots (its id & 0xFFF) from arming until its
// callout has finished or it was cancelled. Slot state is guarded by
// zarvoLock; fire and cancel wait for each other on the global wait channel.
#pragma once

#include <cstdint>

#include "daemon.h"
#include "zarvo_sync.h"

#define ZARVO_TIMEOUT_SLOTS 4096
#define ZARVO_TIMEOUT_SLOT_MASK 0xFFF
#define ZARVO_TIMER_PREALLOCATED 128

typedef void (*ZarvoTimeoutCallout)(void *arg);

// The id the next ZarvoTimeout tries first (reset to 0 when negative).
// Guarded by zarvoLock.
extern int64_t zarvoTimeoutNextId;

// Marks the preallocated timer objects free. Called once by the platform's
// pre-initialisation, before the first ZarvoTimeout.
void ZarvoTimeoutPreInit(void);

// Arms a time-out of `microseconds`; callout(arg) then runs on "qv2d".
// Returns the id (>= 0), or -1 when there is no time-out daemon or no free
// slot. Below DISPATCH_LEVEL.
int64_t ZarvoTimeout(uint64_t microseconds, ZarvoTimeoutCallout callout, void *arg);

// The expiry routine of a time-out's timer, at DISPATCH_LEVEL: runs the
// timer record's action for its slot, then drops the record's timer
// reference (the last frees a pool record).
void ZarvoTimeoutDpc(PKDPC dpc, PVOID timerRecord, PVOID arg1, PVOID arg2);

// 0: the callout will not run. 0xFFFFFFFF: it has run (this waits until it has
// finished), or the id is not armed. Below DISPATCH_LEVEL; not from the
// callout of the same time-out.
uint32_t ZarvoTimeoutCancel(int64_t id);
