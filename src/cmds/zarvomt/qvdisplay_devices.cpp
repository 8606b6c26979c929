// The device and path table: each multipath device with its identity,
// state, policy and a row per path (list modes 1, 2, 6, 8 and 14).
#include "qvdisplay.h"

#include "mpapi_client.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// A volume and the status the library gave it: they travel together
// through the sort, so that an error lands on its own device.
struct VolumeItem {
    // The struct copy is shallow: the path pointers still belong to the caller's volume array, so
    // a list holding these items must not free them.
    qvmp_pvtVolInfo_t volume;
    // Stays zeroed when the caller passes no statuses, which status_failed() reads as no failure.
    qvmp_pvtErrMsg_t status;
};

// The list hands over its node data, which is a VolumeItem; only the volume inside takes part in
// the order, never the status.
int compare_items(const void *a, const void *b)
{
    return DisplayCompareVolume(&static_cast<const VolumeItem *>(a)->volume,
                                &static_cast<const VolumeItem *>(b)->volume);
}

// Bounded copy of a fixed-width field into a terminated text.
void field(char *out, size_t outSize, const char *in, size_t inSize)
{
    // The input may fill its whole width without a terminator, so the scan stops at inSize.
    // outSize must be at least 1, since outSize - 1 is computed on an unsigned type; longer text
    // is cut to leave room for the terminator.
    size_t n = strnlen(in, inSize);
    if (n >= outSize)
        n = outSize - 1;
    memcpy(out, in, n);
    out[n] = '\0';
}

const char *mode_text(const qvmp_pvtPathShowData_t &p)
{
    // The reason code counts only for a standby path. An active path is "active" whatever code it
    // carries, and a standby path with a code other than 1 or 2 is plain "standby".
    if (!p.bStandby)
        return "active";
    return p.pathModeReasonCode == 1 ? "asb:prox" : p.pathModeReasonCode == 2 ? "asb:iopf" : "standby";
}

const char *alua_text(uint32_t state)
{
    // The values are sparse: 4 to 13 and anything above 15 end at "unknown".
    switch (state) {
    case 0:
        return "Active/optimized";
    case 1:
        return "Active/non-optimized";
    case 2:
        return "Standby";
    case 3:
        return "Unavailable";
    case 14:
        return "Offline";
    case 15:
        return "Transitioning";
    default:
        return "unknown";
    }
}

const char *owner_text(int32_t arrayType, int32_t owner)
{
    // Array type 1 names its owners with the "SP" prefix, other types with the bare letter. An
    // owner other than 0 or 1 is "Unknown" in both.
    if (arrayType == 1)
        return owner == 0 ? "SP A" : owner == 1 ? "SP B" : "Unknown";
    return owner == 0 ? "A" : owner == 1 ? "B" : "Unknown";
}

// Drops an "Unknown" half of "x, y".
void drop_unknown(char *text)
{
    // The 9 skipped characters are "Unknown, " itself. Source and target overlap, hence memmove,
    // and the + 1 carries the terminator along. Returning here leaves a single "Unknown" when both
    // halves are unknown.
    if (char *at = strstr(text, "Unknown, ")) {
        memmove(text, at + 9, strlen(at + 9) + 1);
        return;
    }
    if (char *at = strstr(text, ", Unknown"))
        *at = '\0';
}

// The array identifier of a volume and, for the Kalderion family, its device
// numbers: both arrays' when its paths reach two.
void identifier_texts(const qvmp_pvtVolInfo_t &v, char *ids, size_t idsSize, char *numbers,
                      size_t numbersSize)
{
    // Both texts start empty and that state is meaningful: empty ids after the loop means one
    // array, and empty numbers tells print_volume() to fall back to the volume's own device
    // number. The volume must have a first path.
    ids[0] = numbers[0] = '\0';
    const qvmp_pvtPathShowData_t &p0 = v.pvtPathInfo[0]->pvtPathData;
    char first[QVMP_FRAME_ID_BYTES + 1], other[QVMP_FRAME_ID_BYTES + 1];
    field(first, sizeof first, p0.frameId, sizeof p0.frameId);
    // Each path is compared with path 0, and the loop stops at the first one on another array, so
    // at most two identifiers are shown even if the paths reach more.
    for (int32_t i = 1; i < v.nPaths; ++i) {
        const qvmp_pvtPathShowData_t &pi = v.pvtPathInfo[i]->pvtPathData;
        if (strncmp(pi.frameId, p0.frameId, QVMP_FRAME_ID_BYTES) == 0)
            continue;
        field(other, sizeof other, pi.frameId, sizeof pi.frameId);
        // The greater identifier comes first, and the device numbers below follow the same choice
        // so that each stays in its array's position. With path 0 on "000111" and another path on
        // "000222" the text is "000222, 000111" and the numbers are that other path's, then path
        // 0's.
        const bool firstGreater = strcmp(first, other) > 0;
        snprintf(ids, idsSize, "%s, %s", firstGreater ? first : other, firstGreater ? other : first);
        if (v.pvtVolData.arrayType == 0 &&
            strncmp(pi.logicDeviceNum, p0.logicDeviceNum, QVMP_LOGIC_DEVICE_NUM_BYTES) != 0) {
            char n0[QVMP_LOGIC_DEVICE_NUM_BYTES + 1], ni[QVMP_LOGIC_DEVICE_NUM_BYTES + 1];
            field(n0, sizeof n0, p0.logicDeviceNum, sizeof p0.logicDeviceNum);
            field(ni, sizeof ni, pi.logicDeviceNum, sizeof pi.logicDeviceNum);
            snprintf(numbers, numbersSize, "%s, %s", firstGreater ? n0 : ni, firstGreater ? ni : n0);
        }
        break;
    }
    drop_unknown(ids);
    // Reached with empty ids when every path shares the first one's array; the identifier is then
    // shown as it is, even if it reads "Unknown".
    if (!ids[0])
        snprintf(ids, idsSize, "%s", first);
}

bool status_failed(const qvmp_pvtErrMsg_t &s)
{
    return s.errStatus != 0 || s.errNo != 0;
}

// Prints one device block: the identity lines, the state line, the owner lines of some array
// types, then the headers and a row per path. Every path pointer from 0 to nPaths - 1 must be set;
// DisplayDeviceVolumes() has already skipped volumes without a first path.
void print_volume(const ZarvomtDisplayReq *request, DisplayContext *context, const qvmp_pvtVolInfo_t &v)
{
    const qvmp_pvtVolShowData_t &d = v.pvtVolData;
    const qvmp_pvtPathShowData_t &p0 = v.pvtPathInfo[0]->pvtPathData;
    const uint32_t mode = request->listMode;
    char text[QVMP_NICE_NAME_BYTES + 1];
    // A device without a pseudo name gets no line for it and its block starts at the array
    // identifier.
    if (v.pseudoDevName[0]) {
        field(text, sizeof text, v.pseudoDevName, sizeof v.pseudoDevName);
        ZarvomtPrint("Pseudo name=%s\n", text);
    }
    char ids[2 * QVMP_FRAME_ID_BYTES + 8], numbers[2 * QVMP_LOGIC_DEVICE_NUM_BYTES + 8];
    identifier_texts(v, ids, sizeof ids, numbers, sizeof numbers);
    char lam[QVMP_LAM_NAME_BYTES + 1];
    field(lam, sizeof lam, p0.printableLamName, sizeof p0.printableLamName);
    ZarvomtPrint("%s ID=%s", lam, ids);
    field(text, sizeof text, d.vortagenArrayNiceName, sizeof d.vortagenArrayNiceName);
    // For array type 1 the display setting alone decides, so an empty name prints as " []"; the
    // other types show the brackets only when there is a name. The device's own name further down
    // follows the same rule.
    if ((d.arrayType == 1 && zarvomtDisplay.showVortLunNames) || (d.arrayType != 1 && text[0]))
        ZarvomtPrint(" [%s]", text);
    if (d.arrayType == 0) {
        // Empty unless identifier_texts() found two arrays with differing device numbers; one
        // array, or the same number on both, shows the volume's single number.
        if (!numbers[0])
            field(numbers, sizeof numbers, d.logicDeviceNum, sizeof d.logicDeviceNum);
        if (numbers[0])
            ZarvomtPrint("\nLogical device ID=%s", numbers);
        field(text, sizeof text, d.logicDeviceId, sizeof d.logicDeviceId);
        if (text[0])
            ZarvomtPrint("\nDevice WWN=%s", text);
        else
            ZarvomtPrint("\nDevice WWN=N/A");
    } else {
        field(text, sizeof text, d.logicDeviceId, sizeof d.logicDeviceId);
        ZarvomtPrint("\nLogical device ID=%s", text);
    }
    field(text, sizeof text, d.vortagenLunNiceName, sizeof d.vortagenLunNiceName);
    if ((d.arrayType == 1 && zarvomtDisplay.showVortLunNames) || (d.arrayType != 1 && text[0]))
        ZarvomtPrint(" [%s]", text);
    if (mode == 14 && (p0.lamType == 2 || p0.lamType == 8) && d.wyrlInfo.bNotReady) {
        const qvmp_WyrlInfo_t &wy = d.wyrlInfo;
        field(text, sizeof text, wy.nonvirtualFrameId, sizeof wy.nonvirtualFrameId);
        if (text[0])
            ZarvomtPrint("\nNonVirtual Kalderion ID=%s", text);
        field(text, sizeof text, wy.nonvirtualDevId, sizeof wy.nonvirtualDevId);
        ZarvomtPrint("\nNonVirtual device ID=%s", text);
        field(text, sizeof text, wy.nonvirtualDevName, sizeof wy.nonvirtualDevName);
        ZarvomtPrint(wy.bNonvirtualPseudo ? "\nNonVirtual pseudo name=%s" : "\nNonVirtual device name=%s",
                     text);
    }
    // The field holds hexadecimal text and is printed in decimal, so "001F" appears as 31. The
    // test for empty text keeps a missing number from being printed as 0.
    field(text, sizeof text, reinterpret_cast<const char *>(d.cALUN), sizeof d.cALUN);
    if (zarvomtDisplay.showVortAluNumber && d.arrayType == 1 && text[0])
        ZarvomtPrint("\nArray Logical Unit Number=%li", strtol(text, nullptr, 16));
    ZarvomtPrint("\n");
    // Carries its own leading blank and closing semicolon, so that when it is empty the state line
    // still reads "policy=...; queued-IOs=...".
    char streamio[48] = "";
    if (d.policy == 8)
        snprintf(streamio, sizeof streamio, " streamio_threshold=%u;", d.volStreamIoThreshold);
    ZarvomtPrint("state=%s; policy=%s;%s queued-IOs=%d", d.bDead ? "dead" : "alive",
                 DisplayPolicyName(d.policy, d.arrayType), streamio, static_cast<int>(d.numQios));
    // Appended before the line break, so in this mode the throttle state shares the line with the
    // state and policy.
    if (mode == 6)
        ZarvomtPrint("; write_throttle=%s", (d.arrayType == 2 || d.arrayType == 3) ? "n/a"
                                            : d.bThrottleWrites                    ? "on"
                                                                                   : "off");
    ZarvomtPrint("\n");
    if (d.arrayType == 1 && zarvomtDisplay.showVortOwningSp) {
        ZarvomtPrint("Owner: default=%s, current=%s", owner_text(1, d.defaultOwner),
                     owner_text(1, d.currentOwner));
        if (zarvomtDisplay.showAluaFailoverMode)
            ZarvomtPrint("\tArray failover mode: %d", d.vortagenVolArrayFailoverMode);
        // Ends the owner line whether or not the failover mode was appended to it.
        ZarvomtPrint("\n");
    } else if (d.arrayType == 3 && p0.lamType != 2 && p0.lamType != 8) {
        field(text, sizeof text, d.mpapArrayLine, sizeof d.mpapArrayLine);
        ZarvomtPrint("%s", text);
        ZarvomtPrint("Default owner=%s    Current owner=%s\n", owner_text(3, d.defaultOwner),
                     owner_text(3, d.currentOwner));
    }
    // Runs for each volume because the width depends on the class of its first path. The order
    // matters: DisplayHeaders() builds the row format from this width, and the rows below print
    // through that format.
    DisplayPickWidth(request, context, p0.lamType == ZARVOMT_CLASS_GENERIC);
    DisplayHeaders(context);
    for (int32_t i = 0; i < v.nPaths; ++i) {
        const qvmp_pvtPathInfo_t &path = *v.pvtPathInfo[i];
        const qvmp_pvtPathShowData_t &p = path.pvtPathData;
        char hw[QVMP_HW_PATH_BYTES + 1], native[QVMP_DEV_NAME_BYTES + 1],
            port[QVMP_STORAGE_INTERFACE_BYTES + 1];
        field(hw, sizeof hw, p.hwPath, sizeof p.hwPath);
        field(native, sizeof native, path.nativeDevName, sizeof path.nativeDevName);
        field(port, sizeof port, p.storageInterface, sizeof p.storageInterface);
        // A placeholder keeps the column filled, so the cells after it stay under their headers.
        const char *interf = port[0] ? port : "N/A";
        const char *state = p.bDead ? "dead" : "alive";
        // The format is not a literal, so nothing checks these arguments against it at build time.
        // Their number, order and types must match the row format DisplayHeaders() builds for the
        // context's list mode, which must therefore equal the request's. A change to a table's
        // columns has to be made in both places.
        switch (mode) {
        case 2:
            ZarvomtPrint(context->rowFormat, p.busId, hw, native, interf, mode_text(p), state,
                         p.currentLatency, p.maxLatency);
            break;
        case 6: {
            // Two letters in one cell: a or s for active or standby, then v or d for alive or
            // dead. A dead standby path gives "s,d".
            char status[4] = {p.bStandby ? 's' : 'a', ',', p.bDead ? 'd' : 'v', '\0'};
            ZarvomtPrint(context->rowFormat, p.busId, hw, native, interf, p.wtQueue, status, p.numQios,
                         p.numErrors);
            break;
        }
        case 8:
            // This table has no hardware path and no queued I/O cell; the ALUA state stands before
            // the mode instead.
            ZarvomtPrint(context->rowFormat, p.busId, native, interf, alua_text(p.aluaState), mode_text(p),
                         state, p.numErrors);
            break;
        // Serves the remaining modes of this table, 1 and 14.
        default:
            ZarvomtPrint(context->rowFormat, p.busId, hw, native, interf, mode_text(p), state, p.numQios,
                         p.numErrors);
            break;
        }
    }
    ZarvomtPrint("\n");
}

} // namespace

const char *DisplayPolicyName(int32_t policy, int32_t arrayType)
{
    // Indexed by policy + 1, so policy 1 is "LeastIos" and policy 8 is "StreamIo". Policy 0 is
    // settled by the array type before the table is used, so the index never falls on the first
    // two entries.
    static const char *const kNames[] = {"unknown",       "ADaptive", "LeastIos", "LeastBlocks",
                                         "RoundRobin",    "REquest",  "STicky",   "NoRedirect",
                                         "BasicFailover", "StreamIo", "ArrayOpt"};
    if (policy == 0)
        return arrayType == 1 ? "VORTOpt" : arrayType == 0 ? "KaldOpt" : "ADaptive";
    // The table ends at 9; the policies that can be set beyond it have no
    // name of their own here.
    if (policy >= 1 && policy <= 9)
        return kNames[policy + 1];
    return "unknown";
}

int DisplayCompareVolume(const void *a, const void *b)
{
    auto *x = static_cast<const qvmp_pvtVolInfo_t *>(a);
    auto *y = static_cast<const qvmp_pvtVolInfo_t *>(b);
    // The first run of digits is compared as a number, so a name ending in 9 sorts before the same
    // name ending in 10, which plain text order would reverse. The search needs terminated names.
    const char *dx = strpbrk(x->pseudoDevName, "0123456789");
    const char *dy = strpbrk(y->pseudoDevName, "0123456789");
    if (dx && dy) {
        unsigned long long nx = strtoull(dx, nullptr, 10), ny = strtoull(dy, nullptr, 10);
        if (nx != ny)
            return nx < ny ? -1 : 1;
    }
    // Decides when the numbers are equal or a name has no digits. An empty name sorts before any
    // other.
    int byName = strncmp(x->pseudoDevName, y->pseudoDevName, QVMP_DEV_NAME_BYTES);
    if (byName != 0)
        return byName;
    // Separates volumes with the same pseudo name, notably those that have none.
    return strncmp(x->pvtVolData.logicDeviceId, y->pvtVolData.logicDeviceId, QVMP_LOGIC_DEVICE_ID_BYTES);
}

// Sorts by filling one ordered list per class with copies and reading the lists back in class
// order. The caller's arrays are written only after every copy is in its list, so a failure leaves
// them in their original order.
int SortVolumesByClass(uint32_t count, qvmp_pvtVolInfo_t *volumes, qvmp_pvtErrMsg_t *statuses)
{
    if (!volumes && count) {
        fputs("ERROR: Internal error.\n\n", stderr);
        return -2;
    }
    // Starts as null pointers so that the cleanup at the end can tell which lists exist when
    // creating one of them fails.
    DisplayList *lists[ZARVOMT_CLASS_COUNT] = {};
    int result = 0;
    // No destroy callback: an item lies in the same block as its node, and the paths it points to
    // are still the caller's.
    for (DisplayList *&list : lists)
        if (ListCreate(&list, compare_items, nullptr) != DLIST_OK) {
            fputs("ERROR: volume list create error.\n\n", stderr);
            result = -2;
            break;
        }
    for (uint32_t i = 0; result == 0 && i < count; ++i) {
        const qvmp_pvtVolInfo_t &v = volumes[i];
        // A volume without a first path goes into class 0 so that it keeps a place in the array.
        // The type is signed, so the check below also catches a negative class before it is used
        // as an index.
        int32_t cls = v.nPaths > 0 && v.pvtPathInfo[0] ? v.pvtPathInfo[0]->pvtPathData.lamType : 0;
        if (cls < 0 || cls >= ZARVOMT_CLASS_COUNT) {
            fputs("ERROR: Internal error.\n\n", stderr);
            result = -2;
            break;
        }
        DisplayListNode *node = nullptr;
        if (ListNodeAlloc(&node, sizeof(VolumeItem)) != DLIST_OK) {
            fputs("ERROR: Failed to create a new volume node.\n\n", stderr);
            result = -2;
            break;
        }
        auto *item = static_cast<VolumeItem *>(node->data);
        item->volume = v;
        if (statuses)
            item->status = statuses[i];
        if (ListInsertSorted(lists[cls], node) != DLIST_OK) {
            // The list has not taken the node, so it is released here; one call is enough because
            // node and data share a block. The loop then ends on its result test.
            free(node);
            fputs("ERROR: Failed to add a new volume node.\n\n", stderr);
            result = -2;
        }
    }
    if (result == 0) {
        // Runs on across the lists rather than restarting for each. Volumes of classes 1, 0, 1
        // come back with the class 0 volume in slot 0 and the other two in slots 1 and 2.
        uint32_t at = 0;
        for (DisplayList *list : lists)
            for (DisplayListNode *n = list->head; n; n = n->next, ++at) {
                auto *item = static_cast<VolumeItem *>(n->data);
                volumes[at] = item->volume;
                if (statuses)
                    statuses[at] = item->status;
            }
    }
    for (DisplayList *&list : lists)
        if (list)
            ListDestroy(&list);
    return result;
}

int DisplayDeviceVolumes(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                         uint32_t count, qvmp_pvtVolInfo_t *volumes, qvmp_pvtErrMsg_t *statuses)
{
    const uint32_t mode = request->listMode;
    int result = 0;
    uint32_t aluaShown = 0;
    char message[QVMP_DEV_NAME_BYTES + 64];
    for (uint32_t i = 0; i < count; ++i) {
        const qvmp_pvtVolInfo_t &v = volumes[i];
        // A failed status counts only when devices were named. The loop goes on to the next
        // device, so the others are still printed although the result stays 8.
        if (request->numDevs && statuses && status_failed(statuses[i])) {
            char data[sizeof statuses[i].data + 1];
            field(data, sizeof data, statuses[i].data, sizeof statuses[i].data);
            snprintf(message, sizeof message, "\nERROR: %s", data);
            ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, message, "qvdisplay", __LINE__);
            result = 8;
            continue;
        }
        // A device without paths has nothing of its own to show.
        if (v.nPaths <= 0 || !v.pvtPathInfo[0])
            continue;
        if (mode == 8) {
            // Mode 8 shows only volumes whose array mode is 3. Other volumes are passed over
            // silently, except when exactly one device was named, where the user is told why
            // nothing appears.
            if (v.pvtVolData.volArrayMode != 3) {
                if (request->numDevs == 1) {
                    ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, "\nERROR: Not an ALUA device.",
                                    "qvdisplay", __LINE__);
                    return 8;
                }
                continue;
            }
            ++aluaShown;
        }
        print_volume(request, context, v);
    }
    // Counted separately from the result, because volumes that were passed over leave the result
    // at 0 even when nothing was printed.
    if (mode == 8 && aluaShown == 0) {
        ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, "\nERROR: ALUA device(s) not found.", "qvdisplay",
                        __LINE__);
        return 8;
    }
    return result;
}

int DisplayDevices(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error, char **xmlSlot)
{
    return DisplayDevicesFrom(request, context, error, xmlSlot, MpapiGetPvtVolInfo);
}

// Builds the query from the request, runs it, pairs statuses with volumes, then sorts and prints.
// Each return after the query releases the volumes, the reply's lists and the device identifiers.
int DisplayDevicesFrom(ZarvomtDisplayReq *request, DisplayContext *context, OxavLibError_t *error,
                       char **xmlSlot, DisplayVolumeQuery query)
{
    qvmp_InBuf_t in;
    memset(&in, 0, sizeof in);
    in.cmd = 31;
    // Each selection sets its mask bit together with its count and data. The names are not copied:
    // the query reads the request's own array, which must stay in place until it returns.
    if (request->numDevs) {
        in.optionMask |= 0x4;
        in.numDevs = request->numDevs;
        in.devNames = request->devNames;
    }
    if (request->numArrays) {
        in.optionMask |= 0x2;
        in.numArrays = request->numArrays;
        // The size is that of the query's array, so the request's array must be at least as large.
        memcpy(in.arrayIdxs, request->arrayIdxs, sizeof in.arrayIdxs);
    }
    if (request->listMode == 14)
        in.optionMask |= 0x1000;
    if (request->listMode == 1 && request->verbose)
        in.optionMask |= 0x10000;
    qvmp_OutBuf_t out;
    memset(&out, 0, sizeof out);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    // Defined starting values matter because the failure branch hands both to the release call
    // even if the query never filled them.
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    int r = query(&in, &count, &volumes, &out, &status);
    if (r != 0) {
        // A message from the library turns the result into 7; without one the reply's own status
        // is returned. The same code goes into the error record.
        int code = status.data[0] ? 7 : status.errStatus;
        ZarvomtSetError(error, code, status.errNo, status.data, "qvdisplay", __LINE__);
        MpapiFreeVolInfo(count, volumes);
        qvmp_OutBufFreeLists(&out);
        free(in.devIds);
        return code;
    }
    if (count == 0) {
        char message[QVMP_DEV_NAME_BYTES + 80];
        char name[QVMP_DEV_NAME_BYTES + 1];
        // The text names the class or the device only when exactly one was asked for. The range
        // check comes before the keyword lookup because the class index comes from the request.
        if (request->numArrays == 1 && request->arrayIdxs[0] < ZARVOMT_CLASS_COUNT) {
            snprintf(message, sizeof message, "%s device(s) not found.",
                     ZarvomtClassKeyword[request->arrayIdxs[0]]);
        } else if (request->numDevs == 1) {
            field(name, sizeof name, request->devNames[0], sizeof request->devNames[0]);
            snprintf(message, sizeof message, "ERROR: Bad dev value %s, or not under Quorvanel control.",
                     name);
        } else {
            snprintf(message, sizeof message, "%s", "Device(s) not found.");
        }
        ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, message, "qvdisplay", __LINE__);
        MpapiFreeVolInfo(count, volumes);
        qvmp_OutBufFreeLists(&out);
        free(in.devIds);
        return 8;
    }
    // -1 means the request does not know the system type yet; it is taken from the reply, and a
    // value already set is kept.
    if (request->osType == -1)
        request->osType = ZarvomtOsType(status.operatingSystem);
    // Each named device's status goes with its volume; the library gives
    // one row per name, in the order of the volumes.
    qvmp_pvtErrMsg_t *statuses = nullptr;
    if (request->numDevs) {
        // Zeroed, so a volume for which the reply has no status row counts as not failed. Without
        // named devices the pointer stays null and the sort and the printing go without statuses.
        statuses = static_cast<qvmp_pvtErrMsg_t *>(calloc(count, sizeof *statuses));
        if (!statuses) {
            ZarvomtFailWith(error, -2, MPAPI_ERR_NO_MEMORY, "ERROR: Insufficient memory.\n\n", "qvdisplay",
                            __LINE__);
            MpapiFreeVolInfo(count, volumes);
            qvmp_OutBufFreeLists(&out);
            free(in.devIds);
            return 2;
        }
        // Copied because the sort reorders this array along with the volumes; the rows in the
        // reply itself keep their order.
        for (uint32_t i = 0; i < count && i < out.numStatus && out.pStatus; ++i)
            statuses[i] = out.pStatus[i];
    }
    int result = SortVolumesByClass(count, volumes, statuses);
    if (result == 0)
        result = DisplayDeviceVolumes(request, context, error, count, volumes, statuses);
    // Also runs after a result of 8, when some devices may have been shown, but not after an
    // internal error. An XML slot that is already filled is left alone.
    if (result == 0 || result == 8) {
        if (request->xml && xmlSlot && !*xmlSlot)
            MpapiEchoVolInfo(&in, &out, &status, volumes, count);
    }
    free(statuses);
    MpapiFreeVolInfo(count, volumes);
    qvmp_OutBufFreeLists(&out);
    free(in.devIds); // attached by a request's writer
    return result;
}
