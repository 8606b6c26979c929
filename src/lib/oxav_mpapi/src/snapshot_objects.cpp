// The session objects built over a snapshot: list show data (header, two
// null-terminated pointer arrays, the entries) for the volumes and paths,
// and the version data object with its string pool.
#include "oxav_mpapi/mpapi_query.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Builds objects in the session's memory that callers can read as plain tables. The two list
// functions find the snapshot by type, size an object from its counts through MpapiListShowNew,
// and fill one entry per volume or path. Entries point into the snapshot and copy nothing, so they
// are usable only while that snapshot exists; a session refresh destroys it. The version object is
// independent of the snapshot: MpapiStrPoolAdd packs its texts into a pool inside the object
// itself.
int g_traceCell; // OXAVMPAPI_TRACE

#define MPAPI_VENDOR "Oxa Corporation"

} // namespace

// One allocation holds the header, two pointer arrays of count + 1 slots each, and then the
// entries. With 8-byte pointers, 16 bytes per item cover one slot in each array, and the fixed 64
// must cover the header and both terminators. For 3 entries of 40 bytes that is 120 + 48 + 64 =
// 232. The first operand is widened so that the product is not cut to 32 bits.
MpapiListShow *MpapiListShowNew(qvmp_Session_t *session, const qvmp_ConfigId_t *configId, uint32_t type,
                                uint32_t count, uint32_t entrySize, qvmp_StatusMsg_t *status)
{
    uint64_t bytes = static_cast<uint64_t>(count) * entrySize + 16ull * count + 64;
    auto *show = static_cast<MpapiListShow *>(qvmp_SessionObjNew(
        session, bytes, type, qvmp_SessionObjDefaultDestructor, configId, __FILE__, __LINE__));
    if (!show) {
        MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return nullptr;
    }
    show->first = show->second = &show->spare;
    show->listRecords = reinterpret_cast<void **>(show + 1);
    show->showRecords = show->listRecords + count + 1;
    show->entries = reinterpret_cast<uint8_t *>(show->showRecords + count + 1);
    return show;
}

int MpapiVolListShowInit(qvmp_Session_t *session, const qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status)
{
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    if (!snapshot) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    uint32_t n = snapshot->volumeCount;
    if (!MpapiListShowNew(session, configId, QVMP_OBJ_VOL_LIST, n, sizeof(MpapiVolEntry), status))
        return -1;
    auto *show = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST));
    if (!show) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    uint32_t k = 0;
    // The bound k < n keeps the walk inside the allocation even if the list were longer than
    // volumeCount. A missing list gives an empty table.
    for (OxavListNode *node = snapshot->volumes ? snapshot->volumes->first : nullptr; node && k < n;
         node = node->next, ++k) {
        auto *e = reinterpret_cast<MpapiVolEntry *>(show->entries) + k;
        e->volume = static_cast<MpapiSnapVolume *>(node->item);
        // Both records embedded in the entry point back to it, so the entry can be reached from
        // either pointer array.
        e->list.entry = e;
        e->pub.entry = e;
        show->listRecords[k] = &e->list;
        show->showRecords[k] = &e->pub;
    }
    // k is the number of entries filled, at most n, and the extra slot in each array leaves room
    // for the terminator at n.
    show->listRecords[k] = nullptr;
    show->showRecords[k] = nullptr;
    return 0;
}

int MpapiPathListShowInit(qvmp_Session_t *session, const qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status)
{
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    if (!snapshot) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    uint32_t n = snapshot->pathCount;
    MpapiListShow *show =
        MpapiListShowNew(session, configId, QVMP_OBJ_PATH_LIST, n, sizeof(MpapiPathEntry), status);
    if (!show) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    uint32_t k = 0;
    for (OxavListNode *node = snapshot->volumes ? snapshot->volumes->first : nullptr; node;
         node = node->next) {
        auto *v = static_cast<MpapiSnapVolume *>(node->item);
        // Having an arrayInfo block is not enough: an "Mpap" volume whose arraySpecific is 1 has
        // one too, but its paths get no item. The test has to stay in step with array_info_command
        // in the loader.
        bool items =
            v->arrayInfo &&
            (strncmp(v->volumeId.owner, "Mpc", sizeof v->volumeId.owner) == 0 ||
             (strncmp(v->volumeId.owner, "Mpap", sizeof v->volumeId.owner) == 0 && v->arraySpecific != 1));
        // k runs on across volumes while p restarts: after a volume of 2 paths, path 0 of the next
        // volume is entry 2.
        for (uint32_t p = 0; p < v->nPaths && k < n; ++p, ++k) {
            auto *e = reinterpret_cast<MpapiPathEntry *>(show->entries) + k;
            e->pathRecord = v->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES;
            // Items are 16 bytes each and follow the order of the path records, so path 3 has its
            // item 48 bytes into the item area.
            e->arrayInfoItem = items ? v->arrayInfo + MPAPI_ARRAY_INFO_PATH_ITEMS + 16 * p : nullptr;
            e->list.entry = e;
            e->pub.entry = e;
            show->listRecords[k] = &e->list;
            show->showRecords[k] = &e->pub;
        }
    }
    show->listRecords[k] = nullptr;
    show->showRecords[k] = nullptr;
    return 0;
}

// Appends a text and moves used past it and its terminator. The terminator is not written, so the
// pool must be zero-filled beforehand. With size 10 and used 4, a text of 5 characters fits and
// brings used to 10, while one of 6 is refused. On refusal neither out nor used changes.
int MpapiStrPoolAdd(char *pool, uint32_t *used, char **out, const char *text, uint32_t size)
{
    if (!text || !pool || !used || !out)
        return -1;
    size_t length = strlen(text);
    if (length + *used >= size)
        return -1;
    memcpy(pool + *used, text, length);
    *out = pool + *used;
    *used += static_cast<uint32_t>(length) + 1;
    return 0;
}

int MpapiVersionDataInit(qvmp_Session_t *session, const qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status)
{
    OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, "initialize version data object...\n");
    auto *data = static_cast<MpapiVersionData *>(
        qvmp_SessionObjNew(session, sizeof(MpapiVersionData), QVMP_OBJ_VERSION,
                           qvmp_SessionObjDefaultDestructor, configId, __FILE__, __LINE__));
    // The object is looked up by type later on, so it is accepted only if that lookup finds this
    // very object; otherwise it is released again.
    if (!data || qvmp_SessionObjFindByType(session, QVMP_OBJ_VERSION) != data) {
        qvmp_StatusMsg_t scratch;
        if (data)
            qvmp_SessionObjRelease(session, data, &scratch);
        MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    // Both pointers lead into the object itself, so the pool and the properties live exactly as
    // long as it does.
    data->pool = data->poolBytes;
    data->properties = &data->propertiesRecord;
    MpapiVersionProperties &p = data->propertiesRecord;
    p.major = MPAPI_VERSION_MAJOR;
    p.minor = MPAPI_VERSION_MINOR;
    p.patch = MPAPI_VERSION_PATCH;
    p.build = MPAPI_VERSION_BUILD;
    p.one = 1;
    char *versionText = nullptr;
    uint32_t versionStatus = 0;
    const char *productVersion = "???";
    if (OxavGetVersionString(nullptr, &versionText, &versionStatus) == 0 && versionText)
        productVersion = versionText;
    char libraryName[160];
    snprintf(libraryName, sizeof libraryName, "MPAPI %s", productVersion);
    uint32_t used = 0;
    char *pool = data->poolBytes;
    // texts and values are matched by index, so a new property needs an entry at the same place in
    // both.
    char **texts[] = {const_cast<char **>(&p.vendor),        const_cast<char **>(&p.libraryName),
                      const_cast<char **>(&p.fileName),      const_cast<char **>(&p.buildTime),
                      const_cast<char **>(&p.productVendor), const_cast<char **>(&p.product),
                      const_cast<char **>(&p.productVersion)};
    const char *values[] = {MPAPI_VENDOR, libraryName, "oxav_mpapi.cpp", __DATE__ " " __TIME__,
                            MPAPI_VENDOR, "Quorvanel", productVersion};
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
        MpapiStrPoolAdd(pool, &used, texts[i], values[i], MPAPI_VERSION_POOL_BYTES);
    // Only possible after the loop: until then values may still point at this text, and the pool
    // now has its own copy.
    free(versionText);
    // The upper part, 0x7F0000, is the sum of the seven type bits in kTypes below; the low bits
    // 0x7 have no entry there. A type added to the table needs its bit here as well.
    p.supportedLbTypes = 0x7F0007;
    p.one1 = 1;
    p.one2 = 1;
    p.one3 = 1;
    p.sixty = 60;
    p.one4 = 1;
    p.one5 = 1;
    p.thirty = 30;
    p.defaultLbType = 0x20000;
    p.lbTypeCount = MPAPI_VERSION_LB_TYPES;
    static const struct {
        uint32_t type;
        const char *name;
    } kTypes[MPAPI_VERSION_LB_TYPES] = {{0x10000, "Adaptive"},
                                        {0x20000, "Basic Failover"},
                                        {0x40000, "Vortagen Optimization"},
                                        {0x80000, "Kalderion Optimization"},
                                        {0x100000, "No Redirect"},
                                        {0x200000, "Request"},
                                        {0x400000, "Stream IO"}};
    for (uint32_t i = 0; i < MPAPI_VERSION_LB_TYPES; ++i) {
        p.lbTypes[i].type = kTypes[i].type;
        MpapiStrPoolAdd(pool, &used, const_cast<char **>(&p.lbTypes[i].name), kTypes[i].name,
                        MPAPI_VERSION_POOL_BYTES);
        // Shares the vendor text already in the pool, so the property loop above has to run first.
        p.lbTypes[i].vendor = p.vendor;
    }
    return 0;
}
