// "Every path dead" is decided here and nowhere else: what a request is told
// when no path of its volume is alive, the immediate tests that decide it,
// and the hold of the volume's I/O at MPIO while they run.
//
// A dead path is not trusted to stay dead: the periodic tests look at it
// only every bus auto-test interval, while links may have come back since.
// So when a volume's last live path dies, its other dead paths are tested
// at once, each once (reason "alldead"), beside the periodic tests and
// without moving their clocks: an immediate test that fails on a link that
// then returns is followed by the periodic one on time.
//
// A request that finds every path dead:
//   - is held while an immediate or other test of one of the volume's
//     paths is queued or running, and sent on the first path that comes
//     back;
//   - starts such tests first of every path that has none pending and has
//     not failed a test within the last MPX_NOPATH_FRESH_SECONDS;
//   - fails only when no test is left and every path failed one within that
//     time, or when the round has run longer than MPX_NOPATH_HOLD_SECONDS.
//
// State, all under the volume's volLock:
//   path->urgentTest         an immediate test is queued and has not begun;
//                            its job owns a busy count, the remove lock and
//                            the probe record's test-in-progress mark
//   path->testing            a test of the path runs (MpxTestPathHeld)
//   path->lastFailedTest     when its last test ended with the path dead
//   control->noPathRoundDue  the last live path died; a round is to start
//   control->noPathRoundStart when the running round began, 0 once no test
//                            of the volume is left (MpxNoPathSettle)
//   control->noPathHold      0 none, 1 changing, 2 MPIO throttles the volume
//                            through control->noPathHoldPath, whose busy
//                            count and remove lock the hold owns
//
// Who wakes whom: the end of every test of the volume's paths
// (MpxNoPathSettle) wakes the volume's condition, on which synchronous
// requests wait, and ends the hold once a path lives or no test is left;
// the periodic pass ends a hold whose round outlived its bound. The hold's
// taker settles again once it holds, so a test that ended while the hold
// was changing is not missed. Locks: volLock, then a path's remove lock and
// the daemon's queue; MPIO is called with none held.
#pragma once

#include <cstdint>

#include "mpx_objects.h"

#define MPX_NOPATH_FAIL 0
#define MPX_NOPATH_HOLD 1

// A failed test younger than this counts as the path's answer.
#define MPX_NOPATH_FRESH_SECONDS 5
// The longest a round of tests holds the volume's I/O (MPIO's own bound on
// a disk without a usable path).
#define MPX_NOPATH_HOLD_SECONDS 20

// Every path of the volume dead (volLock held)?
int32_t MpxNoPathAllDead(MpxVol *volume);

// What a request that finds every path of its volume dead is told, MPX_NOPATH_HOLD
// or MPX_NOPATH_FAIL; starts the tests a hold waits for. volLock held.
int32_t MpxNoPathVerdict(MpxVol *volume);

// The volume's last live path died (from the path-death bookkeeping, with
// what it holds): a round is due; MpxNoPathStartDueRound queues it.
void MpxNoPathVolumeDied(MpxVol *volume);
// A path of an all-dead volume is alive again: the episode ends.
void MpxNoPathVolumeLives(MpxVol *volume);
// Queues a due round. No lock held.
void MpxNoPathStartDueRound(MpxVol *volume);

// A test of the path begins (volLock held): 1 when it is an immediate test,
// which leaves the periodic test clocks as they are.
int32_t MpxNoPathTestBegins(MpxDevice *path);
// The test ends with the path dead or alive (volLock held).
void MpxNoPathTestEnds(MpxDevice *path, int32_t dead);

// Holds the volume's I/O at MPIO for the running round, unless it is held
// already. No lock held; PASSIVE_LEVEL or DISPATCH_LEVEL.
void MpxNoPathHold(MpxVol *volume);
// Ends the hold when a path lives, no test is left or the round outlived
// its bound, and wakes the synchronous waiters. No lock held.
void MpxNoPathSettle(MpxVol *volume);
