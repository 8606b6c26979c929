// From checked options to requests: the option checks of every command, the
// request loop that splits list values, and the builders of the manage
// request and the display request.
#pragma once

#include "zarvomt.h"

#include "oxav_mpapi/qvxml_cmd.h"

#include <stdint.h>

// The display request, read by the display forms.
typedef struct ZarvomtDisplayReq {
    uint32_t listMode;
    uint32_t numDevs;
    qvmp_Name_t *devNames; // the caller's list
    uint32_t numArrays;
    uint32_t arrayIdxs[QVMP_MAX_ARRAYS];
    uint32_t wide;
    uint32_t width;  // width= or QV_DISPLAY_WIDTH as the display check read it; 0 when neither
    uint32_t numSec; // every=, 0 when not given
    uint32_t initMs; // tick count when the request was built
    int32_t osType;
    uint32_t verbose;
    uint32_t xml;
    uint32_t continuous;
    uint32_t nowait;
} ZarvomtDisplayReq;

// The SCSI request of the scsi command (the record the SCSI method carries);
// the request loop only passes it on.
#include "oxav_mpapi/qvmp_scsi.h"
typedef qvmp_pvtScsiInfo_t ZarvomtScsiReq;

// Results of the checks and builders.
#define ZREQ_OK 0
#define ZREQ_INTERNAL 2
#define ZREQ_REFUSED 4
#define ZREQ_PARTLY_REFUSED 6

// Selectors of the request loop.
#define ZSEL_NONE 0
#define ZSEL_HBA 1
#define ZSEL_CLASS 2
#define ZSEL_DEV 4
#define ZSEL_CDB 8

// The name list the dispatcher allocates for the request loop.
#define ZARVOMT_LIST_NAMES 100
#define ZARVOMT_LIST_NAME_BYTES 256

// Bits of qvmp_InBuf_t.optionMask.
#define ZMASK_HBA_LIST 0x1u
#define ZMASK_CLASS_LIST 0x2u
#define ZMASK_DEV_LIST 0x4u
#define ZMASK_FORCE 0x10u
#define ZMASK_RECONFIG 0x20u
#define ZMASK_TRIGGER_PROX 0x100u
#define ZMASK_TRIGGER_IOPF 0x200u
#define ZMASK_DISPATCHED 0x400u

// What the general check and the display check recorded.
typedef struct ZarvomtCheckState {
    int devAll, hbaAll, classAll; // the value is exactly "all"
    int latency, options, portMode, ports, alua, verbose, xml, continuous, nowait, nonvirtual;
    int busPerf, bus, perf;
    uint32_t width;        // the display width the check accepted, 0 when none was given
    uint32_t every;        // the interval the check accepted, 0 when none
    int32_t agingHours;    // autostandby agingperiod=, as converted
    int32_t iopfLimit;     // autostandby iopflimit=
    int32_t proxThreshold; // threshold= with trigger=prox
} ZarvomtCheckState;
extern ZarvomtCheckState zarvomtChecked;

int chkCmdOp(int index, OxavLibError_t *error);
int chkDisplayOp(int index, OxavLibError_t *error);
int chkSetupOp(int index, OxavLibError_t *error);
int chkScsiOp(int index, OxavLibError_t *error);
int splitOptValue(int index, int selector, char (*names)[ZARVOMT_LIST_NAME_BYTES],
                  ZarvomtDisplayReq *displayReq, qvmp_InBuf_t *inBuf, ZarvomtScsiReq *scsiReq,
                  OxavLibError_t *error);
int initCmdReq(int index, int selector, uint32_t count, char (*names)[ZARVOMT_LIST_NAME_BYTES],
               ZarvomtDisplayReq *displayReq, qvmp_InBuf_t *inBuf, ZarvomtScsiReq *scsiReq,
               OxavLibError_t *error);

int initSetReq(int index, qvmp_InBuf_t *inBuf, OxavLibError_t *error);
int initReqList(int kind, uint32_t count, char (*names)[ZARVOMT_LIST_NAME_BYTES], qvmp_InBuf_t *inBuf,
                OxavLibError_t *error);
int initDisplayReq(int kind, uint32_t count, char (*names)[ZARVOMT_LIST_NAME_BYTES],
                   ZarvomtDisplayReq *displayReq, OxavLibError_t *error);

// Policy abbreviations by code ("ad" 0 ... "nil" 13).
#define ZARVOMT_POLICY_CODES 14
extern const char *const ZarvomtPolicyAbbrev[ZARVOMT_POLICY_CODES];
