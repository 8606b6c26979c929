// The persistent configuration operations behind XML methods 9 to 12: read
// the volumes (policy, throttling, threshold, paths and their standby
// choice), the arrays' port queue depths, the array modules' settings and
// the driver-wide settings into persist records, and apply such records
// back to the multipath driver.
//
// Each operation resets the status record first and returns 0 or -1 (-1 at
// once for a null status record). Applies go on past a failed entry: what
// one volume, port or module could not take is reported (status entries of
// the volumes, error events of the others) and the next one follows.
// Nothing here locks: callers hold the library's client lock. The one state
// kept between calls is the older-release flag.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/qvmp_persist.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "oxav_mpapi/session_mem.h"

// Apply codes of the input buffer's cmd.
#define QVMP_PERSIST_APPLY 6u
#define QVMP_PERSIST_READ 9u

// The stream-I/O threshold a volume saved with 0 is given.
#define QVMP_PERSIST_THRESHOLD_KALD 1024u
#define QVMP_PERSIST_THRESHOLD_OTHER 128u

// Set by the global apply when the saved version is older than the running
// product; every later add-path block of a volume apply carries it.
extern uint32_t qvmp_PersistOlderRelease;

int qvmp_PvtVolsPersistRead(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                            qvmp_pvtVols_PersistData_t *list, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status);
// One saved volume over the session's snapshot volumes (the type-0x1005
// object's list). Result -1 only when its id cannot be decoded. *matched
// (may be null) tells whether a current volume or an added path took it;
// the status is then that of the volume's last command.
int qvmp_PvtVolPersistApply(const qvmp_pvtVol_PersistData_t *volume, void *snapshotVolumes, int *matched,
                            qvmp_StatusMsg_t *status);
int qvmp_PvtArrPortsPersistRead(qvmp_Session_t *session, qvmp_ConfigId_t *configId,
                                qvmp_pvtArrPorts_PersistData_t *list, qvmp_OutBuf_t *out,
                                qvmp_StatusMsg_t *status);
int qvmp_PvtArrPortsPersistApply(const qvmp_pvtArrPorts_PersistData_t *list, qvmp_StatusMsg_t *status);
int qvmp_PvtMpExtsPersistRead(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                              qvmp_pvtMp_ExtsPersistData_t *list, qvmp_OutBuf_t *out,
                              qvmp_StatusMsg_t *status);
int qvmp_PvtMpExtsPersistApply(qvmp_Session_t *session, qvmp_ConfigId_t *configId,
                               const qvmp_pvtMp_ExtsPersistData_t *list, qvmp_StatusMsg_t *status);
// Code 9 reads into *out, code 6 applies *in; any other code does nothing.
int qvmp_PvtMpGlobalPersistReadApply(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *inBuf,
                                     const qvmp_pvtMp_GlobalPersistData_t *in,
                                     qvmp_pvtMp_GlobalPersistData_t *out, qvmp_OutBuf_t *outBuf,
                                     qvmp_StatusMsg_t *status);

// The "Volume %s not found." text of a saved volume's 40-byte id union: 1,
// or 0 for a kind that has no text (the entry then stays empty).
int qvmp_PersistVolumeIdText(const uint8_t *idUnion, char *text, size_t size);
// The product field of an array port's key: "OPEN-" alone for the two
// vendors whose products all begin so, "Vortagen" for the QRT vendor, else
// the inquiry product (16 bytes, not terminated).
void MpapiPortKeyProduct(const char *vendor, const char *product, char *field);
