// The remaining records of the XML methods: a driver module's log settings
// (method 5), generic arrays and their list (18, 19), the host registration
// record of multipath commands 274 and 275 (16), the IO-tag records (24 to
// 26) and the audit record (17), with their writers and readers and the
// readers of whole method-19, 24, 25 and 26 documents.
//
// Record writers and readers return 1 or 0; the whole-document readers 0 or
// -1 with the caller's status record filled.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/qvxml.h"

typedef struct qvmp_pvtLogMaskInfo_t {
    uint64_t em_u64EventIdLogMask;
    uint64_t em_u64LogEventIdNotifyMask;
    uint32_t em_eventTypeLogLevel;
    uint32_t em_u32MaskIndex; // 65 the first pair of masks, 0 the second
    char strExtensionName[16];
    uint32_t bEnablePerfLog;
    uint32_t bSetDefaultLogMask;
    uint32_t bGetLogMask;
    uint32_t gsem_eventQueueSize;
} qvmp_pvtLogMaskInfo_t;

typedef struct qvmp_pvtGenericArrayData_t {
    char vendorId[9];
    char productId[17];
    uint32_t bAddOperation;
} qvmp_pvtGenericArrayData_t;

#define QVMP_GENERIC_ARRAY_PAIRS 16
typedef struct qvmp_pvtGenericArrayDisplayData_t_cmd {
    uint32_t numOfPairs; // 0 to 16
    qvmp_pvtGenericArrayData_t pairs[QVMP_GENERIC_ARRAY_PAIRS];
} qvmp_pvtGenericArrayDisplayData_t_cmd;

// The 8522-byte buffer of multipath commands 274 and 275; the offsets are
// part of the format.
#define QVMP_HOST_REG_BYTES 8522
typedef struct qvmp_pvtHostRegInfo_t {
    char hostName[257];         // 0
    char canonName[257];        // 257
    char ipAddress[64];         // 514
    char osVendorVer[64];       // 578
    char hostId[64];            // 642
    char driverVersion[64];     // 706
    char quorvanelVersion1[64]; // 770
    char quorvanelVersion2[64]; // 834
    char hostUUID[64];          // 898
    char osVersion[64];         // 962
    char osRevision[64];        // 1026
    char reserved1090[64];      // 1090: no XML form
    char hwVendor[64];          // 1154
    char reserved1218[7176];    // 1218: no XML form, carried unchanged
    char clusterName[64];       // 8394
    char clusterNodeName[64];   // 8458
} qvmp_pvtHostRegInfo_t;

typedef struct qvmp_IoTagStatusIocmdData_t {
    uint32_t bHostIoTagSupported;
    uint32_t bArrayIoTagSupported;
    uint32_t numOfArrays;
} qvmp_IoTagStatusIocmdData_t;

typedef struct qvmp_IoTagDevUsageInfo_t {
    char KothUsageName[32];
    char DevId[256]; // without the "naa." prefix
} qvmp_IoTagDevUsageInfo_t;

typedef struct qvmp_pvt_LogData_t {
    uint32_t log_type; // 1 is the only accepted type
    char message_source[32];
    char uid_real[32];
    char uid_effective[32];
    char hostname[257];
    char command_name[128];
    char msg[1025];
    uint32_t msgId;
    int32_t intTimeElapsed;
    int32_t fracTimeElapsed;
} qvmp_pvt_LogData_t;

#ifdef __cplusplus
static_assert(sizeof(qvmp_pvtHostRegInfo_t) == QVMP_HOST_REG_BYTES, "qvmp_pvtHostRegInfo_t is 8522 bytes");
static_assert(__builtin_offsetof(qvmp_pvtHostRegInfo_t, hwVendor) == 1154 &&
                  __builtin_offsetof(qvmp_pvtHostRegInfo_t, clusterName) == 8394 &&
                  __builtin_offsetof(qvmp_pvtHostRegInfo_t, clusterNodeName) == 8458,
              "qvmp_pvtHostRegInfo_t layout");
static_assert(sizeof(qvmp_IoTagStatusIocmdData_t) == 12, "IO-tag status record");
#endif

int qvmp_PvtLogMaskInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtLogMaskInfo_t *info);
int qvmp_PvtLogMaskInfoXml2Struct(MpapiXmlReader *r, qvmp_pvtLogMaskInfo_t *info);
// `element`: "pArrayInfo" or a pair's name ("a_pairInfo" ...).
int qvmp_PvtGenericArrayDataXml2Struct(MpapiXmlReader *r, const char *element,
                                       qvmp_pvtGenericArrayData_t *pair);
int qvmp_PvtGenericArrayDisplayDataStruct2Xml(MpapiXmlWriter *w,
                                              const qvmp_pvtGenericArrayDisplayData_t_cmd *list);
// At most 16 pairs, whatever "numOfPairs" says.
int qvmp_PvtGenericArrayDisplayDataCmdXml2Struct(const char *text,
                                                 qvmp_pvtGenericArrayDisplayData_t_cmd *list,
                                                 qvmp_ConfigId_t *configId, int32_t *statusWord,
                                                 qvmp_StatusMsg_t *status, qvmp_StatusMsg_t *caller);
int qvmp_PvtHostRegClusterDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtHostRegInfo_t *info);
int qvmp_PvtHostRegInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtHostRegInfo_t *info);
int qvmp_PvtHostRegInfoXml2Struct(MpapiXmlReader *r, qvmp_pvtHostRegInfo_t *info);
int qvmp_IoTagStatusStruct2Xml(MpapiXmlWriter *w, const qvmp_IoTagStatusIocmdData_t *status);
int qvmp_IoTagStatusCmdXml2Struct(const char *text, qvmp_IoTagStatusIocmdData_t *data,
                                  qvmp_ConfigId_t *configId, int32_t *statusWord, qvmp_StatusMsg_t *status,
                                  qvmp_StatusMsg_t *caller);
// The table is allocated for the caller (free); "numofVols" above the items
// present fails before allocating.
int qvmp_SetIoTagVolumeDataCmdXml2Struct(const char *text, uint32_t *count,
                                         qvmp_IoTagDevUsageInfo_t **entries, qvmp_ConfigId_t *configId,
                                         int32_t *statusWord, qvmp_StatusMsg_t *status,
                                         qvmp_StatusMsg_t *caller);
int qvmp_ClearIoTagonHostCmdXml2Struct(const char *text, uint32_t *bClearIoTag, qvmp_ConfigId_t *configId,
                                       int32_t *statusWord, qvmp_StatusMsg_t *status,
                                       qvmp_StatusMsg_t *caller);
// `pLogData` with the ten leaves in field order; 0 at the first failure.
int qvmp_PvtLogDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvt_LogData_t *data);
int qvmp_PvtLogDataXml2Struct(MpapiXmlReader *r, qvmp_pvt_LogData_t *data);
