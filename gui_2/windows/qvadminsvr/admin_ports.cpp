// The array-port cache: one record per port of every array the library
// lists, counted over the cached paths through the port; and the per-class
// option lines of GetArrayOptions.
#include "admin_cache.h"

#include "server_binding.h"
#include "zarvo_admin.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/mpapi_query.h"

#include <cstdio>
#include <cstring>

namespace qvadmin
{

namespace
{

typedef int (*ListFn)(qvmp_Session_t *, uint64_t, void ***, uint16_t *, uint64_t, uint64_t,
                      qvmp_StatusMsg_t *);
typedef int (*ShowFn)(qvmp_Session_t *, uint64_t, uint64_t, void *, void ***, uint16_t *, uint64_t, void *,
                      qvmp_StatusMsg_t *);

template <size_t N> void put(char (&field)[N], const char *text, size_t limit, char space, bool dash)
{
    size_t n = strnlen(text, limit < N - 1 ? limit : N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
    if (dash && n == 0)
        std::strcpy(field, "-");
    for (char *c = field; *c != '\0'; ++c)
        if (*c == ' ')
            *c = space;
}

template <size_t N> std::string text_of(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

std::string text_of(const uint8_t *bytes, size_t size)
{
    const char *text = reinterpret_cast<const char *>(bytes);
    return std::string(text, strnlen(text, size));
}

// A list operation (slot 9 or 5) or a show operation (slot 10 or 6) of the
// public table on the worker's session.
struct ListCall {
    bool arrays;
    void **list = nullptr;
    uint16_t count = 0;
};
struct ShowCall {
    bool arrays;
    void *record;
    void **out = nullptr;
    uint16_t count = 1;
};

int list_of(ListCall &call, qvmp_StatusMsg_t *status)
{
    return MpapiSessionCall(
        server_session().handle,
        [](const qvmp_ExportedFuncs_t *table, qvmp_Session_t *session, void *context, qvmp_StatusMsg_t *st) {
            auto *c = static_cast<ListCall *>(context);
            auto fn = reinterpret_cast<ListFn>(c->arrays ? table->qvmp_getArrayList : table->qvmp_getVolList);
            if (fn == nullptr) {
                MpapiStatusSet(st, -2, MPAPI_ERR_NOT_SUPPORTED); // a library without the operation
                return -1;
            }
            return fn(session, 0, &c->list, &c->count, 0, 0, st);
        },
        &call, status);
}

int show_of(ShowCall &call, qvmp_StatusMsg_t *status)
{
    return MpapiSessionCall(
        server_session().handle,
        [](const qvmp_ExportedFuncs_t *table, qvmp_Session_t *session, void *context, qvmp_StatusMsg_t *st) {
            auto *c = static_cast<ShowCall *>(context);
            auto fn = reinterpret_cast<ShowFn>(c->arrays ? table->qvmp_getArrayShow : table->qvmp_getVolShow);
            if (fn == nullptr) {
                MpapiStatusSet(st, -2, MPAPI_ERR_NOT_SUPPORTED);
                return -1;
            }
            return fn(session, 0, 0, c->record, &c->out, &c->count, 0, nullptr, st);
        },
        &call, status);
}

void warn(CEventLog &events, const char *format, uint32_t errNo)
{
    char text[256];
    std::snprintf(text, sizeof text, format, static_cast<int>(errNo));
    events.Warning(text);
}

} // namespace

void FillArrayPort(ArrayPortRecord &r, const char *arrayId, const char *port, const char *vendor,
                   const char *product, const Cache<PathCacheRecord> &paths, int32_t generic)
{
    std::memset(&r, 0, sizeof r);
    put(r.portName, port, 40, '-', false);
    std::strcpy(r.na1, "NA");
    put(r.vendorId, vendor, 8, '!', false);
    put(r.productId, product, 16, '!', false);
    put(r.arrayIdText, arrayId, 20, '!', true);
    put(r.portNameBang, port, 40, '!', true);
    std::snprintf(r.key, sizeof r.key, "%s.%s", r.arrayIdText, r.portName);
    r.classId = -1;
    std::string nice;
    for (const auto &[name, p] : paths) {
        if (!p || std::strcmp(p->portName, r.portName) != 0 ||
            std::strcmp(p->frameIdText, r.arrayIdText) != 0)
            continue;
        ++r.pathCount;
        ++(std::strcmp(p->pathMode, "active") == 0 ? r.activePaths : r.otherPaths);
        ++r.unflaggedPaths;
        ++(std::strcmp(p->pathState, "1") == 0 ? r.alivePaths : r.deadPaths);
        int errors = 0;
        std::sscanf(p->errorCountText, "%d", &errors);
        r.errorSum += errors;
        r.rateSum += p->ioRate;
        if (r.classId == -1)
            r.classId = p->classId;
        nice = p->arrayNiceName;
    }
    if (r.pathCount == 0)
        r.classId = generic;
    put(r.niceName, nice.c_str(), 65, '!', true);
}

void StoreArrayPort(Cache<ArrayPortRecord> &ports, const ArrayPortRecord &r, uint32_t cycle)
{
    std::unique_ptr<ArrayPortRecord> &slot = ports[r.key];
    if (!slot) {
        slot = std::make_unique<ArrayPortRecord>(r);
        slot->rateSum = 0;
    } else {
        *slot = r;
    }
    slot->cycleTime = cycle;
}

void PurgeStaleArrayPorts(Cache<ArrayPortRecord> &ports, uint32_t cycle)
{
    std::erase_if(ports,
                  [&](const auto &entry) { return !entry.second || entry.second->cycleTime != cycle; });
}

int BuildArrayPortCache(CEventLog &events)
{
    HeapCompact(GetProcessHeap(), 0);
    ServerState &s = server();
    Caches &c = caches();
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    ListCall arrays{true};
    if (list_of(arrays, &status) != 0 || arrays.count == 0 || arrays.list == nullptr) {
        warn(events, "MPAPI:Get storage array list returned no arrays. error=%d.", status.errNo);
        return 0;
    }
    MpapiClientStatus(&status);
    ListCall volumes{false};
    if (list_of(volumes, &status) != 0 || volumes.count == 0 || volumes.list == nullptr) {
        warn(events, "MPAPI: Get vol list returned no volumes. error=%d.", status.errNo);
        return 0;
    }
    const uint32_t cycle = s.lastCycleTime.load();
    for (uint16_t a = 0; a < arrays.count && arrays.list[a] != nullptr; ++a) {
        auto *array = static_cast<MpapiArrayListRecord *>(arrays.list[a]);
        std::string vendor = "NA", product = "NA";
        ShowCall shown{true, array};
        MpapiClientStatus(&status);
        if (show_of(shown, &status) != 0 || shown.out == nullptr || shown.out[0] == nullptr) {
            warn(events, "MPAPI: Get storage array show returned noarrays. error=%d.", status.errNo);
            return 0;
        }
        for (uint16_t v = 0; v < volumes.count && volumes.list[v] != nullptr; ++v) {
            auto *volume = static_cast<MpapiVolListRecord *>(volumes.list[v]);
            if (std::memcmp(volume->arraySerial, array->key, sizeof volume->arraySerial) != 0 ||
                std::memcmp(&volume->arrayWord, array->key + 16, sizeof volume->arrayWord) != 0)
                continue;
            ShowCall volumeShown{false, volume};
            MpapiClientStatus(&status);
            if (show_of(volumeShown, &status) != 0 || volumeShown.out == nullptr ||
                volumeShown.out[0] == nullptr) {
                warn(events, "MPAPI: Get vol show returned novolumes. error=%d.", status.errNo);
                return 0;
            }
            auto *record = static_cast<MpapiVolShowRecord *>(volumeShown.out[0]);
            vendor = text_of(record->vendor);
            product = text_of(record->product);
            break;
        }
        const std::string arrayId = text_of(array->key, 16);
        auto *show = static_cast<MpapiArrayShowRecord *>(shown.out[0]);
        for (uint32_t p = 0; p < show->portCount && p < MPAPI_ARRAY_SHOW_PORTS; ++p) {
            // The counts need the path cache, the class the class cache:
            // each taken alone; one not had counts nothing.
            int32_t generic = -1;
            if (s.arrayClassMutex.wait(kMutexWait) == 0) {
                for (const auto &[id, cls] : c.classes)
                    if (cls && std::strcmp(cls->moduleName, "generic") == 0)
                        generic = id;
                s.arrayClassMutex.release();
            }
            ArrayPortRecord r;
            Cache<PathCacheRecord> none;
            const bool paths = s.pathCacheMutex.wait(kMutexWait) == 0;
            FillArrayPort(r, arrayId.c_str(), text_of(show->ports[p].portId, 16).c_str(), vendor.c_str(),
                          product.c_str(), paths ? c.paths : none, generic);
            if (paths)
                s.pathCacheMutex.release();
            StoreArrayPort(c.arrayPorts, r, cycle);
        }
    }
    PurgeStaleArrayPorts(c.arrayPorts, cycle);
    return 0;
}

std::string ArrayOptionLine(int32_t classId, const qvmp_pvtOptionInfo_t &o, uint32_t beep, uint32_t pop,
                            uint32_t flash)
{
    // Class 100 uses the entries of class 1.
    const int32_t i = classId == 100 ? 1 : classId >= 0 && classId < QVMP_LAM_SLOTS ? classId : 0;
    char line[256];
    std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d %d %d %u %d %u %u", classId, beep == 1,
                  pop == 1, flash == 1, o.bPeriodicAutoRestore[i] != 1,
                  static_cast<int>(o.bPathLatencyMonitor), static_cast<int>(o.pathLatencyThreshold),
                  static_cast<int>(o.PersistPathInfo), o.bSupportFedStorage[i] == 1,
                  o.bLamFederationAutoStandbyEnable[i] == 1, o.ASBProxLatencyThreshold[i],
                  static_cast<int>(o.bIopfAutoStandbyEnable), o.nIopfAutostandbyLimitUser,
                  o.secsIopfAutostandbyAgingPeriod / 86400);
    return line;
}

} // namespace qvadmin
