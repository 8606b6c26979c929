// The volume and path records of the private volume information in XML:
// volume show data with its non-virtual device block, path show data, path
// and volume information, and the reader of a whole method-2 document.
//
// Counts in a document come from the peer: a volume's path list holds at
// most 64 records, and the volumes a document's count names must be present
// before the list for them is allocated.
#include "oxav_mpapi/qvmp_volinfo.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/mpapi_tables.h"

#include "xml_record_items.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// A text leaf from a fixed field that need not be terminated when full.
int text_leaf(MpapiXmlWriter *w, const char *name, const char *field, size_t size,
              const char *displayName = nullptr, const char *displayValue = nullptr)
{
    // Sized for the widest field written through here: a field above QVMP_UID_BYTES would need a
    // larger buffer, as size is not checked.
    char text[QVMP_UID_BYTES + 1];
    size_t n = strnlen(field, size);
    memcpy(text, field, n);
    text[n] = '\0';
    // Begin leaves the element open and the matching end closes it, so the helper yields one
    // complete leaf. Like the other leaf helpers it returns nonzero on success, which lets the
    // record writers chain them with &&.
    return QvXmlBeginText(w, name, text, size, QVXML_TYPE_TEXT, displayName, displayValue) &&
           QvXmlEndElement(w, name);
}

int int_leaf(MpapiXmlWriter *w, const char *name, int32_t value, const char *displayName = nullptr,
             const char *displayValue = nullptr)
{
    return QvXmlBeginInt32(w, name, value, displayName, displayValue) && QvXmlEndElement(w, name);
}

int uint_leaf(MpapiXmlWriter *w, const char *name, uint32_t value, int type,
              const char *displayName = nullptr, const char *displayValue = nullptr)
{
    return QvXmlBeginUint32(w, name, value, type, displayName, displayValue) && QvXmlEndElement(w, name);
}

// The value is passed on as it is, not reduced to 0 or 1.
int bool_leaf(MpapiXmlWriter *w, const char *name, uint32_t value, const char *displayName = nullptr,
              const char *displayValue = nullptr)
{
    return uint_leaf(w, name, value, QVXML_TYPE_BOOL, displayName, displayValue);
}

// Display text that accompanies the numeric bDead leaf; any nonzero value counts as dead.
const char *dead_text(uint32_t dead)
{
    return dead ? "dead" : "alive";
}

} // namespace

// Text shown beside the numeric policy. It needs the array type as well, because policy 0 is named
// after the kind of array and not from the table.
const char *qvmp_PolicyDisplayValue(int32_t policy, int32_t arrayType)
{
    if (policy == 0)
        return arrayType == 1 ? "VORTOpt" : arrayType == 0 ? "KaldOpt" : "ADaptive";
    if (policy < -1 || policy > 9)
        return "unknown";
    // The table starts at policy -1, hence the shift by one: -1 reads entry 0 and 9 reads entry
    // 10. A new policy number means extending both the table and the range check above.
    return qvmp_PvtExportedFuncs.policyNames[policy + 1];
}

// Just the display text; the number is written in the same leaf, so a state that is not listed
// shows as "unknown" while its value still reaches the peer.
const char *qvmp_AluaStateText(uint32_t state)
{
    switch (state) {
    case QVMP_ALUA_ACTIVE_OPTIMIZED:
        return "Active/optimized";
    case QVMP_ALUA_ACTIVE_NON_OPTIMIZED:
        return "Active/non-optimized";
    case QVMP_ALUA_STANDBY:
        return "Standby";
    case QVMP_ALUA_UNAVAILABLE:
        return "Unavailable";
    case QVMP_ALUA_OFFLINE:
        return "Offline";
    case QVMP_ALUA_TRANSITIONING:
        return "Transitioning";
    default:
        return "unknown";
    }
}

// The standby flag decides first: a path that is not in standby shows "active" whatever reason
// code it still carries. A reason other than the two tested gives plain "standby".
const char *qvmp_PathModeText(uint32_t bStandby, uint32_t reasonCode)
{
    if (!bStandby)
        return "active";
    if (reasonCode == QVMP_PATH_MODE_REASON_PROXIMITY)
        return "asb:prox";
    if (reasonCode == QVMP_PATH_MODE_REASON_IO_FAILURE)
        return "asb:iopf";
    return "standby";
}

// True for dialects 0.0 to 0.4, the default 0.4 included. The path writer and the path reader both
// ask here, so a document has to be read under a current version that gives the same answer as the
// one it was written with.
int qvmp_PathShowHasLamName(void)
{
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    return major == 0 && minor <= 4;
}

// Follows the pattern of the other records: an outer element named after the field and an inner
// one named after the type. The readers enter both with QvXmlPushElement2, so the two names must
// stay in step with them.
int qvmp_WyrlInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_WyrlInfo_t *i)
{
    return i && QvXmlStartElement(w, "wyrlInfo") && QvXmlStartElement(w, "qvmp_WyrlInfo_t") &&
           bool_leaf(w, "bNotReady", i->bNotReady) &&
           text_leaf(w, "nonvirtualDevId", i->nonvirtualDevId, sizeof i->nonvirtualDevId) &&
           text_leaf(w, "nonvirtualFrameId", i->nonvirtualFrameId, sizeof i->nonvirtualFrameId) &&
           text_leaf(w, "nonvirtualDevName", i->nonvirtualDevName, sizeof i->nonvirtualDevName) &&
           bool_leaf(w, "bNonvirtualPseudo", i->bNonvirtualPseudo) && QvXmlEndElement(w, "qvmp_WyrlInfo_t") &&
           QvXmlEndElement(w, "wyrlInfo");
}

// One && chain in the order of the document; a null record or the first failing call gives 0 and
// leaves the document unfinished. The display arguments add readable text to a leaf, while the
// reader takes the plain value. The priority leaf is a constant 0 with no field behind it, and the
// reader passes over it. cALUN holds raw bytes and therefore goes out as base64.
int qvmp_PvtVolShowDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtVolShowData_t *d)
{
    return d && QvXmlStartElement(w, "pvtVolData") && QvXmlStartElement(w, "qvmp_pvtVolShowData_t") &&
           int_leaf(w, "lamType", d->lamType) &&
           text_leaf(w, "printableLamName", d->printableLamName, sizeof d->printableLamName) &&
           int_leaf(w, "arrayType", d->arrayType) && int_leaf(w, "volArrayMode", d->volArrayMode) &&
           text_leaf(w, "logicDeviceId", d->logicDeviceId, sizeof d->logicDeviceId) &&
           text_leaf(w, "logicDeviceNum", d->logicDeviceNum, sizeof d->logicDeviceNum) &&
           text_leaf(w, "mpapArrayLine", d->mpapArrayLine, sizeof d->mpapArrayLine) &&
           bool_leaf(w, "bThrottleWrites", d->bThrottleWrites) &&
           bool_leaf(w, "bDead", d->bDead, "state", dead_text(d->bDead)) && int_leaf(w, "priority", 0) &&
           uint_leaf(w, "numQios", d->numQios, QVXML_TYPE_UINT32, "Q-IOs") &&
           int_leaf(w, "policy", d->policy, "policy", qvmp_PolicyDisplayValue(d->policy, d->arrayType)) &&
           int_leaf(w, "vortagenVolArrayFailoverMode", d->vortagenVolArrayFailoverMode) &&
           text_leaf(w, "vortagenArrayNiceName", d->vortagenArrayNiceName, sizeof d->vortagenArrayNiceName) &&
           text_leaf(w, "vortagenLunNiceName", d->vortagenLunNiceName, sizeof d->vortagenLunNiceName) &&
           int_leaf(w, "defaultOwner", d->defaultOwner) && int_leaf(w, "currentOwner", d->currentOwner) &&
           int_leaf(w, "groupMember", d->groupMember) &&
           uint_leaf(w, "volStreamIoThreshold", d->volStreamIoThreshold, QVXML_TYPE_UINT32) &&
           text_leaf(w, "uidStr", d->uidStr, sizeof d->uidStr) &&
           bool_leaf(w, "bDevIsGateKeeper", d->bDevIsGateKeeper) &&
           bool_leaf(w, "bLunUnbound", d->bLunUnbound) && qvmp_WyrlInfoStruct2Xml(w, &d->wyrlInfo) &&
           QvXmlWriteBase64(w, "cALUN", d->cALUN, sizeof d->cALUN) &&
           QvXmlEndElement(w, "qvmp_pvtVolShowData_t") && QvXmlEndElement(w, "pvtVolData");
}

// Tells required leaves from optional ones: those joined with &= make the call return 0 when
// missing, those whose result is dropped do not. Reading goes on after a failure, so the record
// holds whatever was found. When adding a leaf that older peers do not send, leave its result out
// of ok.
int qvmp_PvtVolShowDataXml2Struct(MpapiXmlReader *r, qvmp_pvtVolShowData_t *d)
{
    if (!r || !d || !QvXmlPushElement2(r, "pvtVolData", "qvmp_pvtVolShowData_t"))
        return 0;
    int ok = QvXmlReadInt32(r, "lamType", &d->lamType);
    QvXmlReadText(r, "printableLamName", d->printableLamName, sizeof d->printableLamName, nullptr);
    // Preset because the record may hold old values and a failed read need not store anything; the
    // same is done for volArrayMode and policy. Other missing fields are left without such a
    // default.
    d->arrayType = 0;
    ok &= QvXmlReadInt32(r, "arrayType", &d->arrayType);
    d->volArrayMode = 0;
    QvXmlReadInt32(r, "volArrayMode", &d->volArrayMode);
    ok &= QvXmlReadText(r, "logicDeviceId", d->logicDeviceId, sizeof d->logicDeviceId, nullptr);
    QvXmlReadText(r, "logicDeviceNum", d->logicDeviceNum, sizeof d->logicDeviceNum, nullptr);
    ok &= QvXmlReadText(r, "mpapArrayLine", d->mpapArrayLine, sizeof d->mpapArrayLine, nullptr);
    ok &= QvXmlReadBool(r, "bThrottleWrites", &d->bThrottleWrites);
    ok &= QvXmlReadBool(r, "bDead", &d->bDead);
    ok &= QvXmlReadUint32(r, "numQios", &d->numQios);
    d->policy = 0;
    ok &= QvXmlReadInt32(r, "policy", &d->policy);
    ok &= QvXmlReadInt32(r, "vortagenVolArrayFailoverMode", &d->vortagenVolArrayFailoverMode);
    ok &= QvXmlReadText(r, "vortagenArrayNiceName", d->vortagenArrayNiceName, sizeof d->vortagenArrayNiceName,
                        nullptr);
    ok &= QvXmlReadText(r, "vortagenLunNiceName", d->vortagenLunNiceName, sizeof d->vortagenLunNiceName,
                        nullptr);
    ok &= QvXmlReadInt32(r, "defaultOwner", &d->defaultOwner);
    ok &= QvXmlReadInt32(r, "currentOwner", &d->currentOwner);
    ok &= QvXmlReadInt32(r, "groupMember", &d->groupMember);
    QvXmlReadUint32(r, "volStreamIoThreshold", &d->volStreamIoThreshold);
    ok &= QvXmlReadText(r, "uidStr", d->uidStr, sizeof d->uidStr, nullptr);
    QvXmlReadBool(r, "bDevIsGateKeeper", &d->bDevIsGateKeeper);
    QvXmlReadBool(r, "bLunUnbound", &d->bLunUnbound);
    // The non-virtual block is optional: without it the old wyrlInfo stays and the call can still
    // succeed. Once it has been entered, both elements must be left properly, or the reads that
    // follow would look in the wrong place.
    if (QvXmlPushElement2(r, "wyrlInfo", "qvmp_WyrlInfo_t")) {
        qvmp_WyrlInfo_t &i = d->wyrlInfo;
        QvXmlReadBool(r, "bNotReady", &i.bNotReady);
        QvXmlReadText(r, "nonvirtualDevId", i.nonvirtualDevId, sizeof i.nonvirtualDevId, nullptr);
        QvXmlReadText(r, "nonvirtualFrameId", i.nonvirtualFrameId, sizeof i.nonvirtualFrameId, nullptr);
        QvXmlReadText(r, "nonvirtualDevName", i.nonvirtualDevName, sizeof i.nonvirtualDevName, nullptr);
        QvXmlReadBool(r, "bNonvirtualPseudo", &i.bNonvirtualPseudo);
        ok &= QvXmlPopElement(r, "qvmp_WyrlInfo_t");
        ok &= QvXmlPopElement(r, "wyrlInfo");
    }
    // Unlike the fixed text fields, this leaf is read into an allocated text of any length, since
    // its base64 form is longer than the bytes it stands for.
    char *calun = nullptr;
    if (QvXmlReadText(r, "cALUN", nullptr, 0, &calun) && strcmp(calun, "NULL VALUE") != 0) {
        // Upper bound of the decoded size: 8 bytes travel as 12 characters and give (36 + 3) / 4 =
        // 9.
        size_t length = strlen(calun), size = (3 * length + 3) / 4;
        auto *bytes = static_cast<uint8_t *>(calloc(size + 1, 1));
        if (bytes && OxavUtilBase64ToUchar(calun, length, bytes, size) > 0) {
            // Cleared after the decoding has succeeded, so a bad or missing leaf keeps the old
            // bytes and does not fail the call.
            memset(d->cALUN, 0, sizeof d->cALUN);
            // Copies the upper bound and not the decoded count; calloc made the bytes behind the
            // decoded ones zero, so in the example above a ninth byte would be 0. The field's size
            // caps the copy.
            memcpy(d->cALUN, bytes, size < sizeof d->cALUN ? size : sizeof d->cALUN);
        }
        free(bytes);
    }
    free(calun);
    // Inner element first, then the outer one, in the reverse order of entering them.
    ok &= QvXmlPopElement(r, "qvmp_pvtVolShowData_t");
    ok &= QvXmlPopElement(r, "pvtVolData");
    return ok;
}

// Written in two parts because the printableLamName leaf, which follows lamType, exists in some
// dialects only. The rest is one && chain, so the first failing call ends it with 0.
int qvmp_PvtPathShowDataStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtPathShowData_t *d)
{
    if (!d || !QvXmlStartElement(w, "pvtPathData") || !QvXmlStartElement(w, "qvmp_pvtPathShowData_t") ||
        !int_leaf(w, "lamType", d->lamType))
        return 0;
    if (qvmp_PathShowHasLamName() &&
        !text_leaf(w, "printableLamName", d->printableLamName, sizeof d->printableLamName))
        return 0;
    // The comment is written in every dialect, including those in which the leaf it speaks of is
    // left out.
    return QvXmlWriteComment(w, "deprecated use lamName in PvtVol") &&
           uint_leaf(w, "busId", d->busId, QVXML_TYPE_UINT32, "Bus ID") &&
           text_leaf(w, "storageInterface", d->storageInterface, sizeof d->storageInterface,
                     "Storage Interface") &&
           text_leaf(w, "frameId", d->frameId, sizeof d->frameId) && int_leaf(w, "numQios", d->numQios) &&
           int_leaf(w, "numErrors", d->numErrors, "Errors") &&
           bool_leaf(w, "bStandby", d->bStandby, "bStandby", d->bStandby ? "TRUE" : "FALSE") &&
           uint_leaf(w, "pathModeReasonCode", d->pathModeReasonCode, QVXML_TYPE_UINT32, "pathModeReasonCode",
                     qvmp_PathModeText(d->bStandby, d->pathModeReasonCode)) &&
           bool_leaf(w, "bDead", d->bDead, "state", dead_text(d->bDead)) &&
           int_leaf(w, "nIosDoneDown", d->nIosDoneDown) && int_leaf(w, "nBlksDoneDown", d->nBlksDoneDown) &&
           int_leaf(w, "resvInfo", d->resvInfo) &&
           uint_leaf(w, "currentLatency", d->currentLatency, QVXML_TYPE_UINT32, "Current Latency") &&
           uint_leaf(w, "maxLatency", d->maxLatency, QVXML_TYPE_UINT32, "Maximum Latency") &&
           uint_leaf(w, "wtQueue", d->wtQueue, QVXML_TYPE_UINT32, "Wt_Q") &&
           uint_leaf(w, "aluaState", d->aluaState, QVXML_TYPE_UINT32, "ALUA",
                     qvmp_AluaStateText(d->aluaState)) &&
           text_leaf(w, "hwPath", d->hwPath, sizeof d->hwPath, "HW Path") &&
           text_leaf(w, "mode", d->mode, sizeof d->mode, "mode") &&
           bool_leaf(w, "bInquirySucceeds", d->bInquirySucceeds) && bool_leaf(w, "bVelmar", d->bVelmar) &&
           bool_leaf(w, "bDisabled", d->bDisabled) && bool_leaf(w, "bPortDisabled", d->bPortDisabled) &&
           bool_leaf(w, "bPortStandby", d->bPortStandby) &&
           text_leaf(w, "logicDeviceNum", d->logicDeviceNum, sizeof d->logicDeviceNum) &&
           QvXmlEndElement(w, "qvmp_pvtPathShowData_t") && QvXmlEndElement(w, "pvtPathData");
}

// As with the volume record, results joined with &= are required and dropped ones optional, and
// reading goes on after a failure. The caller should hand in a zeroed record, because most
// optional leaves that are missing leave their field alone.
int qvmp_PvtPathShowDataXml2Struct(MpapiXmlReader *r, qvmp_pvtPathShowData_t *d)
{
    if (!r || !d || !QvXmlPushElement2(r, "pvtPathData", "qvmp_pvtPathShowData_t"))
        return 0;
    int ok = QvXmlReadInt32(r, "lamType", &d->lamType);
    // Required where the dialect has the leaf and not asked for elsewhere; asking in a later
    // dialect would fail each path of a correct document.
    if (qvmp_PathShowHasLamName())
        ok &= QvXmlReadText(r, "printableLamName", d->printableLamName, sizeof d->printableLamName, nullptr);
    ok &= QvXmlReadUint32(r, "busId", &d->busId);
    ok &= QvXmlReadText(r, "storageInterface", d->storageInterface, sizeof d->storageInterface, nullptr);
    ok &= QvXmlReadText(r, "frameId", d->frameId, sizeof d->frameId, nullptr);
    ok &= QvXmlReadInt32(r, "numQios", &d->numQios);
    ok &= QvXmlReadInt32(r, "numErrors", &d->numErrors);
    ok &= QvXmlReadBool(r, "bStandby", &d->bStandby);
    // Read through a 32-bit word because the field is a single byte. A missing leaf stores 0, and
    // a larger value keeps its low byte, so 0x101 becomes 1.
    uint32_t code = 0;
    QvXmlReadUint32(r, "pathModeReasonCode", &code);
    d->pathModeReasonCode = static_cast<uint8_t>(code);
    ok &= QvXmlReadBool(r, "bDead", &d->bDead);
    ok &= QvXmlReadInt32(r, "nIosDoneDown", &d->nIosDoneDown);
    QvXmlReadInt32(r, "nBlksDoneDown", &d->nBlksDoneDown);
    QvXmlReadInt32(r, "resvInfo", &d->resvInfo);
    ok &= QvXmlReadUint32(r, "currentLatency", &d->currentLatency);
    ok &= QvXmlReadUint32(r, "maxLatency", &d->maxLatency);
    ok &= QvXmlReadUint32(r, "wtQueue", &d->wtQueue);
    // Same narrowing as for the reason code: a missing leaf gives state 0.
    uint32_t alua = 0;
    QvXmlReadUint32(r, "aluaState", &alua);
    d->aluaState = static_cast<uint8_t>(alua);
    ok &= QvXmlReadText(r, "hwPath", d->hwPath, sizeof d->hwPath, nullptr);
    QvXmlReadBool(r, "bInquirySucceeds", &d->bInquirySucceeds);
    QvXmlReadBool(r, "bVelmar", &d->bVelmar);
    QvXmlReadBool(r, "bDisabled", &d->bDisabled);
    QvXmlReadBool(r, "bPortDisabled", &d->bPortDisabled);
    QvXmlReadBool(r, "bPortStandby", &d->bPortStandby);
    QvXmlReadText(r, "logicDeviceNum", d->logicDeviceNum, sizeof d->logicDeviceNum, nullptr);
    ok &= QvXmlPopElement(r, "qvmp_pvtPathShowData_t");
    ok &= QvXmlPopElement(r, "pvtPathData");
    return ok;
}

// The identifier's element is called OxsDevIdUnion although the field is devIdUnion; the volume
// reader looks for that element name, so renaming it here alone would lose the value on reading.
int qvmp_PvtPathInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtPathInfo_t *p)
{
    return p && QvXmlStartElement(w, "pvtPathInfo") && QvXmlStartElement(w, "qvmp_pvtPathInfo_t") &&
           text_leaf(w, "nativeDevName", p->nativeDevName, sizeof p->nativeDevName) &&
           text_leaf(w, "OxsDevIdUnion", p->devIdUnion, sizeof p->devIdUnion) &&
           qvmp_PvtPathShowDataStruct2Xml(w, &p->pvtPathData) && QvXmlEndElement(w, "qvmp_pvtPathInfo_t") &&
           QvXmlEndElement(w, "pvtPathInfo");
}

// Writes the volume's own data, then the path count twice: as the nPaths leaf and as the array's
// own count, which is the one the reader goes by. The count must be 0 to QVMP_MAX_PATHS, and each
// slot below it must be filled.
int qvmp_PvtVolInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtVolInfo_t *v)
{
    if (!v || v->nPaths < 0 || v->nPaths > QVMP_MAX_PATHS)
        return 0;
    if (!QvXmlStartElement(w, "pVolInfo") || !QvXmlStartElement(w, "qvmp_pvtVolInfo_t") ||
        !text_leaf(w, "pseudoDevName", v->pseudoDevName, sizeof v->pseudoDevName) ||
        !qvmp_PvtVolShowDataStruct2Xml(w, &v->pvtVolData) || !int_leaf(w, "nPaths", v->nPaths) ||
        !QvXmlWriteArrayInfo(w, "pvtPathInfo", static_cast<uint32_t>(v->nPaths)))
        return 0;
    for (int32_t i = 0; i < v->nPaths; ++i) {
        uint32_t k = static_cast<uint32_t>(i);
        // A null slot is found only when its turn comes, after part of the document has been
        // written, so a 0 from here means the text must be thrown away. Start and end of an item
        // are called in every dialect; the end does nothing where items have no wrapper.
        if (!v->pvtPathInfo[i] || !QvXmlStartArrayItem(w, "pvtPathInfo", k) ||
            !qvmp_PvtPathInfoStruct2Xml(w, v->pvtPathInfo[i]) || !QvXmlEndArrayItem(w, "pvtPathInfo", k))
            return 0;
    }
    return QvXmlEndElement(w, "qvmp_pvtVolInfo_t") && QvXmlEndElement(w, "pVolInfo");
}

// Fills one volume and allocates a record per path, which the volume then owns until
// qvmp_PvtVolInfoFree. The volume must come in zeroed: the slots are overwritten without freeing
// what they held, and slots not reached must be null for the later free. Paths read before a
// failure stay in place.
int qvmp_PvtVolInfoXml2Struct(MpapiXmlReader *r, qvmp_pvtVolInfo_t *v, qvmp_StatusMsg_t *caller)
{
    if (!r || !v || !QvXmlPushElement2(r, "pVolInfo", "qvmp_pvtVolInfo_t"))
        return 0;
    int ok = QvXmlReadText(r, "pseudoDevName", v->pseudoDevName, sizeof v->pseudoDevName, nullptr);
    ok &= qvmp_PvtVolShowDataXml2Struct(r, &v->pvtVolData);
    ok &= QvXmlReadInt32(r, "nPaths", &v->nPaths);
    // The list's own count decides; the list holds no more than 64.
    uint32_t count = 0;
    // The count starts at 0, so a list that gives no count is taken as a volume without paths and
    // is no failure by itself.
    QvXmlReadArrayCount(r, "pvtPathInfo", &count);
    // A count of 70 is cut to 64 and the call fails, but the first 64 paths are still read; the
    // slots of the volume end there.
    if (count > QVMP_MAX_PATHS) {
        ok = 0;
        count = QVMP_MAX_PATHS;
    }
    // Replaces the value of the nPaths leaf; a difference between the two is not reported.
    v->nPaths = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!QvXmlPushArrayItem(r, "pvtPathInfo", i)) {
            // A missing item fails the call but not the loop. Its slot stays null while nPaths
            // still counts it, so code that looks at a failed result must test each slot.
            ok = 0;
            continue;
        }
        auto *p = static_cast<qvmp_pvtPathInfo_t *>(calloc(1, sizeof(qvmp_pvtPathInfo_t)));
        // Put into its slot before it is filled, so that qvmp_PvtVolInfoFree finds it whatever
        // fails afterwards.
        v->pvtPathInfo[i] = p;
        if (!p) {
            MpapiStatusSet(caller, -2, MPAPI_ERR_NO_MEMORY);
            // Leaves the item before the loop is broken off; otherwise the two pops at the end
            // would start from inside it.
            QvXmlPopArrayItem(r, "pvtPathInfo", i);
            ok = 0;
            break;
        }
        if (QvXmlPushElement2(r, "pvtPathInfo", "qvmp_pvtPathInfo_t")) {
            ok &= QvXmlReadText(r, "nativeDevName", p->nativeDevName, sizeof p->nativeDevName, nullptr);
            QvXmlReadText(r, "OxsDevIdUnion", p->devIdUnion, sizeof p->devIdUnion, nullptr);
            ok &= qvmp_PvtPathShowDataXml2Struct(r, &p->pvtPathData);
            ok &= QvXmlPopElement(r, "qvmp_pvtPathInfo_t");
            ok &= QvXmlPopElement(r, "pvtPathInfo");
        } else {
            // The item exists but lacks the path record: the slot keeps a zeroed record and the
            // call fails.
            ok = 0;
        }
        ok &= QvXmlPopArrayItem(r, "pvtPathInfo", i);
    }
    ok &= QvXmlPopElement(r, "qvmp_pvtVolInfo_t");
    ok &= QvXmlPopElement(r, "pVolInfo");
    return ok;
}

// Releases an array from qvmp_PvtVolInfoCmdXml2Struct, complete or partly read; null is accepted.
// The count must be the one that came with the array.
void qvmp_PvtVolInfoFree(qvmp_pvtVolInfo_t *volumes, uint32_t count)
{
    if (!volumes)
        return;
    // Goes through all QVMP_MAX_PATHS slots and not just nPaths, because a partly read volume need
    // not have a matching count. Unused slots must be null, which the calloc of the array
    // provides.
    for (uint32_t v = 0; v < count; ++v)
        for (uint32_t p = 0; p < QVMP_MAX_PATHS; ++p) {
            free(volumes[v].pvtPathInfo[p]);
            volumes[v].pvtPathInfo[p] = nullptr;
        }
    free(volumes);
}

// Reads a whole document in order: header, volumes, then the optional input and output buffers.
// Returns 0 or -1, with the reason in caller. Even after -1, *volumes may hold an array with some
// volumes read, so the caller passes it with *numVols to qvmp_PvtVolInfoFree in either case.
int qvmp_PvtVolInfoCmdXml2Struct(const char *text, uint32_t *numVols, qvmp_pvtVolInfo_t **volumes,
                                 qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_ConfigId_t *configId,
                                 int32_t *statusWord, qvmp_StatusMsg_t *status, qvmp_StatusMsg_t *caller)
{
    if (!caller)
        return -1;
    MpapiStatusReset(caller);
    // Set before the arguments are checked, so the return below already carries its reason; it is
    // cleared once they have passed.
    MpapiStatusSet(caller, -2, MPAPI_ERR_INVALID_ARG);
    if (!configId || !statusWord || !status || !volumes || !numVols)
        return -1;
    caller->errStatus = 0;
    caller->errNo = 0;
    *volumes = nullptr;
    *numVols = 0;
    MpapiXmlReader *r = nullptr;
    bool headerOk =
        qvmp_XmlCmdReadHeader(&r, text, "qvmp_pvtVolInfo_t_cmd", statusWord, status, configId, caller);
    // Only a header failure with status -2 ends the call here. After another one the body is still
    // read, but the result is -1, since success at the end also asks for headerOk.
    if (!headerOk && caller->errStatus == -2) {
        QvXmlReaderFree(&r);
        return -1;
    }
    // Set in advance, so the checks below can simply turn ok to false. A failed allocation
    // replaces it with its own code, and success clears it.
    MpapiStatusSet(caller, -13, MPAPI_ERR_XML_FIELD_MISSING);
    uint32_t n = 0, items = 0;
    bool ok = r != nullptr;
    ok = ok && QvXmlReadUint32(r, "numVols", &n);
    QvXmlReadArrayCount(r, "pVolInfo", &items);
    // The numVols leaf and the array's own count must agree: 3 against 2 fails before any volume
    // is read.
    ok = ok && n == items;
    *numVols = n;
    // The volumes the count names must all be there before memory is taken
    // for them.
    if (ok && n != 0 && !QvXmlRecordItemPresent(r, "pVolInfo", "qvmp_pvtVolInfo_t", "pseudoDevName", n - 1))
        ok = false;
    // The probe above looked at the last item only: for n = 3 it asks for item 2. A gap further
    // forward shows up in the loop instead. With n = 0 there is nothing to probe, *volumes stays
    // null and the call can still succeed.
    if (ok && n != 0) {
        *volumes = static_cast<qvmp_pvtVolInfo_t *>(calloc(n, sizeof(qvmp_pvtVolInfo_t)));
        // calloc also fails when n times the record size overflows, and the zeroed memory provides
        // the null path slots that the volume reader and the free function count on.
        if (!*volumes) {
            MpapiStatusSet(caller, -2, MPAPI_ERR_NO_MEMORY);
            ok = false;
        }
        for (uint32_t i = 0; ok && i < n; ++i) {
            ok = QvXmlPushArrayItem(r, "pVolInfo", i) && qvmp_PvtVolInfoXml2Struct(r, &(*volumes)[i], caller);
            // The pop stands before ok so that it runs after a failed volume too. The first
            // failure then ends the loop, and the volumes behind it stay zeroed.
            ok = QvXmlPopArrayItem(r, "pVolInfo", i) && ok;
        }
    }
    // The buffers are optional: a null in or out skips its part of the document without failing.
    if (ok && in)
        ok = qvmp_InBufXml2Struct(r, in);
    if (ok && out)
        ok = qvmp_OutBufXml2Struct(r, out);
    // Closing happens before the verdict, so it is done after a failed read as well, and its own
    // result counts towards success.
    int closed = qvmp_XmlCmdReaderClose(&r, "qvmp_pvtVolInfo_t_cmd", caller);
    if (headerOk && ok && closed) {
        caller->errStatus = 0;
        caller->errNo = 0;
        return 0;
    }
    return -1;
}
