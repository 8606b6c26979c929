// The snapshot loader: one walk over the multipath driver's volumes by
// instance with command 1 of "Mpx", one reused 94608-byte buffer, path
// records copied once into exactly sized arrays, the array-information block
// of the volumes whose class keeps one, and the arrays and HBA ports the
// paths go through.
#include "oxav_mpapi/mpapi_query.h"

#include "oxav_mpapi/oxav_util.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Fills three holders whose lists the caller has already made, all or nothing: on failure
// fail_lists replaces the lists and zeroes the counts. MpapiSnapshotLoad asks the driver for an
// instance, builds the volume in a spare block and hands that block to the volume list. It then
// runs the volume's path records through add_array_port and add_hba, which add an entry only when
// their list has no match. A block holds a list node and its item in one allocation, with
// node.item pointing at the item beside it.
struct VolumeBlock {
    OxavListNode node;
    MpapiSnapVolume volume;
};
struct ArrayBlock {
    OxavListNode node;
    MpapiSnapArray array;
};
struct HbaBlock {
    OxavListNode node;
    MpapiSnapHba hba;
};

// Copies the bytes out instead of casting the pointer, so an offset need not be aligned for T.
template <typename T> T word_at(const uint8_t *p, size_t offset)
{
    T v;
    memcpy(&v, p + offset, sizeof v);
    return v;
}

// Offsets in the command-1 answer.
constexpr size_t kInstance = 0, kClass = 16, kVolumeId = 24, kVolumeFields = 88, kArraySpecific = 148,
                 kVolumeDead = 152, kPathCount = 156, kDevNum = 168, kMoreFields = 172, kName1 = 240,
                 kName2 = 305, kLunUnbound = 372;
constexpr size_t kNiceNameBytes = 65;
// Offsets in a path record.
constexpr size_t kPathBus = 32, kPathDead = 432, kPathArraySerial = 776, kPathHbaPort = 960,
                 kPathArrayPort = 1216;

// The source field may fill all 65 bytes without a terminator, so the destination needs 66. The
// first name ends at 240 + 65 = 305, where the second begins.
void copy_name(char *to, const uint8_t *from)
{
    memcpy(to, from, kNiceNameBytes);
    to[kNiceNameBytes] = '\0';
}

// The array-information command of a volume's class, or 0 for none.
uint32_t array_info_command(const MpapiSnapVolume &v)
{
    if (strncmp(v.volumeId.owner, "Mpc", sizeof v.volumeId.owner) == 0)
        return MP_IOCMD_GET_VOL_ARRAY_INFO;
    // The command chosen here also decides the answer's use later: MpapiPathListShowInit takes
    // per-path items from an "Mpap" block only when arraySpecific is not 1.
    if (strncmp(v.volumeId.owner, "Mpap", sizeof v.volumeId.owner) == 0)
        return v.arraySpecific == 1 ? MP_IOCMD_GET_VOL_ARRAY_INFO : MP_IOCMD_GET_VOL_ARRAY_INFO_2;
    return 0;
}

// Arrays are matched by serial number alone, and the port is then added to the array's own table.
// A port already listed is ignored, and so is one that arrives when the table is full. Running out
// of memory for a new array loses only this entry, whereas the same failure in add_hba ends the
// load.
void add_array_port(MpapiListHolder *arrays, MpapiSnapshot *snapshot, const uint8_t *path)
{
    MpapiSnapArray key;
    memset(&key, 0, sizeof key);
    memcpy(key.key, path + kPathArraySerial, MPAPI_SNAP_ARRAY_KEY_BYTES);
    char port[MPAPI_SNAP_PORT_NAME_BYTES];
    memcpy(port, path + kPathArrayPort, sizeof port - 1);
    port[sizeof port - 1] = '\0';
    OxavListNode *found = OxavListFind(arrays->list, &key);
    if (!found) {
        auto *b = static_cast<ArrayBlock *>(calloc(1, sizeof(ArrayBlock)));
        if (!b)
            return; // the path is passed over
        memcpy(b->array.key, key.key, sizeof key.key);
        memcpy(b->array.portNames[0], port, sizeof port);
        b->array.portCount = 1;
        b->node.item = &b->array;
        OxavListPushBack(arrays->list, &b->node);
        arrays->count++;
        snapshot->arrayCount++;
        return;
    }
    auto *a = static_cast<MpapiSnapArray *>(found->item);
    for (uint32_t i = 0; i < a->portCount; ++i)
        if (strncmp(a->portNames[i], port, MPAPI_SNAP_PORT_NAME_BYTES) == 0)
            return;
    if (a->portCount < MPAPI_SNAP_ARRAY_PORTS)
        memcpy(a->portNames[a->portCount++], port, sizeof port);
}

// An HBA entry is identified by port name and bus id together, so the same port name on another
// bus makes a second entry. A match counts as success; false means only that memory ran out.
bool add_hba(MpapiListHolder *hbas, MpapiSnapshot *snapshot, const uint8_t *path)
{
    MpapiSnapHba key;
    // MpapiSnapHbaCompare looks at every byte of the record, so bytes that no field covers must be
    // zero for equal ports to match.
    memset(&key, 0, sizeof key);
    memcpy(key.portName, path + kPathHbaPort, sizeof key.portName);
    key.busId = word_at<uint32_t>(path, kPathBus);
    if (OxavListFind(hbas->list, &key))
        return true;
    auto *b = static_cast<HbaBlock *>(calloc(1, sizeof(HbaBlock)));
    if (!b)
        return false;
    b->hba = key;
    b->node.item = &b->hba;
    OxavListPushBack(hbas->list, &b->node);
    hbas->count++;
    snapshot->hbaCount++;
    return true;
}

// Drops what earlier instances had already put in the lists. The counts must return to zero with
// them, because the list show data is sized from the snapshot's counts.
void fail_lists(MpapiSnapshot *snapshot, MpapiListHolder *arrays, MpapiListHolder *hbas)
{
    // The holders end empty (with empty lists), so that queries find nothing.
    OxavListDestroy(&snapshot->volumes);
    OxavListDestroy(&arrays->list);
    OxavListDestroy(&hbas->list);
    snapshot->volumes = MpapiSnapVolumeListNew();
    arrays->list = MpapiSnapArrayListNew();
    hbas->list = MpapiSnapHbaListNew();
    snapshot->volumeCount = snapshot->pathCount = snapshot->hbaCount = snapshot->arrayCount = 0;
    arrays->count = hbas->count = 0;
}

} // namespace

int MpapiSnapshotLoad(qvmp_StatusMsg_t *status, MpapiSnapshot *snapshot, MpapiListHolder *arrays,
                      MpapiListHolder *hbas)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    if (!snapshot || !arrays || !hbas || !snapshot->volumes || !arrays->list || !hbas->list) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    auto *buffer = static_cast<uint8_t *>(malloc(MPAPI_VOL_BUFFER_BYTES));
    if (!buffer) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    MpapiLibraryState *state = MpapiState();
    VolumeBlock *spare = nullptr;
    int result = 0;
    // Instances are tried upward from 0 until the driver reports the end; that is the one exit
    // that leaves result at 0. An instance that is skipped leaves the spare block unused, so the
    // next round takes it over instead of allocating again.
    for (uint64_t instance = 0;; ++instance) {
        if (!spare && !(spare = static_cast<VolumeBlock *>(calloc(1, sizeof(VolumeBlock))))) {
            MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            result = -1;
            break;
        }
        // The buffer carries both request and answer, so the last answer is wiped before the
        // instance and class are written in.
        memset(buffer, 0, MPAPI_VOL_BUFFER_BYTES);
        memcpy(buffer, &instance, sizeof instance);
        uint32_t anyClass = MPX_EXT_CLASS_ANY;
        memcpy(buffer + kClass, &anyClass, sizeof anyClass);
        uint32_t driverStatus = 0;
        int r = state->transport ? state->transport(&state->driver, MPAPI_MODULE_MPX,
                                                    MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, buffer,
                                                    MPAPI_VOL_BUFFER_BYTES, &driverStatus)
                                 : -2;
        // Result -3 means the driver answered with a status of its own, which is how
        // MpapiSimulatorTransport reports it. The end and gap statuses are part of a normal walk
        // and must be tested before the general failure check. A missing transport gives -2 and so
        // fails the load.
        if (r == -3 && driverStatus == MPAPI_DRIVER_STATUS_END)
            break;
        if (r == -3 && driverStatus == MPAPI_DRIVER_STATUS_GAP)
            continue;
        if (r != 0) {
            MpapiLogMessage(MPAPI_MSG_IO);
            result = -1;
            break;
        }
        uint32_t nPaths = word_at<uint32_t>(buffer, kPathCount);
        // A volume of more paths than the answer can hold is passed over, so
        // that the volumes after it stay in the snapshot.
        if (nPaths == 0 || nPaths > MPX_INFO_MAX_PATHS)
            continue;
        MpapiSnapVolume &v = spare->volume;
        memset(&v, 0, sizeof v);
        v.instance = word_at<uint64_t>(buffer, kInstance);
        v.arrayClass = word_at<uint32_t>(buffer, kClass);
        memcpy(&v.volumeId, buffer + kVolumeId, sizeof v.volumeId);
        memcpy(v.volumeFields, buffer + kVolumeFields, sizeof v.volumeFields);
        v.arraySpecific = word_at<uint32_t>(buffer, kArraySpecific);
        v.volumeDead = word_at<uint32_t>(buffer, kVolumeDead);
        v.nPaths = nPaths;
        v.devNum = word_at<int32_t>(buffer, kDevNum);
        memcpy(v.moreFields, buffer + kMoreFields, sizeof v.moreFields);
        copy_name(v.names[0], buffer + kName1);
        copy_name(v.names[1], buffer + kName2);
        v.lunUnbound = word_at<uint32_t>(buffer, kLunUnbound);
        // The records need a copy of their own because the next round overwrites the buffer. The
        // bound on nPaths checked above also limits this size and the read from the buffer.
        v.pathRecords = static_cast<uint8_t *>(malloc(static_cast<size_t>(nPaths) * MPAPI_PATH_RECORD_BYTES));
        if (!v.pathRecords) {
            MpapiLogMessage(MPAPI_MSG_IO);
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            result = -1;
            break;
        }
        memcpy(v.pathRecords, buffer + MPAPI_VOL_PATHS_OFFSET,
               static_cast<size_t>(nPaths) * MPAPI_PATH_RECORD_BYTES);
        // The scan stops at the first live path. If every path is dead the volume is marked dead
        // whatever the driver said; otherwise the driver's own value stays.
        bool allDead = true;
        for (uint32_t p = 0; p < nPaths && allDead; ++p)
            allDead = word_at<uint32_t>(v.pathRecords + p * MPAPI_PATH_RECORD_BYTES, kPathDead) != 0;
        if (allDead)
            v.volumeDead = 1;
        if (uint32_t command = array_info_command(v)) {
            uint8_t info[MPAPI_ARRAY_INFO_CMD_BYTES];
            memset(info, 0, sizeof info);
            memcpy(info, &v.volumeId, sizeof v.volumeId);
            // The transport cannot be null here, since the volume query above would have failed
            // first. The volume id at the front of the block is the request, and the answer is
            // read from a later offset of the same block.
            if (state->transport(&state->driver, MPAPI_MODULE_MPX, command, info, sizeof info,
                                 &driverStatus) != 0) {
                MpapiLogMessage(MPAPI_MSG_IO);
                // Releases only the buffers inside the volume; the block around it is still the
                // spare and is freed after the loop.
                MpapiSnapVolumeFree(&v);
                result = -1;
                break;
            }
            v.arrayInfo = static_cast<uint8_t *>(malloc(MPAPI_ARRAY_INFO_BYTES));
            if (!v.arrayInfo) {
                MpapiLogMessage(MPAPI_MSG_NO_MEMORY);
                MpapiSnapVolumeFree(&v);
                MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
                result = -1;
                break;
            }
            memcpy(v.arrayInfo, info + MPAPI_ARRAY_INFO_ANSWER_OFFSET, MPAPI_ARRAY_INFO_BYTES);
        }
        spare->node.item = &spare->volume;
        if (OxavListPushBack(snapshot->volumes, &spare->node) != OXAV_LIST_OK) {
            MpapiSnapVolumeFree(&v);
            MpapiLogMessage(MPAPI_MSG_INTERNAL);
            MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
            result = -1;
            break;
        }
        // The list holds the block now, so the free after the loop must not reach it. The
        // reference v still names the volume inside it and stays usable below.
        spare = nullptr;
        bool hbasOk = true;
        for (uint32_t p = 0; p < nPaths; ++p)
            add_array_port(arrays, snapshot, v.pathRecords + p * MPAPI_PATH_RECORD_BYTES);
        for (uint32_t p = 0; p < nPaths && hbasOk; ++p)
            hbasOk = add_hba(hbas, snapshot, v.pathRecords + p * MPAPI_PATH_RECORD_BYTES);
        if (!hbasOk) {
            MpapiLogMessage(MPAPI_MSG_INTERNAL);
            MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
            result = -1;
            break;
        }
        // Counted only once the volume's ports are recorded. Volumes of 2 and 4 paths give a
        // pathCount of 6, the number of entries MpapiPathListShowInit asks for.
        snapshot->volumeCount++;
        snapshot->pathCount += nPaths;
    }
    free(buffer);
    free(spare);
    if (result != 0) {
        // Driver failures are logged without an error number, so they get the internal one here; a
        // more exact number set earlier is kept.
        if (status->errNo == 0)
            MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        fail_lists(snapshot, arrays, hbas);
    }
    return result;
}
