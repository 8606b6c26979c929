// Small services of the object model that other parts of the engine call by
// name: the event data that rides with the engine's log messages, the device
// identity of a volume, the add-path and delete-path commands, the setters
// of readiness, gone, deferred and standby, the bus state message, the
// user-mode path and volume records, and the hand-offs of the reporting
// code.
//
// Locks: the path commands take "pMpxRWSema" exclusively themselves; the
// setters take the locks they name; the fills of the user-mode records run
// under "pMpxRWSema" held shared by their caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxav_mpapi/mpx_records.h"

#include "daemon.h"

struct MpxVol;
struct MpxDevice;
struct MpxBusPort;
struct MpxStsys;
struct OxsDiskIdUnion;
struct OxsDevIdUnion;
struct ZarvoLe;

// ---- event data ----------------------------------------------------------------------------------

// A zeroed event data block, tried once: null when there is no memory, and
// the message then goes without one. Freed with MpxFreeEventData (null is
// allowed).
MpxEventData *MpxAllocEventData(void);
void MpxFreeEventData(MpxEventData *data);
// Fill the record of a bus, path or volume message into the block (null is
// allowed).
void MpxFillBusEventData(MpxBusPort *bus, MpxEventData *data);
void MpxFillPathEventData(MpxDevice *path, MpxEventData *data);
void MpxFillVolEventData(MpxVol *volume, MpxEventData *data);
// A new block with that record, or null when there is no memory for it.
MpxEventData *MpxNewBusEventData(MpxBusPort *bus);
MpxEventData *MpxNewPathEventData(MpxDevice *path);
MpxEventData *MpxNewVolEventData(MpxVol *volume);

// ---- names ------------------------------------------------------------------------

#define MPX_PATH_NAME_BYTES 64
// The name messages print for a path: the text of its native device's
// identity (of its own identity while it has no native device).
void MpxPathName(const MpxDevice *path, char *name, size_t size);

// ---- path commands ---------------------------------------------------------------------------------

// MP_IOCMD_ADD_PATH (MpxAddPathBlock) and MP_IOCMD_DELETE_PATH
// (MpxDeletePathBlock): an OxsStatus or MP_STATUS_* answer. PASSIVE_LEVEL;
// the delete waits, with "pMpxRWSema" given up, until the path is idle.
uint32_t MpxIocmdAddPath(void *block, uint32_t size);
uint32_t MpxIocmdDeletePath(void *block, uint32_t size);
// Wakes the threads waiting on the volume's channel (the platform control
// record's condition while there is one) for an idle path; called by
// whoever lowers a path's outstanding or busy count or the volume's
// ownershipWork.
void MpxVolWakeWaiters(MpxVol *volume);

// ---- setters ------------------------------------------------------------------------------------------

// Stores the readiness (0 ready, 1 not ready; other values silently); a
// change of 0 or 1 is logged and time-stamped.
void MpxSetVolReady(MpxVol *volume, uint32_t state);
// Under the path's deviceLock and then the volume's volLock.
void MpxSetPathGone(MpxDevice *path, MpxVol *volume, uint32_t value);
// Stores the deferred flag; a change is logged.
void MpxSetPathDeferred(MpxDevice *path, uint32_t value);
// Standby (mode nonzero) or active, for the user; active also clears the
// path's I/Os-per-failure window. Under volLock.
void MpxSetPathStandbyMode(uint32_t mode, MpxDevice *path);
// What a path test learnt of the array port's identity block: byte i of
// `bytes` replaces byte i of the block for every set bit i of `mask`.
struct MpxPortFieldUpdate {
    uint16_t mask;
    uint8_t bytes[16];
};
void MpxUpdatePortFields(MpxDevice *path, const MpxPortFieldUpdate *update);

// ---- messages and lookups ------------------------------------------------------------------------------

// "Bus %d to %s port %s is dead." or "... is alive." with the bus event
// data of the path's bus.
void MpxLogBusState(MpxDevice *path, int32_t dead);
// The first path of the volume (list order, up to the first gone path)
// whose storage-system record equals `stsys` byte for byte, or null.
MpxDevice *MpxVolFindArrayNode(MpxVol *volume, const MpxStsys *stsys);
// Marks as rebooting every array port of the path's storage system whose
// identity block equals the path's port's in bytes `first` to 15 (every
// such port when first is above 15). Takes "pMpxRWSema" shared.
void MpxStorSysFlagReregistration(MpxDevice *path, uint32_t first);

// ---- user-mode records ------------------------------------------------------------------------------------

// The record of one path, and of a volume with its slotted paths (the
// selector at `deadMark` is read before it is overwritten).
void MpxFillPathInfo(MpxPathInfo *record, MpxDevice *path);
void MpxFillVolInfo(MpxVolInfo *record, MpxVol *volume);

// ---- reporting hand-offs
// ------------------------------------------------------------------------------------

// The answer of master switch 3 (performance statistics) of the first
// storage system of a federation's list whose module has the switch; 0 when
// none has.
int32_t MpxQueryPerfReportSwitch(void *unused, ZarvoLe *stsysList);
// A reporting job: the daemon it runs on, its work and the node it is
// queued with (embedded in the reporting record that owns it).
struct MpxWorkRecord {
    ZarvoDaemon *daemon;
    ZarvoDaemonCallout work;
    void *data;
    ZarvoDaemonEntry node;
};
// Timer callout of the reporting: queues the record's work on its daemon.
void MpxEnqueueWork(void *record);
