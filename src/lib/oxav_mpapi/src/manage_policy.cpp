// Volume policy and stream-I/O threshold: a volume's load-balancing policy
// and threshold through the volume-mode command, an array module's default
// policy through its extension-mode record, and public slot 20, which sets
// one volume's policy by its name and a policy bit.
#include "manage_common.h"

#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_query.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

using namespace mpapim;

// Indexed by the client's policy code, so the order is fixed: code 3 gives "rr" and code 8 gives
// "si". The two "unknown" entries at 9 and 10 keep "so" at 11 and "co" at 12. These names are what
// LamPolicyAllowed is asked about, and they appear in the refusal text.
const char *const MpapiPolicyCodeName[QVMP_POLICY_CODE_COUNT] = {
    "ad", "li", "lb", "rr", "re", "st", "nr", "bf", "si", "unknown", "unknown", "so", "co"};

namespace
{

// The values 11, 12 and 8 are positions in MpapiPolicyCodeName ("so", "co", "si") and must move
// with the table.
constexpr uint32_t kPolicySo = 11, kPolicyCo = 12, kPolicyStreamIo = 8, kFirstInvalidPolicy = 10;
constexpr size_t kModeBlock = MPAPI_SNAP_VOL_POLICY; // the mode block's start in volumeFields

// The offset counts bytes from volumeFields and is not checked here. The copy by memcpy lets a
// word be read from a byte field whatever its alignment.
uint32_t volume_word(const MpapiSnapVolume *volume, size_t offset)
{
    uint32_t word;
    memcpy(&word, volume->volumeFields + offset, sizeof word);
    return word;
}

// A code the driver can be given: the table's, but for its two "unknown"
// entries past 8. Checked before the code indexes the name table.
bool policy_code_valid(uint32_t code)
{
    return code < kFirstInvalidPolicy || code == kPolicySo || code == kPolicyCo;
}

// The policy the driver is sent for a client's code: "so" and "co" are the
// driver's adaptive policy.
uint32_t driver_policy(uint32_t code)
{
    // Code 12 goes out as 0 and code 3 as 3. Callers look up the name from the client's code
    // before this mapping, because "so", "co" and "ad" can no longer be told apart afterwards.
    return code == kPolicySo || code == kPolicyCo ? 0 : code;
}

// Command 5 with the volume's identity and mode block, one field changed;
// the session's record follows what the driver was given.
int send_vol_mode(MpapiSnapVolume *volume, size_t field, uint32_t value, qvmp_StatusMsg_t *status)
{
    // The change is made in a local copy, so a failed send leaves the session's record as it was.
    // The rest of the mode block is sent with the values the record holds.
    MpxVolMode block;
    memset(&block, 0, sizeof block);
    memcpy(&block.identity, &volume->volumeId, sizeof block.identity);
    memcpy(&block.mode, volume->volumeFields + kModeBlock, sizeof block.mode);
    memcpy(reinterpret_cast<uint8_t *>(&block.mode) + field, &value, sizeof value);
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_VOL_MODE, &block, sizeof block, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    // Without this write-back MpapiSetVolModePolicy would compare the next request with the old
    // policy, and could skip a change that is needed or send one that is not.
    memcpy(volume->volumeFields + kModeBlock + field, &value, sizeof value);
    return 0;
}

// A row text for the current named item, or -2 / 0x0EBAD01C when no row is
// left for it.
int row_refusal(const qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out, const char *text,
                qvmp_StatusMsg_t *status)
{
    // The row index is checked against the selection's row count before pStatus is touched. A null
    // selection is refused here too, which is why callers may pass one.
    if (!selection || !out || !out->pStatus || selection->row >= selection->rows) {
        MpapiStatusSet(status, -2, MPAPI_ERR_OUT_OF_RANGE);
        return -1;
    }
    qvmp_pvtErrMsg_t &row = out->pStatus[selection->row];
    snprintf(row.data, sizeof row.data, "%.120s", text);
    row.errStatus = -2;
    row.errNo = static_cast<int32_t>(MPAPI_ERR_INVALID_ARG);
    // The refusal lives in the row alone: the call itself succeeds, so that one volume's refusal
    // is not a failure of the whole request.
    return 0;
}

} // namespace

// The result is the extension index LamPolicyAllowed takes: 0 to 3 for an array class and 4 when
// neither the owner nor the record's class settles it. The comparison is bounded by the owner
// field's size, so a name filling the field needs no terminator.
int MpapiVolumeExtensionIndex(const MpapiSnapVolume *volume)
{
    for (int i = 0; i < 4; ++i)
        if (strncmp(volume->volumeId.owner, MpapiArrayClassName[i], sizeof volume->volumeId.owner) == 0)
            return i;
    // The multipath driver's own volume identities carry its name ("Mpx"):
    // the record's array class says then which extension holds the volume.
    if (strncmp(volume->volumeId.owner, MpapiArrayClassName[4], sizeof volume->volumeId.owner) == 0 &&
        volume->arrayClass < 4)
        return static_cast<int>(volume->arrayClass);
    return 4;
}

// Takes the driver's code, not the client's: "so" and "co" must have been mapped to 0 already.
// Whether the module allows the policy is for the caller to check first.
int MpapiSetVolModePolicy(MpapiSnapVolume *volume, uint32_t policy, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (!volume) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // A volume that already has the policy costs no driver command and counts as success.
    if (volume_word(volume, kModeBlock + offsetof(MpxVolModeBlock, policy)) == policy)
        return 0;
    return send_vol_mode(volume, offsetof(MpxVolModeBlock, policy), policy, status);
}

// The outcome for a policy the module does not allow depends on how the volumes were chosen: a
// refusal in the row when named by device, an error when by class, and silent success otherwise.
int MpapiSetPolicy(const qvmp_InBuf_t *in, MpapiSnapVolume *volume, qvmp_ManageSelection_t *selection,
                   qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    MANAGE_TRACE("Set policy...\n");
    if (!in || !volume) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (!policy_code_valid(in->setVal)) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "Received invalid policy.");
        return -1;
    }
    // The permission is asked for the client's own name. With setVal 12 the module must allow
    // "co", though the driver is then sent 0.
    const char *name = MpapiPolicyCodeName[in->setVal];
    if (LamPolicyAllowed(MpapiVolumeExtensionIndex(volume), name))
        return MpapiSetVolModePolicy(volume, driver_policy(in->setVal), status);
    if (in->optionMask & QVMP_OPT_BY_DEVICE) {
        char text[QVMP_NAME_BYTES + 64];
        snprintf(text, sizeof text, "'%s' is not a valid policy for %s.", name,
                 selection ? selection->currentName : "");
        return row_refusal(selection, out, text, status);
    }
    if (in->optionMask & QVMP_OPT_BY_CLASS) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "Internal error.");
        return -1;
    }
    // Over every volume, one that does not take the policy is passed by.
    return 0;
}

// Changes the default policy of one array module, or of all through the "all" key, by reading the
// module's record, changing two words and writing it back. Exactly one slot must be named.
int MpapiSetModulePolicy(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    MANAGE_TRACE("Set policyForLam...\n");
    // The slot and the code index tables: both are checked first.
    if (!in || in->numArrays != 1 || in->arrayIdxs[0] > MPAPI_LAM_SLOT_ALL) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (!policy_code_valid(in->setVal)) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "Received invalid policy.");
        return -1;
    }
    uint32_t slot = in->arrayIdxs[0];
    // MPAPI_LAM_SLOT_ALL is accepted by the check above but has no use as an index here, so it
    // gets its key directly.
    const char *key = slot == MPAPI_LAM_SLOT_ALL ? "all" : MpapiLamSlotKey[slot];
    if (!LamPolicyAllowed(LamNameToExtensionIndex(key), MpapiPolicyCodeName[in->setVal])) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    MpxExtModeInfo record;
    memset(&record, 0, sizeof record);
    snprintf(record.moduleName, sizeof record.moduleName, "%s", key);
    // The record is read first because the set command sends all of it: words not changed here
    // must go back with the driver's values.
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_GET_EXT_MODE, &record, sizeof record, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    // Selector 0: the set changes the default policy.
    uint32_t selector = 0;
    // Byte 68 is the same selector word that MpapiSetAutoRestore sets to 1 for its own change, so
    // it must be written on each set and not left as read.
    memcpy(reinterpret_cast<uint8_t *>(&record) + 68, &selector, sizeof selector);
    record.defaultPolicy = driver_policy(in->setVal);
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_EXT_MODE, &record, sizeof record, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    return 0;
}

// Unlike a policy change, this has no short cut for an equal value: the command is sent each time.
int MpapiSetStreamIoThreshold(const qvmp_InBuf_t *in, MpapiSnapVolume *volume,
                              qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    MANAGE_TRACE("Set StreamIOThreshold\n");
    if (!in || !volume) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The current policy comes from the session's record, which send_vol_mode keeps in step. Only
    // a volume named by device is refused for a policy other than 8; otherwise the threshold is
    // sent whatever the policy.
    uint32_t policy = volume_word(volume, kModeBlock + offsetof(MpxVolModeBlock, policy));
    if (policy != kPolicyStreamIo && (in->optionMask & QVMP_OPT_BY_DEVICE)) {
        MANAGE_TRACE("policy is not streamio curpol = %d\n", static_cast<int>(policy));
        MANAGE_TRACE("numdevs = %d\n", static_cast<int>(in->numDevs));
        return row_refusal(selection, out, "Policy must be set to StreamIO in order to set threshold.",
                           status);
    }
    MANAGE_TRACE("setting streamiothresh on vol = %d\n", static_cast<int>(volume->devNum));
    MANAGE_TRACE("setting streamiothresh val = %d\n", static_cast<int>(in->setVal));
    return send_vol_mode(volume, offsetof(MpxVolModeBlock, streamThreshold), in->setVal, status);
}

// ---- public slot 20 -------------------------------------------------------------------------------

namespace
{

// Ties a public policy bit to the name LamPolicyAllowed is asked about and to the code the driver
// is sent.
struct PolicyBit {
    uint32_t bit;
    const char *name;
    uint32_t code;
};

// The codes are already the driver's: "co" and "so" carry 0, so slot 20 does not call
// driver_policy.
const PolicyBit kPolicyBits[] = {
    {0x1, "rr", 3},     {0x2, "lb", 2},     {0x4, "li", 1},      {0x10000, "ad", 0},  {0x20000, "bf", 7},
    {0x40000, "co", 0}, {0x80000, "so", 0}, {0x100000, "nr", 6}, {0x200000, "re", 4}, {0x400000, "si", 8},
};

const PolicyBit *policy_of_bit(uint32_t bit)
{
    // The whole value must equal one entry, so 0 or a combination such as 0x3 finds nothing and is
    // refused by the caller.
    for (const PolicyBit &p : kPolicyBits)
        if (p.bit == bit)
            return &p;
    return nullptr;
}

// Uses its own status record, so that a release cannot overwrite the result the caller is about to
// return. A null object is passed over.
void release(qvmp_Session_t *session, const void *object)
{
    qvmp_StatusMsg_t scratch;
    if (object)
        qvmp_SessionObjRelease(session, object, &scratch);
}

} // namespace

// Builds the volume list and its details in the session, finds the volume by its exact pseudo
// device name, and hands over to MpapiSetVolModePolicy. The unnamed parameters are ignored.
int qvmp_SetVolPolicy(qvmp_Session_t *session, uint64_t, const char *volumeName, uint32_t policyBit, uint64_t,
                      uint64_t, qvmp_StatusMsg_t *status)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    const PolicyBit *policy = policy_of_bit(policyBit);
    if (MpapiState()->stateMarker != MPAPI_STATE_MARKER || qvmp_SessionValidate(session) != 0 || !policy ||
        !volumeName) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    qvmp_StatusMsg_t scratch;
    void **list = nullptr, **show = nullptr;
    uint16_t count = 0, shown = 1;
    if (qvmp_getVolList(session, 0, &list, &count, 0, 0, &scratch) != 0 || !list) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    uint32_t volumes = snapshot ? snapshot->volumeCount : 0;
    int result = -1;
    // An empty snapshot is handled before list[0] is read.
    if (volumes == 0) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    } else if (qvmp_getVolShow(session, 0, 0, list[0], &show, &shown, 0, nullptr, &scratch) != 0 || !show) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
    } else {
        MpapiSnapVolume *volume = nullptr;
        for (uint32_t v = 0; v < volumes && !volume; ++v) {
            // Each list item is a record whose entry holds both the public name and the pointer to
            // the session's volume, and that volume is the one to be changed.
            auto *entry = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(list[v])->entry);
            if (strcmp(entry->list.pseudoDevName, volumeName) == 0)
                volume = entry->volume;
        }
        if (!volume || !LamPolicyAllowed(MpapiVolumeExtensionIndex(volume), policy->name))
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        else
            result = MpapiSetVolModePolicy(volume, policy->code, status);
    }
    // Every branch above falls through to here, so both objects are released on success and
    // failure alike. This must come after the policy call, which still uses a volume reached
    // through the list.
    release(session, show);
    release(session, list);
    return result;
}
