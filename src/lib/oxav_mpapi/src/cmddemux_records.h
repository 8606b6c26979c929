// The records of methods 5, 18 and 19 and the operations behind them, as
// the library's record marshalling declares them; a build that does not yet
// carry an operation leaves its weak reference null, and the method answers
// as unsupported.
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

int qvmp_PvtLogMaskInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtLogMaskInfo_t *info) __attribute__((weak));
int qvmp_PvtLogMaskInfoXml2Struct(MpapiXmlReader *r, qvmp_pvtLogMaskInfo_t *info) __attribute__((weak));
int qvmp_PvtGenericArrayDataXml2Struct(MpapiXmlReader *r, const char *element,
                                       qvmp_pvtGenericArrayData_t *pair) __attribute__((weak));
int qvmp_PvtGenericArrayDisplayDataStruct2Xml(MpapiXmlWriter *w,
                                              const qvmp_pvtGenericArrayDisplayData_t_cmd *list)
    __attribute__((weak));
int qvmp_PvtGenericArrayDisplayDataCmdXml2Struct(const char *text,
                                                 qvmp_pvtGenericArrayDisplayData_t_cmd *list,
                                                 qvmp_ConfigId_t *configId, int32_t *statusWord,
                                                 qvmp_StatusMsg_t *status, qvmp_StatusMsg_t *caller)
    __attribute__((weak));
int qvmp_PvtLogMask(qvmp_ConfigId_t *configId, qvmp_pvtLogMaskInfo_t *info, qvmp_StatusMsg_t *status)
    __attribute__((weak));
