// The server's caches of the multipath configuration: one record per path,
// volume, adapter and array class, each holding its values already in the
// text form the list methods print. The worker rebuilds them from the
// library's private volume information and options; the list methods read
// them. Each cache is guarded by its own mutex of ServerState; a builder is
// called with that mutex held (the volume builder with the path cache's as
// well, since it writes into path records).
#pragma once

#include "oxav_mpapi/qvmp_volinfo.h"
#include "oxav_mpapi/qvxml_cmd.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace qvadmin
{

// A text field of `W` characters and its terminator.
template <size_t W> using Field = char[W + 1];

struct PathCacheRecord {
    Field<15> nativeName;
    Field<1024> devIdText;
    Field<31> hwPathText;
    Field<31> na1;
    Field<127> volumeIdText;
    Field<63> busIdText;
    Field<7> flagText;
    Field<15> pathMode;
    Field<7> na2;
    Field<63> na3, na4;
    Field<7> na5, na6;
    Field<7> pathState;
    Field<15> na7;
    Field<31> na8, na9, na10;
    Field<31> ioCountText;
    Field<31> na11;
    Field<31> errorCountText;
    Field<31> iosDoneText;
    Field<7> na12;
    Field<15> na13;
    Field<63> portName;
    Field<47> na14;
    Field<127> portNameDash;
    Field<63> frameIdText;
    Field<63> na15;
    Field<66> oneText;
    uint32_t volumeIdSum, busIdSum;
    int32_t port, pathNumber, target, lun;
    int32_t classId, deviceNumber;
    uint32_t currentLatency, maxLatency;
    int32_t reserved1;
    uint32_t sampleTick, sampleCount, previousTick, previousCount, ioRate, cycleTime;
    Field<64> arrayNiceName;
    Field<66> lunNiceName;
    int32_t inquiryDead;
    int32_t reserved2;
    Field<63> aluaText;
    int32_t numErrors; // the path's own count, summed by the volume builder
};

struct VolumeCacheRecord {
    Field<63> volumeIdText;
    Field<63> deviceNumText;
    Field<15> policyText;
    Field<15> zero1;
    Field<15> aliveText;
    Field<15> na1;
    Field<31> ioCountText;
    Field<31> na2, na3;
    Field<63> pseudoName;
    Field<15> na4, na5, na6;
    Field<127> frameIdList;
    Field<127> volumeIdText2;
    Field<31> className;
    Field<63> ownerText;
    uint32_t volumeIdSum;
    int32_t pathCount, activePaths, otherPaths, flaggedPaths, unflaggedPaths, alivePaths, deadPaths;
    int32_t errorSum, deviceNumber;
    uint32_t rateSum;
    int32_t classId;
    uint32_t cycleTime;
    Field<64> arrayNiceName;
    Field<66> lunNiceName;
    uint32_t volArrayMode;
    int32_t failoverMode;
};

struct ArrayClassRecord {
    int32_t classId, kind;
    Field<63> moduleName;
    Field<63> className;
    int32_t reserved, managed, classFlag;
};

struct AdapterCacheRecord {
    Field<15> busIdText;
    Field<15> adapterPath;
    Field<31> zero1;
    Field<15> enabledText;
    Field<31> ioCountText;
    Field<31> zero2;
    Field<31> errorCountText;
    Field<31> iosDoneText;
    Field<63> busIdText2;
    uint32_t busIdSum;
    int32_t pathCount, activePaths, otherPaths, flaggedPaths, unflaggedPaths, alivePaths, deadPaths;
    int32_t kind0Paths, kind1Paths, reserved;
    uint32_t rateSum, cycleTime;
};

struct ArrayPortRecord {
    Field<63> portName;
    Field<63> na1;
    Field<63> vendorId;
    Field<63> productId;
    Field<63> arrayIdText;
    Field<63> portNameBang;
    Field<131> key;
    int32_t pathCount, activePaths, otherPaths, flaggedPaths, unflaggedPaths, alivePaths, deadPaths;
    int32_t errorSum;
    uint32_t rateSum, cycleTime;
    Field<65> niceName;
    int32_t classId;
};

template <typename R> using Cache = std::map<std::string, std::unique_ptr<R>>;
using ClassCache = std::map<int32_t, std::unique_ptr<ArrayClassRecord>>;

// The caches of the process, each under its ServerState mutex.
struct Caches {
    Cache<PathCacheRecord> paths;
    Cache<VolumeCacheRecord> volumes;
    Cache<AdapterCacheRecord> adapters;
    ClassCache classes;
    Cache<ArrayPortRecord> arrayPorts;
    int32_t nextDeviceNumber = 0; // for volumes the library names "harddisk??"
    void clear();
};
Caches &caches();

// The array family of a module or class name (exact match), 14 for any
// other text; 9 is never given.
int ArrayFamilyOfClassName(const char *name);
// The number of bytes `text` holds, summed as unsigned bytes.
uint32_t ByteSum(const char *text);

// The volume array of the library on the worker's session: 0 with *count
// volumes (FreeVolumes), 1 when the call failed.
int GetVolumes(uint32_t *count, qvmp_pvtVolInfo_t **volumes);
void FreeVolumes(uint32_t count, qvmp_pvtVolInfo_t *volumes);

// The rebuilds from given sources, for the builders and their tests: `now`
// is the sample's tick, `cycle` the worker's last-cycle time.
void UpdatePathCache(Cache<PathCacheRecord> &paths, const qvmp_pvtVolInfo_t *volumes, uint32_t count,
                     uint32_t now, uint32_t cycle);
void UpdateVolumeCache(Caches &c, const ClassCache &classes, const qvmp_pvtVolInfo_t *volumes, uint32_t count,
                       uint32_t cycle);
void UpdateClassCache(ClassCache &classes, const qvmp_pvtOptionInfo_t &options);
// The ids of the last class of kind 0 and of kind 1 (-2 for none).
void ClassKindIds(const ClassCache &classes, int32_t &kind0, int32_t &kind1);
void UpdateAdapterCache(Cache<AdapterCacheRecord> &adapters, Cache<PathCacheRecord> &paths,
                        const qvmp_pvtVolInfo_t *volumes, uint32_t count, uint32_t cycle, int32_t kind0,
                        int32_t kind1);
void PurgeStaleAdapters(Cache<AdapterCacheRecord> &adapters, uint32_t cycle);

// The builders the worker runs: 0 when the cache was rebuilt, 1 when the
// library call failed (the cache keeps its records).
int BuildArrayClassCache();
int BuildPathCache();
int BuildVolumeCache();
int BuildAdapterCache();

// One port of an array, as the library's array records name it, counted
// over the cached paths through it (`paths` may be a view without records
// when the path cache's mutex was not had); `generic` is the id of the
// "generic" class, -1 for none.
void FillArrayPort(ArrayPortRecord &r, const char *arrayId, const char *port, const char *vendor,
                   const char *product, const Cache<PathCacheRecord> &paths, int32_t generic);
// Inserts or overwrites the record under its key.
void StoreArrayPort(Cache<ArrayPortRecord> &ports, const ArrayPortRecord &r, uint32_t cycle);
void PurgeStaleArrayPorts(Cache<ArrayPortRecord> &ports, uint32_t cycle);
// The worker's rebuild of the array ports with the array-port mutex held;
// its failures go to `events` as warnings, the cache keeping its records.
class CEventLog;
int BuildArrayPortCache(CEventLog &events);
// The option line of `classId` from the library's options and the three
// notification switches.
std::string ArrayOptionLine(int32_t classId, const qvmp_pvtOptionInfo_t &o, uint32_t beep, uint32_t pop,
                            uint32_t flash);

} // namespace qvadmin
