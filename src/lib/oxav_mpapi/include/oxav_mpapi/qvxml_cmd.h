// Command documents: the frame every numbered XML method exchanges (library
// section, command element, status record, configuration id, status word)
// and the records most methods carry inside it.
//
// Operations return 1 for success and 0 for failure. A record writer writes
// its field element, its type element and everything inside; a record
// reader starts with the path at the parent of the field element and leaves
// it as it found it, leaving a field unchanged when its leaf is missing.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/qvxml.h"

#define QVMP_NAME_BYTES 256
#define QVMP_MAX_HBAS 32
#define QVMP_MAX_ARRAYS 14
#define QVMP_XTRA_SET_VALS 8
#define QVMP_LAM_SLOTS 14
#define QVMP_LAM_TEXT_BYTES 26

typedef char qvmp_Name_t[QVMP_NAME_BYTES];

// The arguments of a command as the client gave them.
typedef struct qvmp_InBuf_t {
    uint32_t cmd;
    uint32_t setVal;
    uint32_t xtraSetVal[QVMP_XTRA_SET_VALS];
    uint32_t optionMask;
    uint32_t numHbas; // at most QVMP_MAX_HBAS
    uint32_t hbaNums[QVMP_MAX_HBAS];
    uint32_t numArrays; // at most QVMP_MAX_ARRAYS
    uint32_t arrayIdxs[QVMP_MAX_ARRAYS];
    uint32_t numDevs;
    qvmp_Name_t *devNames; // numDevs entries; owned by the record's owner
    uint32_t numNames2;    // used inside the administration tool only; no XML form
    qvmp_Name_t *names2;
    qvmp_Name_t *devIds; // numDevs device identities; owned by the record's owner
    uint64_t OxsDevIdMagic;
    char ipAddress[64];
} qvmp_InBuf_t;

typedef struct qvmp_pvtErrMsg_t {
    int32_t errStatus;
    int32_t errNo;
    char data[121];
} qvmp_pvtErrMsg_t;

// The per-object results of a command.
typedef struct qvmp_OutBuf_t {
    uint32_t val;
    uint32_t numStatus;
    qvmp_pvtErrMsg_t *pStatus; // numStatus entries
    uint32_t numPathStatus;
    qvmp_pvtErrMsg_t *pPathStatus; // numPathStatus entries
} qvmp_OutBuf_t;

// The driver's performance sampling service as multipath commands 311 and
// 312 carry it; the words after the six marshalled ones are the driver's.
typedef struct GetSetPerfSvc {
    uint32_t ver; // operation word
    uint32_t bEnable;
    uint32_t iMsecInt;
    uint32_t nSamples;
    uint32_t iMsecNextSamp;
    uint32_t iCurRaw;
    uint32_t driverWords[40];
} GetSetPerfSvc;

typedef struct qvmp_pvtOptionInfo_t {
    uint32_t bPathLatencyMonitor;
    uint32_t bFederationAutoStandbyEnable;
    uint32_t PersistPathInfo;
    uint32_t bIopfAutoStandbyEnable;
    uint32_t pathLatencyThreshold;
    uint32_t secsIopfAutostandbyAgingPeriod;
    uint32_t nIopfAutostandbyLimitUser;
    uint32_t ASBProxLatencyThreshold[QVMP_LAM_SLOTS];
    uint32_t bSupportFedStorage[QVMP_LAM_SLOTS];
    uint32_t bLamFederationAutoStandbyEnable[QVMP_LAM_SLOTS];
    uint32_t bPeriodicAutoRestore[QVMP_LAM_SLOTS];
    uint32_t bReactiveAutoRestore[QVMP_LAM_SLOTS];
    char printableLamName[QVMP_LAM_SLOTS][QVMP_LAM_TEXT_BYTES];
    char lamState[QVMP_LAM_SLOTS][QVMP_LAM_TEXT_BYTES];
    GetSetPerfSvc perfSvcsInfo;
    uint32_t reserved[3][QVMP_LAM_SLOTS];
    uint32_t bSupportAutoHostRegistration[QVMP_LAM_SLOTS];
    uint32_t bAutoHostRegistrationEnable[QVMP_LAM_SLOTS];
    uint32_t bStatusAppFingerPrinting[QVMP_LAM_SLOTS];
    uint32_t bStatusDevToArrayPerfReport[QVMP_LAM_SLOTS];
    uint32_t bStatusDevInUseReport[QVMP_LAM_SLOTS];
} qvmp_pvtOptionInfo_t;

typedef struct qvmp_pvtVersionInfo_t {
    OxavVersionInfo_t versionInfo;
    char versionStr[129];
} qvmp_pvtVersionInfo_t;

#ifdef __cplusplus
static_assert(sizeof(GetSetPerfSvc) == 184, "GetSetPerfSvc is 184 bytes");
#endif

// ---- the frame ----------------------------------------------------------------------------------

// Opens a writer and writes "MpapiLibrary" and the command element with
// their sub-section versions; both stay open.
int qvmp_XmlCmdOpen(MpapiXmlWriter **writer, const char *command);
// qvmp_XmlCmdOpen, then the status record, the configuration id and the
// status word.
int qvmp_XmlCmdWriteHeader(MpapiXmlWriter **writer, const char *command, int32_t statusWord,
                           const qvmp_StatusMsg_t *status, const qvmp_ConfigId_t *configId);
// Opens a reader on the text and enters "MpapiLibrary" and the command
// element, each of sub-section major version 0 (an absent version counts as
// 0): 1, or 0 with `status` set to -2, 0x0EBAD000 and "XML Internal Parse
// Error", "XML Major Version Mismatch" or "XML Structure Version Mismatch".
// After a version failure the reader stays open for the caller to free.
int qvmp_XmlCmdReadOpen(MpapiXmlReader **reader, const char *text, const char *command,
                        qvmp_StatusMsg_t *status);
// Opens a reader on the text and reads the frame up to the status word; the
// path then ends at the command element. Failures fill `caller`: -2 with
// 0x0EBAD000 and "XML Internal Parse Error", "XML Major Version Mismatch"
// or "XML Structure Version Mismatch"; -13 with 0x0EBAD300 for a missing
// field. After a version or field failure the reader stays open for the
// caller to free.
int qvmp_XmlCmdReadHeader(MpapiXmlReader **reader, const char *text, const char *command, int32_t *statusWord,
                          qvmp_StatusMsg_t *status, qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *caller);
// Pops the command element and "MpapiLibrary" and frees the reader (the
// caller's variable is cleared): 1 when both pops succeeded, else 0.
int qvmp_XmlCmdReadClose(MpapiXmlReader **reader, const char *command);
// qvmp_XmlCmdReadClose; a failed pop gives -2, 0x0EBAD001 and "XML Reader
// Close Fail".
int qvmp_XmlCmdReaderClose(MpapiXmlReader **reader, const char *command, qvmp_StatusMsg_t *caller);
// Ends the command element and "MpapiLibrary" and hands back the text.
int qvmp_XmlCmdClose(MpapiXmlWriter **writer, const char *command, char **text, size_t *size);

// ---- records ------------------------------------------------------------------------------------

int qvmp_StatusMsgStruct2Xml(MpapiXmlWriter *w, const qvmp_StatusMsg_t *status);
int qvmp_StatusMsgXml2Struct(MpapiXmlReader *r, qvmp_StatusMsg_t *status);
int qvmp_ConfigIdStruct2Xml(MpapiXmlWriter *w, const qvmp_ConfigId_t *id);
int qvmp_ConfigIdXml2Struct(MpapiXmlReader *r, qvmp_ConfigId_t *id);
// Fails for numHbas above 32 or numArrays above 14 (they do not fit).
int qvmp_InBufStruct2Xml(MpapiXmlWriter *w, qvmp_InBuf_t *in);
int qvmp_InBufXml2Struct(MpapiXmlReader *r, qvmp_InBuf_t *in);
// Frees the two device lists the reader or writer attached.
void qvmp_InBufFreeLists(qvmp_InBuf_t *in);
int qvmp_OutBufStruct2Xml(MpapiXmlWriter *w, const qvmp_OutBuf_t *out);
int qvmp_OutBufXml2Struct(MpapiXmlReader *r, qvmp_OutBuf_t *out);
void qvmp_OutBufFreeLists(qvmp_OutBuf_t *out);
int qvmp_PvtErrMsgXml2Struct(MpapiXmlReader *r, const char *field, qvmp_pvtErrMsg_t *entry);
int qvmp_PvtOptionInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtOptionInfo_t *options);
int qvmp_PvtOptionInfoXml2Struct(MpapiXmlReader *r, qvmp_pvtOptionInfo_t *options);
int qvmp_GetSetPerfSvcStruct2Xml(MpapiXmlWriter *w, const GetSetPerfSvc *service);
int qvmp_GetSetPerfSvcXml2Struct(MpapiXmlReader *r, GetSetPerfSvc *service);
int qvmp_PvtVersionInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtVersionInfo_t *version);
