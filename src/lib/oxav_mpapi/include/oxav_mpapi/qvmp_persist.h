// The persistent configuration records: the settings that survive a reboot
// or a reinstallation (per path, per volume, per array and its ports, per
// array module, and driver-wide), their XML writers and readers, the list
// documents of XML methods 9 (volumes), 10 (arrays) and 11 (array
// modules), and the releases of the lists the readers build.
//
// Record writers return 1 or 0; record readers the AND of their required
// leaves (a missing leaf leaves its field as it was), 0 at once for a
// missing argument. The list writers return 0 or -1 with the status record
// filled. Records nest: a volume owns its path records, an array its port
// records; the readers allocate them zero-filled.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_status.h"
#include "oxav_mpapi/qvxml.h"
#include "oxav_mpapi/qvxml_cmd.h"

#define QVMP_PERSIST_MAX_PATHS 64u

typedef struct qvmp_pvtPath_PersistData_t {
    char OxsDevIdUnion[256]; // the path's device identity as text
    char InqBlob[1024];      // its inquiry data as text
    char pathName[255];
    uint32_t bStandby;
    uint32_t bIsBigEndian;
} qvmp_pvtPath_PersistData_t;

typedef struct qvmp_pvtPort_PersistData_t {
    char arrayPortId[128];
    uint32_t wtQueueDepth;
    uint32_t arrayPortDisable;
    uint32_t bIsBigEndian;
} qvmp_pvtPort_PersistData_t;

typedef struct qvmp_pvtArrPort_PersistData_t {
    char vendorId[9];
    char productId[17];
    char sssn[128];
    char lamName[26]; // the array module
    uint32_t bIsBigEndian;
    uint32_t nPorts;
    qvmp_pvtPort_PersistData_t *ports; // nPorts records, owned by the record
} qvmp_pvtArrPort_PersistData_t;

typedef struct qvmp_pvtMp_ExtPersistData_t {
    char arrayExtName[32]; // the module's extension name
    uint32_t bDisablePeriodicAutoRestore;
    uint32_t bDisableReactiveAutoRestore;
    uint32_t bMonitorPathLatency;
    uint32_t bIsBigEndian;
    uint32_t bFederationAutoStandbyEnable;
    char lamName[26];
    uint64_t pathLatencyThreshold;
    uint32_t ASBProxLatencyThreshold; // proximity auto-standby latency threshold
    uint32_t bAutoHostRegistrationEnable;
    uint32_t bAppFingerPrinting;
    uint32_t bdevToArrayPerfReport;
    uint32_t bdevInUseReport;
} qvmp_pvtMp_ExtPersistData_t;

typedef struct qvmp_pvtMp_GlobalPersistData_t {
    OxavVersionInfo_t version;
    uint32_t bMpxFederationAutoStandbyEnable;
    uint32_t bMpxIOsPerFailureAutostandbyEnable;
    uint32_t nIopfAutostandbyLimitForFlaky;
    uint32_t secsIopfAutostandbyAgingPeriod;
    uint32_t bPerfmonEnable;
    uint32_t bAutoHostRegEnable; // read only; 2 when the document has none
    uint32_t msecsPmiInterval;
    uint32_t nSamples;
    uint32_t bIsBigEndian;
    uint32_t bPersistPathInfo;
} qvmp_pvtMp_GlobalPersistData_t;

typedef struct qvmp_pvtVol_PersistData_t {
    char OxsDiskIdUnion[1024];
    uint32_t nPaths; // 0 to 64: the path records held
    char pseudoDevName[1040];
    char frameId[128];
    char logicDeviceId[36];
    char lamName[26];
    int32_t policy;
    uint32_t bThrottleWrites;
    uint32_t bNoAutoRestoreIfAllPathsDead;
    uint64_t volStreamIOThreshold;
    uint32_t bIsBigEndian;
    qvmp_pvtPath_PersistData_t *paths[QVMP_PERSIST_MAX_PATHS]; // the first nPaths used, owned by the record
} qvmp_pvtVol_PersistData_t;

// The list sets of methods 9, 10 and 11.
typedef struct qvmp_pvtVols_PersistData_t {
    uint32_t nVols;
    qvmp_pvtVol_PersistData_t *vols;
} qvmp_pvtVols_PersistData_t;

typedef struct qvmp_pvtArrPorts_PersistData_t {
    uint32_t nArrays;
    qvmp_pvtArrPort_PersistData_t *arrays;
} qvmp_pvtArrPorts_PersistData_t;

typedef struct qvmp_pvtMp_ExtsPersistData_t {
    uint32_t nExts;
    qvmp_pvtMp_ExtPersistData_t *exts;
} qvmp_pvtMp_ExtsPersistData_t;

int qvmp_PvtPathPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtPath_PersistData_t *path);
int qvmp_PvtPathPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtPath_PersistData_t *path);
int qvmp_PvtPortPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtPort_PersistData_t *port);
int qvmp_PvtPortPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtPort_PersistData_t *port);
// `comment` (may be null) stands first inside the record's type element.
int qvmp_PvtArrPortPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtArrPort_PersistData_t *array,
                                         const char *comment);
// A port count above the port records the document holds fails before
// anything is allocated (nPorts then 0).
int qvmp_PvtArrPortPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtArrPort_PersistData_t *array);
// `comment` (may be null) stands before the record's outer element.
int qvmp_PvtMpExtPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtMp_ExtPersistData_t *ext,
                                       const char *comment);
int qvmp_PvtMpExtPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtMp_ExtPersistData_t *ext);
// The writer never writes "bAutoHostRegEnable"; the reader stores its
// value as it stands, 2 when it is missing.
// `section` is the record's outer element ("pMpGlobalPersistData" in
// requests, "global_data" in the saved file).
int qvmp_PvtMpGlobalPersistDataStruct2Xml(MpapiXmlWriter *w, const char *section,
                                          const qvmp_pvtMp_GlobalPersistData_t *global);
int qvmp_PvtMpGlobalPersistDataXml2Struct(MpapiXmlReader *r, const char *section,
                                          qvmp_pvtMp_GlobalPersistData_t *global);
// `comment` (may be null) stands first inside the record's type element.
// Paths go no further than the 64th; nPaths 0 writes neither "nPaths" nor
// the path list.
int qvmp_PvtVolPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtVol_PersistData_t *volume,
                                     const char *comment);
// The path count comes from the list "pvtPathInfo", never more than 64; the
// record's nPaths is the number of path records it then holds.
int qvmp_PvtVolPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtVol_PersistData_t *volume);

// The list documents: *text must be null on entry and receives the
// document; `statusWord` and `headerStatus` go into the document's header;
// `status` is filled (-2 with 0x0EBAD001 for a missing argument or an output
// already set, -2 with 0x0EBAD000 for a document that cannot be written).
int qvmp_PvtVolsPersistDataCmdStruct2Xml(char **text, const qvmp_pvtVols_PersistData_t *list,
                                         qvmp_InBuf_t *in, const qvmp_OutBuf_t *out,
                                         const qvmp_ConfigId_t *configId, int32_t statusWord,
                                         const qvmp_StatusMsg_t *headerStatus, qvmp_StatusMsg_t *status);
int qvmp_PvtArrPortsPersistDataCmdStruct2Xml(char **text, const qvmp_pvtArrPorts_PersistData_t *list,
                                             qvmp_InBuf_t *in, const qvmp_OutBuf_t *out,
                                             const qvmp_ConfigId_t *configId, int32_t statusWord,
                                             const qvmp_StatusMsg_t *headerStatus, qvmp_StatusMsg_t *status);
int qvmp_PvtMpExtsPersistDataCmdStruct2Xml(char **text, const qvmp_pvtMp_ExtsPersistData_t *list,
                                           qvmp_InBuf_t *in, const qvmp_OutBuf_t *out,
                                           const qvmp_ConfigId_t *configId, int32_t statusWord,
                                           const qvmp_StatusMsg_t *headerStatus, qvmp_StatusMsg_t *status);

// The lists under a section element of the caller's choice (the payload
// element of a request, or the saved file's section): the section, the list
// type element, the count's array header and each item with its comment.
// The array list's section is always "arrayPorts_data". Writers 1 or 0.
int qvmp_PvtVolsPersistDataStruct2Xml(MpapiXmlWriter *w, const char *section,
                                      const qvmp_pvtVols_PersistData_t *list);
int qvmp_PvtArrPortsPersistDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtArrPorts_PersistData_t *list);
int qvmp_PvtMpExtsPersistDataStruct2Xml(MpapiXmlWriter *w, const char *section,
                                        const qvmp_pvtMp_ExtsPersistData_t *list);
// Readers fill an empty list: a missing count is an empty list, an item the
// count names but the document lacks fails before anything is allocated.
// 1 when every item was read; 0 otherwise, with what was read left in the
// list for its release.
int qvmp_PvtVolsPersistDataXml2Struct(MpapiXmlReader *r, const char *section,
                                      qvmp_pvtVols_PersistData_t *list);
int qvmp_PvtArrPortsPersistDataXml2Struct(MpapiXmlReader *r, qvmp_pvtArrPorts_PersistData_t *list);
int qvmp_PvtMpExtsPersistDataXml2Struct(MpapiXmlReader *r, const char *section,
                                        qvmp_pvtMp_ExtsPersistData_t *list);

// Free every nested record, then the list's records; the counts become 0.
void qvmp_PvtVolsPersistDataFree(qvmp_pvtVols_PersistData_t *list);
void qvmp_PvtArrPortsPersistDataFree(qvmp_pvtArrPorts_PersistData_t *list);
