// Volume and path records of the private volume information: what every
// client's volume display reads. For each managed volume its pseudo-device
// name, its private show data and, per path, the native device name, the
// device identity as base64 text and the private path show data; with their
// XML writers and readers and the reader of a whole method-2 document.
//
// Layouts are part of the interface (clients copy the records byte for byte
// and the show operations copy pool and record blocks of fixed sizes): every
// offset is checked below. Texts are NUL-terminated within their width.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/qvxml.h"
#include "oxav_mpapi/qvxml_cmd.h"

#define QVMP_MAX_PATHS 64
#define QVMP_LAM_NAME_BYTES 26
#define QVMP_LOGIC_DEVICE_ID_BYTES 44
#define QVMP_LOGIC_DEVICE_NUM_BYTES 36
#define QVMP_ARRAY_LINE_BYTES 80
#define QVMP_NICE_NAME_BYTES 256
#define QVMP_UID_BYTES 4096
#define QVMP_CALUN_BYTES 16
#define QVMP_STORAGE_INTERFACE_BYTES 40
#define QVMP_FRAME_ID_BYTES 32
#define QVMP_HW_PATH_BYTES 64
#define QVMP_MODE_BYTES 81
#define QVMP_NONVIRTUAL_ID_BYTES 36
#define QVMP_DEV_NAME_BYTES 256
#define QVMP_DEV_ID_TEXT_BYTES 256

// ALUA access states of a path's target port group.
#define QVMP_ALUA_ACTIVE_OPTIMIZED 0
#define QVMP_ALUA_ACTIVE_NON_OPTIMIZED 1
#define QVMP_ALUA_STANDBY 2
#define QVMP_ALUA_UNAVAILABLE 3
#define QVMP_ALUA_OFFLINE 14
#define QVMP_ALUA_TRANSITIONING 15

// Why autostandby put a path in standby (0: the user did).
#define QVMP_PATH_MODE_REASON_PROXIMITY 1
#define QVMP_PATH_MODE_REASON_IO_FAILURE 2

// Non-virtual device of a volume of the Wyrl fabric storage product.
typedef struct qvmp_WyrlInfo_t {
    uint32_t bNotReady;                             // 0: also "found": 1 once the back-end volume was found
    char nonvirtualDevId[QVMP_NONVIRTUAL_ID_BYTES]; // 4
    char nonvirtualFrameId[QVMP_FRAME_ID_BYTES];    // 40
    char nonvirtualDevName[QVMP_DEV_NAME_BYTES];    // 72
    uint32_t bNonvirtualPseudo;                     // 328: the non-virtual device is a pseudo device
} qvmp_WyrlInfo_t;

// Private volume show data (5204 bytes).
typedef struct qvmp_pvtVolShowData_t {
    int32_t lamType;                                  // 0: array-module slot 0 to 13
    char printableLamName[QVMP_LAM_NAME_BYTES];       // 4
    int32_t arrayType;                                // 32: 0 "Mp" .. 3 "Mpap", 4 "Mpx", 5 none
    int32_t volArrayMode;                             // 36: the volume's array-specific flag
    char logicDeviceId[QVMP_LOGIC_DEVICE_ID_BYTES];   // 40
    char logicDeviceNum[QVMP_LOGIC_DEVICE_NUM_BYTES]; // 84
    char mpapArrayLine[QVMP_ARRAY_LINE_BYTES];        // 120
    uint32_t bThrottleWrites;                         // 200
    uint32_t bDead;                                   // 204
    uint32_t numQios;                                 // 208
    int32_t policy;                                   // 212: load-balancing policy, -1 to 9
    int32_t vortagenVolArrayFailoverMode;             // 216
    char vortagenArrayNiceName[QVMP_NICE_NAME_BYTES]; // 220
    char vortagenLunNiceName[QVMP_NICE_NAME_BYTES];   // 476
    int32_t defaultOwner;                             // 732
    int32_t currentOwner;                             // 736
    int32_t groupMember;                              // 740
    uint32_t reserved744;                             // 744: no XML form
    uint32_t volStreamIoThreshold;                    // 748
    char uidStr[QVMP_UID_BYTES];                      // 752
    uint32_t bDevIsGateKeeper;                        // 4848
    uint32_t bLunUnbound;                             // 4852
    qvmp_WyrlInfo_t wyrlInfo;                         // 4856
    uint8_t cALUN[QVMP_CALUN_BYTES];                  // 5188
} qvmp_pvtVolShowData_t;

// Private path show data (360 bytes).
typedef struct qvmp_pvtPathShowData_t {
    int32_t lamType;                                     // 0
    char printableLamName[QVMP_LAM_NAME_BYTES];          // 4
    uint32_t busId;                                      // 32
    char storageInterface[QVMP_STORAGE_INTERFACE_BYTES]; // 36: array port
    char frameId[QVMP_FRAME_ID_BYTES];                   // 76: array serial
    int32_t numQios;                                     // 108
    int32_t numErrors;                                   // 112
    uint32_t bStandby;                                   // 116
    uint8_t pathModeReasonCode;                          // 120: QVMP_PATH_MODE_REASON_*
    uint32_t bDead;                                      // 124
    int32_t nIosDoneDown;                                // 128
    int32_t nBlksDoneDown;                               // 132
    int32_t resvInfo;                                    // 136
    uint32_t reserved;                                   // 140
    uint32_t currentLatency;                             // 144
    uint32_t maxLatency;                                 // 148
    uint32_t wtQueue;                                    // 152
    uint8_t aluaState;                                   // 156: QVMP_ALUA_*
    char hwPath[QVMP_HW_PATH_BYTES];                     // 157
    char mode[QVMP_MODE_BYTES];                          // 221
    uint32_t bInquirySucceeds;                           // 304
    uint32_t bVelmar;                                    // 308
    uint32_t bDisabled;                                  // 312
    uint32_t bPortDisabled;                              // 316
    uint32_t bPortStandby;                               // 320
    char logicDeviceNum[QVMP_LOGIC_DEVICE_NUM_BYTES];    // 324
} qvmp_pvtPathShowData_t;

// One path of a volume (872 bytes, a heap block of its own).
typedef struct qvmp_pvtPathInfo_t {
    char nativeDevName[QVMP_DEV_NAME_BYTES]; // 0
    char devIdUnion[QVMP_DEV_ID_TEXT_BYTES]; // 256: the 64-byte device identity as base64 text
    qvmp_pvtPathShowData_t pvtPathData;      // 512
} qvmp_pvtPathInfo_t;

// One volume with its paths (5976 bytes). Its owner frees the path records
// (qvmp_PvtVolInfoFree).
typedef struct qvmp_pvtVolInfo_t {
    char pseudoDevName[QVMP_DEV_NAME_BYTES];         // 0
    qvmp_pvtVolShowData_t pvtVolData;                // 256
    int32_t nPaths;                                  // 5460: 0 to QVMP_MAX_PATHS
    qvmp_pvtPathInfo_t *pvtPathInfo[QVMP_MAX_PATHS]; // 5464: the first nPaths in use
} qvmp_pvtVolInfo_t;

#ifdef __cplusplus
static_assert(sizeof(qvmp_WyrlInfo_t) == 332, "qvmp_WyrlInfo_t is 332 bytes");
static_assert(sizeof(qvmp_pvtVolShowData_t) == 5204, "qvmp_pvtVolShowData_t is 5204 bytes");
static_assert(__builtin_offsetof(qvmp_pvtVolShowData_t, arrayType) == 32 &&
                  __builtin_offsetof(qvmp_pvtVolShowData_t, logicDeviceId) == 40 &&
                  __builtin_offsetof(qvmp_pvtVolShowData_t, vortagenArrayNiceName) == 220 &&
                  __builtin_offsetof(qvmp_pvtVolShowData_t, uidStr) == 752 &&
                  __builtin_offsetof(qvmp_pvtVolShowData_t, wyrlInfo) == 4856 &&
                  __builtin_offsetof(qvmp_pvtVolShowData_t, cALUN) == 5188,
              "qvmp_pvtVolShowData_t layout");
static_assert(sizeof(qvmp_pvtPathShowData_t) == 360, "qvmp_pvtPathShowData_t is 360 bytes");
static_assert(__builtin_offsetof(qvmp_pvtPathShowData_t, frameId) == 76 &&
                  __builtin_offsetof(qvmp_pvtPathShowData_t, bDead) == 124 &&
                  __builtin_offsetof(qvmp_pvtPathShowData_t, hwPath) == 157 &&
                  __builtin_offsetof(qvmp_pvtPathShowData_t, bInquirySucceeds) == 304 &&
                  __builtin_offsetof(qvmp_pvtPathShowData_t, logicDeviceNum) == 324,
              "qvmp_pvtPathShowData_t layout");
static_assert(sizeof(qvmp_pvtPathInfo_t) == 872, "qvmp_pvtPathInfo_t is 872 bytes");
static_assert(sizeof(qvmp_pvtVolInfo_t) == 5976, "qvmp_pvtVolInfo_t is 5976 bytes");
static_assert(__builtin_offsetof(qvmp_pvtVolInfo_t, nPaths) == 5460 &&
                  __builtin_offsetof(qvmp_pvtVolInfo_t, pvtPathInfo) == 5464,
              "qvmp_pvtVolInfo_t layout");
#endif

// ---- display texts ------------------------------------------------------------------------------

// The display value of a volume's policy: for policy 0 by array type (1
// "VORTOpt", 0 "KaldOpt", else "ADaptive"); -1 to 9 from the policy-name
// table; any other code "unknown".
const char *qvmp_PolicyDisplayValue(int32_t policy, int32_t arrayType);
// "Active/optimized", ... "Transitioning", or "unknown".
const char *qvmp_AluaStateText(uint32_t aluaState);
// "active" out of standby; in standby "asb:prox" (1), "asb:iopf" (2), else "standby".
const char *qvmp_PathModeText(uint32_t bStandby, uint32_t reasonCode);
// 1 while the current stream version is 0.4 or lower: the path show data
// then carry "printableLamName".
int qvmp_PathShowHasLamName(void);

// ---- writers and readers (1 success, 0 failure) -----------------------------------------------

int qvmp_WyrlInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_WyrlInfo_t *info);
int qvmp_PvtVolShowDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtVolShowData_t *data);
int qvmp_PvtVolShowDataXml2Struct(MpapiXmlReader *r, qvmp_pvtVolShowData_t *data);
int qvmp_PvtPathShowDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtPathShowData_t *data);
int qvmp_PvtPathShowDataXml2Struct(MpapiXmlReader *r, qvmp_pvtPathShowData_t *data);
int qvmp_PvtPathInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtPathInfo_t *path);
// Fails for nPaths outside 0 to 64 (the record holds no more).
int qvmp_PvtVolInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtVolInfo_t *volume);
// Allocates the volume's path records (freed by the volume's owner); an
// allocation failure puts -2 / 0x0EBAD003 into `caller`. A document with
// more than 64 paths fails after reading the first 64.
int qvmp_PvtVolInfoXml2Struct(MpapiXmlReader *r, qvmp_pvtVolInfo_t *volume, qvmp_StatusMsg_t *caller);

// A whole method-2 document ("qvmp_pvtVolInfo_t_cmd"): the volume list is
// allocated for the caller (qvmp_PvtVolInfoFree), the command input's and
// output's lists too. 0, or -1 with `caller` filled: -13 / 0x0EBAD300 for a
// missing element or counts that do not agree, the frame's texts for a
// broken frame, 0x0EBAD003 for memory. A "numVols" above the items present
// fails before anything is allocated.
int qvmp_PvtVolInfoCmdXml2Struct(const char *text, uint32_t *numVols, qvmp_pvtVolInfo_t **volumes,
                                 qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_ConfigId_t *configId,
                                 int32_t *statusWord, qvmp_StatusMsg_t *status, qvmp_StatusMsg_t *caller);

// Frees the path records of `count` volumes and then the array; null is fine.
void qvmp_PvtVolInfoFree(qvmp_pvtVolInfo_t *volumes, uint32_t count);

// ---- the operation (private slot 2) ------------------------------------------------------------

struct qvmp_Session_t;

// Request flags of qvmp_InBuf_t.optionMask read here.
#define QVMP_VOLINFO_REFUSED 0x1u           // never valid for this operation
#define QVMP_VOLINFO_BY_ARRAY 0x2u          // arrayIdxs name array-module slots
#define QVMP_VOLINFO_BY_DEVICE 0x4u         // devNames name the volumes
#define QVMP_VOLINFO_SHORT_HW_PATH 0x800u   // "port%d\path%d" instead of the long form
#define QVMP_VOLINFO_NONVIRTUAL 0x1000u     // fill every volume's qvmp_WyrlInfo_t
#define QVMP_VOLINFO_LUN_NICE_NAME 0x10000u // ask the array module for the LUN nice name

// The volumes of the session's snapshot chosen by `in` (all, or those
// named, with a status row per name in `out`). *volumes and their path
// records belong to the caller (qvmp_PvtVolInfoFree). 0 or -1.
int qvmp_PvtVolInfo(struct qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                    uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
                    qvmp_StatusMsg_t *status);
