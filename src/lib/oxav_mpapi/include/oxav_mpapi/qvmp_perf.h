// Performance records: the cooked volume and path records, the raw sample
// sets with their volume and path counters, and the consolidated record
// that carries both, in memory and in XML.
//
// In cooked values 0xffffffff means no samples and 0xfffffffe an overflow in
// the calculation; a block size of 0 means 512 bytes; times are microseconds.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/qvxml.h"
#include "oxav_mpapi/qvxml_cmd.h"

#define QVMP_PERF_OPTYPES 2      // read, write
#define QVMP_PERF_SIZE_BINS 16   // transfer-size buckets of the raw counters
#define QVMP_PERF_MAX_BUCKETS 16 // most buckets a document may give
#define QVMP_PERF_MAX_PATHS 64
#define QVMP_PERF_NO_SAMPLES 0xffffffffu
#define QVMP_PERF_OVERFLOW 0xfffffffeu
// Bit of the consolidated writer's option word that writes the raw sets.
#define QVMP_PERF_WRITE_RAW 0x2u

typedef struct PathCookedData {
    uint32_t hbaId;
    char hwPath[64];
    char frameId[32];
    char storageInterface[40];
    char nativeDevName[255];
    uint32_t RetryDelta;
    uint32_t ErrorDelta;
    char pathText[36]; // filled by the performance-data code; no XML form
    uint32_t *Lat;     // 2 x nLatBucks: reads, then writes
    uint32_t RdMxLat, WrMxLat, RdMnLat, WrMnLat;
    uint32_t bThpLatSupp;
    uint32_t RdIOsPerSec, RdBlksPerSec, WrIOsPerSec, WrBlksPerSec;
    uint32_t pathIOsRd, pathIOsWr;
    uint32_t TotallatencyRd, TotallatencyWr;
} PathCookedData;

typedef struct VolCookedData {
    uint32_t *BlksSec; // 2 x nRWBucks
    uint32_t RdVolBlksSec, WrVolBlksSec, TotVolBlksSec;
    uint32_t *AveRT; // 2 x nLatBucks
    uint32_t RdAveRT, WrAveRT, TotAveRT;
    uint32_t *IOsSec; // 2 x nRWBucks
    uint32_t RdIOsSec, WrIOsSec, TotIOsSec;
    uint32_t dead;
    uint32_t numQios;
    uint32_t lamType;
    uint32_t arrayType;
    uint32_t policy;
    char pseudoDevName[1040];
    char logicalDeviceId[44];
    char logicalDeviceNum[36];
    char uidStr[4096];
    uint32_t nPaths;
    PathCookedData *paths;
} VolCookedData;

typedef struct qvmp_VolPData_t {
    uint32_t bPmiEnabled;
    uint64_t SucUpBySz[QVMP_PERF_OPTYPES][QVMP_PERF_SIZE_BINS];
    uint64_t BlksBySz[QVMP_PERF_OPTYPES][QVMP_PERF_SIZE_BINS];
    uint64_t CycLatBySz[QVMP_PERF_OPTYPES][QVMP_PERF_SIZE_BINS];
    uint64_t RtryBySz[QVMP_PERF_OPTYPES][QVMP_PERF_SIZE_BINS];
    uint64_t CycRtryOhBySz[QVMP_PERF_OPTYPES][QVMP_PERF_SIZE_BINS];
    uint64_t CycMaxLat[4];
    uint64_t UpFlrs[2];
} qvmp_VolPData_t;

typedef struct qvmp_PPerfData_t {
    uint64_t pupd_aanIosByLatencyDown[QVMP_PERF_OPTYPES][QVMP_PERF_SIZE_BINS];
    uint64_t pupd_anBlksXfrd[2];
    uint64_t pupd_anCyclesMaxLatencyDown[4];
    uint64_t pupd_anCyclesMinLatencyDown[2];
    uint64_t pupd_anFailuresDown[2];
} qvmp_PPerfData_t;

typedef struct qvmp_PathPerfData_t {
    uint32_t guppd_pathInstance;
    uint32_t guppd_nDeaths;
    qvmp_PPerfData_t guppd_pathPerfData;
} qvmp_PathPerfData_t;

typedef struct qvmp_VolPerfData_t {
    uint32_t volInstance;
    uint32_t nPaths; // at most 64
    qvmp_VolPData_t pVol;
} qvmp_VolPerfData_t;

typedef struct qvmp_pvtVolPathRawData_t {
    uint64_t gupd_timeCurrent;
    uint64_t gupd_captureTime;
    uint32_t gupd_version;
    uint32_t gupd_perfIndex;
    qvmp_VolPerfData_t gupd_volPerfData;
    qvmp_PathPerfData_t gupd_pathPerfData[QVMP_PERF_MAX_PATHS];
} qvmp_pvtVolPathRawData_t;

// Owns every array and raw set (qvmp_PMIConsolidatedPerfDataFree).
typedef struct PMIConsolidatedPerfData {
    uint32_t index;
    uint32_t blkSizeBytes;
    uint64_t timeStamp;
    GetSetPerfSvc perfSvcsInfo;
    uint32_t nRWBucks;
    uint32_t *pDescSizeRWBucks; // kilobytes
    uint32_t nLatBucks;
    uint32_t *DescLatBucks; // microseconds
    uint32_t nRawVols;
    uint32_t nVols;
    uint32_t bGotCookedData;
    VolCookedData *vols;
    uint32_t bGotRawData;
    qvmp_pvtVolPathRawData_t *pVolsRawPrev;
    qvmp_pvtVolPathRawData_t *pVolsRawCur;
} PMIConsolidatedPerfData;

int qvmp_PathCookedDataStruct2Xml(MpapiXmlWriter *w, const PathCookedData *path, uint32_t nLatBucks);
int qvmp_PathCookedDataXml2Struct(MpapiXmlReader *r, PathCookedData *path, uint32_t nLatBucks);
int qvmp_VolCookedDataStruct2Xml(MpapiXmlWriter *w, const VolCookedData *volume, uint32_t nLatBucks,
                                 uint32_t nRWBucks);
// Fails for bucket counts above 16 or a path count above 64, before
// allocating anything for them.
int qvmp_VolCookedDataXml2Struct(MpapiXmlReader *r, VolCookedData *volume, uint32_t nLatBucks,
                                 uint32_t nRWBucks);
int qvmp_VolPDataStruct2Xml(MpapiXmlWriter *w, const qvmp_VolPData_t *counters);
int qvmp_VolPDataXml2Struct(MpapiXmlReader *r, qvmp_VolPData_t *counters);
int qvmp_PPerfDataStruct2Xml(MpapiXmlWriter *w, const qvmp_PPerfData_t *counters);
int qvmp_PPerfDataXml2Struct(MpapiXmlReader *r, qvmp_PPerfData_t *counters);
int qvmp_PvtVolPathRawDataXml2Struct(MpapiXmlReader *r, const char *element, qvmp_pvtVolPathRawData_t *raw);
// Bit 1 of `options` (QVMP_PERF_WRITE_RAW) writes the raw sets.
int qvmp_PMIConsolidatedPerfDataStruct2Xml(MpapiXmlWriter *w, const PMIConsolidatedPerfData *data,
                                           uint32_t options);
// Bucket counts above 16 and a volume count above the items present fail
// before allocating.
int qvmp_PMIConsolidatedPerfDataXml2Struct(MpapiXmlReader *r, PMIConsolidatedPerfData *data);
void qvmp_PMIConsolidatedPerfDataFree(PMIConsolidatedPerfData *data);
