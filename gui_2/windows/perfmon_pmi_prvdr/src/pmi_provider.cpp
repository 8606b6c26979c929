// The provider: started on the first update, it keeps one counter-set
// instance per volume and per path of the last sample, keyed
// "<logicalDeviceId>:<frameId of the first path>" and
// "<logicalDeviceId>:<nativeDevName>", and removes those a sample no longer
// holds.
//
// Process state (one thread calls the exports, one call at a time): the
// provider handle, the instance list, and the two running instance numbers,
// never reset. Beside the list, whose walk finds a key in linear time, an
// open-addressing index maps each key to its entry, so that an update of n
// instances costs O(n); the list keeps the order and the callbacks.
#include "perfmon_pmi_prvdr/pmi_counters.h"

#include "oxav_mpapi/oxav_list.h"
#include "oxav_mpapi/oxav_util.h"
#include "qvwin/windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const char kSource[] = "OXAQVMgmtComp";
const char kModule[] = "Oxa Quorvanel Remote Management component";
// The debug type: the event-log writer records nothing of it.
const int kDebugType = 4;

typedef struct PerfInstanceEntry {
    uint32_t instance;
    PPERF_COUNTERSET_INSTANCE handle;
    char key[PMI_KEY_BYTES];
    uint32_t seen; // the update that last held the key
} PerfInstanceEntry;

HANDLE g_provider;
OxavList *g_list;
uint32_t g_nextVolumeInstance;
uint32_t g_nextPathInstance;
uint32_t g_update;

// ---- the key index --------------------------------------------------------------------------

// Slots: null (free), kTombstone (deleted), or an entry. Grown to keep it at
// most half full.
PerfInstanceEntry **g_index;
size_t g_indexSize;
size_t g_indexUsed; // entries and tombstones
PerfInstanceEntry *const kTombstone = reinterpret_cast<PerfInstanceEntry *>(1);

uint64_t hash_key(const char *key)
{
    uint64_t h = 1469598103934665603ull;
    for (; *key; key++)
        h = (h ^ static_cast<unsigned char>(*key)) * 1099511628211ull;
    return h;
}

PerfInstanceEntry *index_find(const char *key)
{
    if (!g_index)
        return nullptr;
    for (size_t i = hash_key(key) & (g_indexSize - 1);; i = (i + 1) & (g_indexSize - 1)) {
        PerfInstanceEntry *e = g_index[i];
        if (!e)
            return nullptr;
        if (e != kTombstone && strncmp(e->key, key, PMI_KEY_BYTES) == 0)
            return e;
    }
}

bool index_insert(PerfInstanceEntry *entry);

bool index_grow(void)
{
    size_t size = g_indexSize ? g_indexSize * 2 : 64;
    PerfInstanceEntry **old = g_index;
    size_t oldSize = g_indexSize;
    PerfInstanceEntry **fresh = static_cast<PerfInstanceEntry **>(calloc(size, sizeof *fresh));
    if (!fresh)
        return false;
    g_index = fresh;
    g_indexSize = size;
    g_indexUsed = 0;
    for (size_t i = 0; i < oldSize; i++)
        if (old[i] && old[i] != kTombstone)
            index_insert(old[i]);
    free(old);
    return true;
}

bool index_insert(PerfInstanceEntry *entry)
{
    if ((g_indexUsed + 1) * 2 > g_indexSize && !index_grow())
        return false;
    size_t i = hash_key(entry->key) & (g_indexSize - 1);
    while (g_index[i] && g_index[i] != kTombstone)
        i = (i + 1) & (g_indexSize - 1);
    if (!g_index[i])
        g_indexUsed++;
    g_index[i] = entry;
    return true;
}

void index_remove(PerfInstanceEntry *entry)
{
    if (!g_index)
        return;
    for (size_t i = hash_key(entry->key) & (g_indexSize - 1); g_index[i]; i = (i + 1) & (g_indexSize - 1))
        if (g_index[i] == entry) {
            g_index[i] = kTombstone;
            return;
        }
}

void index_free(void)
{
    free(g_index);
    g_index = nullptr;
    g_indexSize = g_indexUsed = 0;
}

// ---- the list's callbacks -------------------------------------------------------------------

int compare_entry(void *item, void *key)
{
    return strncmp(static_cast<PerfInstanceEntry *>(item)->key, static_cast<const char *>(key),
                   PMI_KEY_BYTES);
}

void release_entry(void *item)
{
    PerfInstanceEntry *entry = static_cast<PerfInstanceEntry *>(item);
    index_remove(entry);
    if (g_provider && entry->handle)
        PerfDeleteInstance(g_provider, entry->handle);
    free(entry);
}

// ---- start -----------------------------------------------------------------------------------

// The set record and its counters as PerfSetCounterSetInfo takes them.
bool register_set(const GUID &set, const PmiCounter *counters, uint32_t count)
{
    size_t size = sizeof(PERF_COUNTERSET_INFO) + count * sizeof(PERF_COUNTER_INFO);
    PERF_COUNTERSET_INFO *info = static_cast<PERF_COUNTERSET_INFO *>(calloc(1, size));
    if (!info)
        return false;
    info->CounterSetGuid = set;
    info->ProviderGuid = PmiProviderGuid;
    info->NumCounters = count;
    info->InstanceType = PERF_COUNTERSET_MULTI_INSTANCES;
    PERF_COUNTER_INFO *out = reinterpret_cast<PERF_COUNTER_INFO *>(info + 1);
    for (uint32_t i = 0; i < count; i++) {
        out[i].CounterId = counters[i].id;
        out[i].Type = counters[i].size == 8 ? PERF_COUNTER_LARGE_RAWCOUNT : PERF_COUNTER_RAWCOUNT;
        out[i].Attrib = 0;
        out[i].Size = counters[i].size;
        out[i].DetailLevel = PERF_DETAIL_NOVICE;
        out[i].Scale = 0;
        out[i].Offset = 0;
    }
    ULONG status = PerfSetCounterSetInfo(g_provider, info, static_cast<ULONG>(size));
    free(info);
    return status == ERROR_SUCCESS;
}

void start(void)
{
    if (!g_provider) {
        PERF_PROVIDER_CONTEXT context;
        memset(&context, 0, sizeof context);
        context.ContextSize = sizeof context;
        GUID provider = PmiProviderGuid;
        HANDLE handle = nullptr;
        if (PerfStartProviderEx(&provider, &context, &handle) != ERROR_SUCCESS) {
            OxavUtil_log_event(kSource, kDebugType, kModule, 0, 0,
                               "Fail to initialize performance counter subsystem\n");
            return;
        }
        g_provider = handle;
        if (!register_set(PmiVolumeSetGuid, PmiVolumeCounters, PMI_VOLUME_COUNTERS) ||
            !register_set(PmiPathSetGuid, PmiPathCounters, PMI_PATH_COUNTERS)) {
            PerfStopProvider(g_provider);
            g_provider = nullptr;
            OxavUtil_log_event(kSource, kDebugType, kModule, 0, 0,
                               "Fail to initialize performance counter subsystem\n");
            return;
        }
    }
    // A list that could not be created is tried again at the next update.
    if (!g_list) {
        g_list = OxavListNew(nullptr, release_entry, compare_entry);
        if (!g_list)
            OxavUtil_log_event(kSource, kDebugType, kModule, 0, 0,
                               "Fail to create performance counter list\n");
    }
}

// ---- publishing ------------------------------------------------------------------------------

// The entry of `key`, created with the next instance number of its kind when
// absent; null when it cannot be (the messages say why).
PerfInstanceEntry *entry_for(const char *key, const char *name, const GUID &set, uint32_t *nextInstance)
{
    PerfInstanceEntry *entry = index_find(key);
    if (entry)
        return entry;
    entry = static_cast<PerfInstanceEntry *>(calloc(1, sizeof *entry));
    OxavListNode *node = entry ? static_cast<OxavListNode *>(calloc(1, sizeof *node)) : nullptr;
    if (!node) {
        free(entry);
        OxavUtil_log_event(kSource, kDebugType, kModule, 0, 0,
                           "fail to create performance counter for %s due to an out of memory error\n", key);
        return nullptr;
    }
    // The number is used up even when the instance cannot be created.
    entry->instance = (*nextInstance)++;
    WCHAR wide[PMI_KEY_BYTES];
    if (MultiByteToWideChar(CP_THREAD_ACP, 0, name, -1, wide, PMI_KEY_BYTES) == 0)
        wide[0] = 0;
    entry->handle = PerfCreateInstance(g_provider, &set, wide, entry->instance);
    if (!entry->handle) {
        OxavUtil_log_event(kSource, kDebugType, kModule, 0, 0,
                           "Fail to create performance counter instance for %s, due to os error:%d \n", key,
                           static_cast<int>(GetLastError()));
        free(entry);
        free(node);
        return nullptr;
    }
    snprintf(entry->key, sizeof entry->key, "%s", key);
    if (!index_insert(entry)) {
        PerfDeleteInstance(g_provider, entry->handle);
        free(entry);
        free(node);
        OxavUtil_log_event(kSource, kDebugType, kModule, 0, 0,
                           "fail to create performance counter for %s due to an out of memory error\n", key);
        return nullptr;
    }
    node->item = entry;
    OxavListPushBack(g_list, node);
    return entry;
}

void set_counters(const PerfInstanceEntry *entry, const PmiCounter *counters, uint32_t count,
                  const PMIConsolidatedPerfData *sample, const VolCookedData *v, const PathCookedData *p)
{
    for (uint32_t i = 0; i < count; i++) {
        uint64_t value = PmiCounterValue(&counters[i], sample, v, p);
        if (counters[i].size == 8)
            PerfSetULongLongCounterValue(g_provider, entry->handle, counters[i].id, value);
        else
            PerfSetULongCounterValue(g_provider, entry->handle, counters[i].id, static_cast<ULONG>(value));
    }
}

// "%s:%s" of the two texts into a 1023-byte buffer, cut to fit.
void format_pair(char *out, const char *first, const char *second)
{
    const size_t room = PMI_KEY_BYTES - 2;
    size_t a = strnlen(first, room);
    memcpy(out, first, a);
    size_t at = a;
    if (at < room)
        out[at++] = ':';
    size_t b = strnlen(second, room - at);
    memcpy(out + at, second, b);
    out[at + b] = '\0';
}

// The volume's key; a volume without paths keys as "<logicalDeviceId>:".
void volume_key(const VolCookedData *v, char *key)
{
    format_pair(key, v->logicalDeviceId, v->nPaths > 0 && v->paths ? v->paths[0].frameId : "");
}

void publish(const PMIConsolidatedPerfData *sample)
{
    g_update++;
    char key[PMI_KEY_BYTES];
    char name[PMI_KEY_BYTES];
    for (uint32_t i = 0; i < sample->nVols; i++) {
        const VolCookedData *v = &sample->vols[i];
        volume_key(v, key);
        PerfInstanceEntry *entry = entry_for(key, v->pseudoDevName, PmiVolumeSetGuid, &g_nextVolumeInstance);
        if (!entry)
            continue; // with its paths
        entry->seen = g_update;
        set_counters(entry, PmiVolumeCounters, PMI_VOLUME_COUNTERS, sample, v, nullptr);
        for (uint32_t j = 0; v->paths && j < v->nPaths; j++) {
            const PathCookedData *p = &v->paths[j];
            format_pair(key, v->logicalDeviceId, p->nativeDevName);
            format_pair(name, v->pseudoDevName, p->nativeDevName);
            PerfInstanceEntry *path = entry_for(key, name, PmiPathSetGuid, &g_nextPathInstance);
            if (!path)
                continue;
            path->seen = g_update;
            set_counters(path, PmiPathCounters, PMI_PATH_COUNTERS, sample, v, p);
        }
    }
    // Stale instances: from the tail towards the head, every entry whose key
    // this sample did not hold goes (a sample without volumes removes all).
    for (OxavListNode *node = g_list->last; node;) {
        OxavListNode *previous = node->prev;
        if (static_cast<PerfInstanceEntry *>(node->item)->seen != g_update)
            OxavListRemove(g_list, node);
        node = previous;
    }
}

} // namespace

extern "C" void UpdateWindowsPerfCounters(const PMIConsolidatedPerfData *sample)
{
    start();
    if (!g_provider || !g_list || !sample || !sample->bGotCookedData)
        return;
    publish(sample);
}

extern "C" void CleanupWindowsPerfCounters(void)
{
    if (g_list)
        OxavListDestroy(&g_list);
    index_free();
    if (g_provider) {
        PerfStopProvider(g_provider);
        g_provider = nullptr;
    }
}
