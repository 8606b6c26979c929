// Query slots 4 and 9 to 14: the configuration id, the storage arrays and
// HBA ports of a session's snapshot, the library's version data and the
// verbosity switch.
#include "query_common.h"

#include <stdio.h>

using namespace mpapiq;

namespace
{

// Answers queries for the configuration id, arrays, HBAs and version, and switches tracing. For
// arrays and HBAs the list call builds one object per session from the snapshot, in which each
// entry carries a list record and a show record; later list calls reuse it. The show call takes a
// list record, refreshes the show half of the entries and returns pointers into the same object.
// Successful calls that hand out such pointers put a hold on the object for the caller to release.
// With the simulator, HBA data comes from driver commands and array names come straight from the
// path records.
uint32_t g_verbosity;

// Decides from SCSI INQUIRY data whether the array list must look at each path of a volume or just
// the first. Vendor starts at byte 8 and product at byte 16, space-padded and unterminated, hence
// the comparisons by length.
bool all_paths(const uint8_t *inquiry2)
{
    const char *vendor = reinterpret_cast<const char *>(inquiry2 + 8);
    const char *product = reinterpret_cast<const char *>(inquiry2 + 16);
    if (inquiry2[0] == 0 && memcmp(vendor, "OXA     ", 8) == 0 &&
        (memcmp(product, "Malvine", 7) == 0 || memcmp(product, "KALDERION", 9) == 0))
        return true;
    return inquiry2[0] == 0 && inquiry2[1] == 0 && memcmp(vendor, "NETAPP", 6) == 0 &&
           memcmp(product, "LUN", 3) == 0;
}

} // namespace

// Needs no session. The id is copied only after the change check has succeeded.
int qvmp_getConfigId(qvmp_ConfigId_t *configId, uint64_t flags, uint64_t, uint64_t, qvmp_StatusMsg_t *status)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    // Only bits 4 to 15 may be set: 0x10 is accepted, while 0x1 and 0x10000 are refused.
    if (!configId || (flags & ~0xFFF0ull)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (MpapiConfigChangeCheck(status) != 0)
        return -1;
    *configId = MpapiState()->configId;
    return 0;
}

// The first call in a session builds the object in two passes: the volumes' paths fix the keys and
// their order, then the snapshot's arrays add port names to the matching entries.
int qvmp_getArrayList(qvmp_Session_t *session, uint64_t, void ***list, uint16_t *count, uint64_t, uint64_t,
                      qvmp_StatusMsg_t *status)
{
    QUERY_TRACE("get array list...\n");
    if (!begin_call(session, list && count, status))
        return -1;
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    auto *arrays = static_cast<MpapiListHolder *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_ARRAYS));
    if (!snapshot || !arrays)
        return -1;
    auto *show = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_ARRAY_LIST));
    if (!show) {
        // The snapshot's array count sizes the object, and the same number is reported to the
        // caller at the end.
        uint32_t n = snapshot->arrayCount;
        show = MpapiListShowNew(session, &MpapiState()->configId, QVMP_OBJ_ARRAY_LIST, n,
                                sizeof(MpapiArrayEntry), status);
        if (!show)
            return -1;
        auto *entries = reinterpret_cast<MpapiArrayEntry *>(show->entries);
        uint32_t listed = 0;
        // The keys in the order the volumes' paths show them.
        for (OxavListNode *node = snapshot->volumes ? snapshot->volumes->first : nullptr; node;
             node = node->next) {
            auto *v = static_cast<MpapiSnapVolume *>(node->item);
            // The decision uses the inquiry data of the volume's first path. A volume with four
            // paths contributes up to four keys if it qualifies, otherwise one.
            uint32_t looked = all_paths(v->pathRecords + kPathInquiry2) ? v->nPaths : 1;
            // The second condition keeps the writes inside the n entries allocated, even if the
            // paths show more distinct keys than the snapshot counted.
            for (uint32_t p = 0; p < looked && listed < n; ++p) {
                const uint8_t *key =
                    v->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES + kPathSerial;
                bool known = false;
                for (uint32_t k = 0; k < listed && !known; ++k)
                    known = memcmp(entries[k].list.key, key, MPAPI_SNAP_ARRAY_KEY_BYTES) == 0;
                if (!known)
                    memcpy(entries[listed++].list.key, key, MPAPI_SNAP_ARRAY_KEY_BYTES);
            }
        }
        for (uint32_t k = 0; k < n; ++k) {
            // Both records point back to their entry, so code holding either one can reach the
            // shared data.
            entries[k].list.entry = &entries[k];
            entries[k].show.entry = &entries[k];
            show->listRecords[k] = &entries[k].list;
            show->showRecords[k] = &entries[k].show;
        }
        // The pointer arrays end with null, which takes the slot after the n records.
        show->listRecords[n] = show->showRecords[n] = nullptr;
        for (OxavListNode *node = arrays->list ? arrays->list->first : nullptr; node; node = node->next) {
            auto *a = static_cast<MpapiSnapArray *>(node->item);
            // An array whose key was not collected above matches no entry and is skipped.
            for (uint32_t k = 0; k < n; ++k) {
                MpapiArrayListRecord &r = entries[k].list;
                if (memcmp(r.key, a->key, sizeof r.key) != 0)
                    continue;
                entries[k].array = a;
                // The snapshot's port count is capped at the size of the port array before it
                // drives the copy loop.
                r.portCount = a->portCount < MPAPI_SNAP_ARRAY_PORTS ? a->portCount : MPAPI_SNAP_ARRAY_PORTS;
                for (uint32_t i = 0; i < r.portCount; ++i)
                    copy_text(r.portNames[i], sizeof r.portNames[i], a->portNames[i],
                              MPAPI_SNAP_PORT_NAME_BYTES);
                break;
            }
        }
    }
    *list = show->listRecords;
    *count = static_cast<uint16_t>(snapshot->arrayCount);
    // Taken on each successful call, also when the object already existed, so each call needs its
    // own release.
    hold(session, show);
    return 0;
}

// Rebuilds the show data of all arrays from the volumes' paths, then returns the records from the
// wanted one onward. The count is the caller's capacity on entry and the number of records
// available within it on return.
int qvmp_getArrayShow(qvmp_Session_t *session, uint64_t, uint64_t, void *listRecord, void ***out,
                      uint16_t *count, uint64_t, uint64_t, qvmp_StatusMsg_t *status)
{
    QUERY_TRACE("get array data...\n");
    if (!begin_call(session, listRecord && out && count, status))
        return -1;
    MpapiListShow *show = show_object(session, QVMP_OBJ_ARRAY_LIST, status);
    if (!show)
        return -1;
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    uint32_t n = entry_count(show, sizeof(MpapiArrayEntry));
    auto *entries = reinterpret_cast<MpapiArrayEntry *>(show->entries);
    Lams lams;
    if (!lams.load(status))
        return -1;
    for (uint32_t k = 0; k < n; ++k) {
        memset(entries[k].pool, 0, sizeof entries[k].pool);
        // Names and ports are accumulated below, so results of an earlier call must be wiped
        // first. The back pointer is set only when the list is built and has to survive the wipe.
        void *back = entries[k].show.entry;
        memset(&entries[k].show, 0, sizeof entries[k].show);
        entries[k].show.entry = back;
    }
    for (OxavListNode *node = snapshot->volumes ? snapshot->volumes->first : nullptr; node;
         node = node->next) {
        auto *v = static_cast<MpapiSnapVolume *>(node->item);
        for (uint32_t p = 0; p < v->nPaths; ++p) {
            const uint8_t *record = v->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES;
            char name[40];
            MpapiArrayPortEntry port;
            memset(&port, 0, sizeof port);
            // Both branches produce the same pair, an array serial as text and a 16-byte port id,
            // so the matching below does not depend on the source.
            if (simulator()) {
                copy_text(name, sizeof name, reinterpret_cast<const char *>(record + kPathSerial), 16);
                memcpy(port.portId, record + kPathPortKey, 16);
            } else {
                MpapiLamStrings strings;
                memset(&strings, 0, sizeof strings);
                uint32_t st = 0;
                int r = lams.ops->getDeviceInfoStrings
                            ? lams.ops->getDeviceInfoStrings(lams.list, record + kPathInquiry, &strings, &st)
                            : -2;
                // One path that cannot be described fails the whole call. The show records have
                // been reset by then and may be partly filled.
                if (r != 0) {
                    status->errNo = st;
                    return lam_failed(
                        "qvmp_getArrayShow: OxavLamGetDeviceInfoStringsFromInquiry failed for the "
                        "device %s.\n",
                        "", record + kPathInquiry, r, status);
                }
                copy_text(name, sizeof name, strings.arraySerial, sizeof strings.arraySerial);
                memcpy(port.portId, strings.port, 16);
            }
            for (uint32_t k = 0; k < n; ++k) {
                MpapiArrayEntry &e = entries[k];
                char serial[24];
                // The key is turned into text with the same helper as the name, so that the two
                // compare equal as strings.
                copy_text(serial, sizeof serial, reinterpret_cast<const char *>(e.list.key), 16);
                if (strcmp(serial, name) != 0)
                    continue;
                // The first matching path sets the name. Its text lives in the entry's own pool,
                // which holds nothing else, so the pool offset can start at 0.
                if (!e.show.name) {
                    uint32_t poolUsed = 0;
                    char *text = nullptr;
                    MpapiStrPoolAdd(e.pool, &poolUsed, &text, name, sizeof e.pool);
                    e.show.name = text;
                }
                // Several volumes usually reach the same port, so an id is added once. Ports
                // beyond MPAPI_ARRAY_SHOW_PORTS are dropped without an error.
                bool present = false;
                for (uint32_t i = 0; i < e.show.portCount && !present; ++i)
                    present = memcmp(e.show.ports[i].portId, port.portId, 16) == 0;
                if (!present && e.show.portCount < MPAPI_ARRAY_SHOW_PORTS)
                    e.show.ports[e.show.portCount++] = port;
                break;
            }
        }
    }
    uint32_t k = 0;
    auto *wanted = static_cast<const MpapiArrayListRecord *>(listRecord);
    // A record matches by address or by its 16-byte key, so a copy of a list record is accepted as
    // well.
    while (k < n && &entries[k].list != wanted && memcmp(entries[k].list.key, wanted->key, 16) != 0)
        ++k;
    if (k == n) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // With 5 arrays, the wanted one at index 3 and a capacity of 10, the caller gets a count of 2.
    uint32_t left = n - k;
    *count = static_cast<uint16_t>(*count < left ? *count : left);
    *out = &show->showRecords[k];
    hold(session, show);
    return 0;
}

// Without the simulator the entries follow the snapshot's HBA list; with it, a driver command
// supplies both their number and their names.
int qvmp_getHbaList(qvmp_Session_t *session, uint64_t, void ***list, uint16_t *count, uint64_t, uint64_t,
                    qvmp_StatusMsg_t *status)
{
    QUERY_TRACE("get hba  list...\n");
    if (!begin_call(session, list && count, status))
        return -1;
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    auto *hbas = static_cast<MpapiListHolder *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_HBAS));
    if (!snapshot || !hbas)
        return -1;
    auto *show = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_HBA_LIST));
    uint32_t n = snapshot->hbaCount;
    if (!show) {
        uint8_t answer[292];
        memset(answer, 0, sizeof answer);
        if (simulator()) {
            MpapiLibraryState *state = MpapiState();
            uint32_t driverStatus = 0;
            int r = state->transport(&state->driver, MPAPI_MODULE_MPX, MPAPI_SIM_CMD_HBA_LIST, answer,
                                     sizeof answer, &driverStatus);
            if (r != 0) {
                MpapiLogMessage(MPAPI_MSG_IO);
                MpapiStatusSet(status, r, driverStatus);
                return -1;
            }
            // The cap matches the buffer: a 4-byte count and 8 records of 36 bytes fill its 292
            // bytes. The last name starts at 8 + 36 * 7 = 260 and ends at 292.
            n = at<uint32_t>(answer, 0);
            if (n > 8)
                n = 8;
        }
        show = MpapiListShowNew(session, &MpapiState()->configId, QVMP_OBJ_HBA_LIST, n, sizeof(MpapiHbaEntry),
                                status);
        if (!show)
            return -1;
        auto *entries = reinterpret_cast<MpapiHbaEntry *>(show->entries);
        OxavListNode *node = hbas->list ? hbas->list->first : nullptr;
        for (uint32_t k = 0; k < n; ++k) {
            MpapiHbaEntry &e = entries[k];
            e.list.entry = e.show.entry = &e;
            if (simulator()) {
                // count, then per HBA its number and a 32-character name
                e.list.busId = at<uint32_t>(answer, 4 + 36 * k);
                copy_text(e.list.portName, sizeof e.list.portName,
                          reinterpret_cast<const char *>(answer + 8 + 36 * k), 32);
            } else if (node) {
                e.hba = static_cast<MpapiSnapHba *>(node->item);
                copy_text(e.list.portName, sizeof e.list.portName, e.hba->portName, sizeof e.hba->portName);
                e.list.busId = e.hba->busId;
                node = node->next;
            }
            show->listRecords[k] = &e.list;
            show->showRecords[k] = &e.show;
        }
        show->listRecords[n] = show->showRecords[n] = nullptr;
    } else {
        // The count comes from the object itself, because a simulator's number of HBAs can differ
        // from the snapshot's.
        n = entry_count(show, sizeof(MpapiHbaEntry));
    }
    *list = show->listRecords;
    *count = static_cast<uint16_t>(n);
    hold(session, show);
    return 0;
}

// Supported only with the simulator. Each call asks the driver again for all HBAs in the list, not
// just the wanted one, and a failure on any of them fails the call.
int qvmp_getHbaShow(qvmp_Session_t *session, uint64_t, uint64_t, void *listRecord, void ***out,
                    uint16_t *count, uint64_t, uint64_t, qvmp_StatusMsg_t *status)
{
    QUERY_TRACE("get hba data...\n");
    if (!begin_call(session, listRecord && out && count, status))
        return -1;
    if (!simulator()) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_SUPPORTED);
        return -1;
    }
    MpapiListShow *show = show_object(session, QVMP_OBJ_HBA_LIST, status);
    if (!show)
        return -1;
    uint32_t n = entry_count(show, sizeof(MpapiHbaEntry));
    auto *entries = reinterpret_cast<MpapiHbaEntry *>(show->entries);
    MpapiLibraryState *state = MpapiState();
    for (uint32_t k = 0; k < n; ++k) {
        MpapiHbaEntry &e = entries[k];
        // Request and answer share this block: the bus id goes in at offset 0, a 52-byte name
        // comes back at offset 4 and a number at 56, which ends at byte 60.
        uint8_t block[60];
        memset(block, 0, sizeof block);
        memcpy(block, &e.list.busId, sizeof e.list.busId);
        uint32_t driverStatus = 0;
        int r = state->transport(&state->driver, MPAPI_MODULE_MPX, MPAPI_SIM_CMD_HBA_SHOW, block,
                                 sizeof block, &driverStatus);
        if (r != 0) {
            MpapiLogMessage(MPAPI_MSG_IO);
            MpapiStatusSet(status, r, driverStatus);
            return -1;
        }
        copy_text(e.show.name, sizeof e.show.name, reinterpret_cast<const char *>(block + 4), 52);
        e.show.value = at<uint32_t>(block, 56);
        char path[sizeof e.show.name + 8];
        // The device prefix adds 4 characters, and the strict comparison leaves room for the
        // terminator: a 10-character name needs 15 bytes of pool. An empty or too long name gives
        // the placeholder instead.
        if (e.show.name[0] && strlen(e.show.name) + 4 < sizeof e.pool)
            snprintf(path, sizeof path, "\\\\.\\%s", e.show.name);
        else
            snprintf(path, sizeof path, "???");
        // The pool is rewritten from its start on each call, so the device path from an earlier
        // call is overwritten in place.
        memset(e.pool, 0, sizeof e.pool);
        uint32_t used = 0;
        char *text = nullptr;
        MpapiStrPoolAdd(e.pool, &used, &text, path, sizeof e.pool);
        e.show.devicePath = text;
    }
    auto *wanted = static_cast<const MpapiHbaListRecord *>(listRecord);
    uint32_t k = 0;
    // Matches by address first, then by port name, so two HBAs with the same name resolve to the
    // first unless the original record is passed.
    while (k < n && &entries[k].list != wanted && strcmp(entries[k].list.portName, wanted->portName) != 0)
        ++k;
    if (k == n) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    uint32_t left = n - k;
    *count = static_cast<uint16_t>(*count < left ? *count : left);
    *out = &show->showRecords[k];
    hold(session, show);
    return 0;
}

// Creates the session's version object on first use. The caller receives a pointer into that
// object rather than a copy, which is why it is held.
int qvmp_getVersion(qvmp_Session_t *session, uint64_t, MpapiVersionProperties **properties, uint64_t,
                    uint64_t, qvmp_StatusMsg_t *status)
{
    QUERY_TRACE("get version data...\n");
    if (!begin_call(session, properties != nullptr, status))
        return -1;
    auto *data = static_cast<MpapiVersionData *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_VERSION));
    if (!data) {
        if (MpapiVersionDataInit(session, &MpapiState()->configId, status) != 0)
            return -1;
        data = static_cast<MpapiVersionData *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_VERSION));
    }
    *properties = data->properties;
    hold(session, data);
    return 0;
}

// Returns the setting in force before the call, 7 for verbose and 0 otherwise. The switches are
// shared by all sessions.
int qvmp_setVerbosity(uint64_t flags, uint64_t, uint64_t, uint64_t)
{
    QUERY_TRACE("set verbosity mode...\n");
    int result = g_verbosity ? 7 : 0;
    // Flag 0x100 only asks for the current setting. Otherwise all three switches are replaced
    // together: flags of 5 turn verbosity and debug output on and tracing off. Since the result
    // reflects bit 0 alone, a call with 6 makes the next one return 0 although both traces are on.
    if (!(flags & 0x100)) {
        g_verbosity = flags & 1;
        g_queryTrace = static_cast<int>(flags & 2);
        g_queryDbg = static_cast<int>(flags & 4);
    }
    return result;
}
