// The older line form of the saved configuration: colon-separated lines of
// volumes with their paths, array ports and array-module extensions,
// converted into persist records and sent one entry per request.
#include "qv_loadsave.h"

#include "oxav_mpapi/device_id.h"
#include "oxav_mpapi/oxav_util.h"
#include "oxav_mpapi/qvxml.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Used when the lines have the wrong shape or order, or a volume's identity does not convert.
// kMissing is used mainly when a line of the right kind lacks a field or holds one that does not
// fit or decode.
const char kCorrupt[] = "ERROR: Invalid or corrupted configuration file\n\n";
const char kMissing[] = "ERROR: Configuration data is corrupt or missing.\n\n";
const char kNoMemory[] = "ERROR: Insufficient memory.\n\n";

constexpr uint32_t kMaxPathLines = QVMP_PERSIST_MAX_PATHS;
constexpr size_t kField = 1100; // longer than any record field

// Sets the pending error as well as the error record, so a failure also counts in functions that
// return nothing. It releases nothing: callers free their records before they call it.
void fail(const char *text, uint32_t number, OxavLibError_t *error)
{
    ZarvomtFailWith(error, -2, number, text, "qv_loadsave", __LINE__);
    zarvomtLoadPending = number;
}

// Never null: a last line without a line feed ends at the string end, so callers can subtract
// pointers without a test.
const char *line_end(const char *line)
{
    const char *end = strchr(line, '\n');
    return end ? end : line + strlen(line);
}

// Null when no line feed follows. A line feed at the very end of the text would instead give an
// empty line, which is one reason zarvomtLoadOldText cuts that line feed off first.
const char *next_line(const char *line)
{
    const char *end = strchr(line, '\n');
    return end ? end + 1 : nullptr;
}

// The four tags of each line kind, treated alike.
typedef const char *const LineTags[4];
// The colon belongs to each tag, so "volume:" does not match a "volume_c:" line and a longer word
// with the same beginning is refused.
LineTags kVolumeTags = {"volume:", "volume_c:", "volume_aa:", "volume_ap:"};
LineTags kPathTags = {"path:", "path_c:", "path_aa:", "path_ap:"};
LineTags kPortTags = {"arrPort:", "arrPort_c:", "arrPort_aa:", "arrPort_ap:"};
LineTags kExtTags = {"mpext_cfg:", "mpext_cfg_c:", "mpext_cfg_aa:", "mpext_cfg_ap:"};

// Whether `at` starts a line with one of the tags.
bool begins_kind(const char *text, const char *at, LineTags &tags)
{
    // Callers find candidates with strstr, which also hits words inside a line; this test refuses
    // those. The comparison with `text` comes first so that at[-1] is not read before the start of
    // the text.
    if (at != text && at[-1] != '\n')
        return false;
    for (const char *tag : tags)
        if (strncmp(at, tag, strlen(tag)) == 0)
            return true;
    return false;
}

// Volume and path lines must pass this test. As the text's final line feed has been removed by
// then, such a line cannot be the last one: something must follow it.
bool ends_with_line_feed(const char *line)
{
    return *line_end(line) == '\n';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    // The string end is no digit either and gives -1, which is how hex_bytes notices a short text.
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The first 2 * count digits of `text` as bytes: true, or false when the
// text has fewer digits.
bool hex_bytes(const char *text, uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        // The second digit is read only when the first is valid, so reading stops at the string
        // end. "3fA0" with a count of 2 gives 0x3F and 0xA0; digits beyond the count are ignored.
        int high = hex_value(text[2 * i]), low = high < 0 ? -1 : hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool base64(const uint8_t *bytes, size_t count, char *text, size_t size)
{
    return OxavUtilUcharToBase64(bytes, count, text, size) != 0;
}

// A text field into a record field of `size` bytes: false when it is
// missing or longer than the record holds.
bool text_field(const char *line, int n, char *to, size_t size)
{
    char field[kField];
    // A length equal to `size` is refused too, because the string end needs a byte: a 16-byte
    // record field takes at most 15 characters. The record field is left untouched on failure.
    if (!zarvomtLoadGetField(line, n, field, sizeof field) || strlen(field) >= size)
        return false;
    memcpy(to, field, strlen(field) + 1);
    return true;
}

// ---- volumes and paths ------------------------------------------------------------------------

// Fills the path record from a path line; false for a field that does not
// fit. *inquiryBad tells that the inquiry text could not be decoded.
bool path_record(const char *line, qvmp_pvtPath_PersistData_t *path, bool *inquiryBad)
{
    char field[kField];
    if (!text_field(line, 2, path->pathName, sizeof path->pathName))
        return false;
    path->bStandby = zarvomtLoadGetNumber(line, 8);
    uint8_t inquiry[255];
    // All 255 bytes are encoded below however few were decoded, so the rest must be zero.
    memset(inquiry, 0, sizeof inquiry);
    *inquiryBad = false;
    // A line without field 26 is accepted and leaves InqBlob as calloc made it. A field that is
    // present but empty decodes to 0 bytes and so stores 255 encoded zeros.
    if (zarvomtLoadGetField(line, 26, field, sizeof field)) {
        int decoded = zarvomtLoadAsciiToBin(field, inquiry, sizeof inquiry);
        // Undecodable inquiry text does not drop the path: the record is still completed and sent
        // with an empty InqBlob, and the caller learns of it through the flag.
        if (decoded < 0) {
            ZarvomtTrace("QVMT ASCII to Bin Conversion failed stat = %d\n", decoded);
            *inquiryBad = true;
        } else if (!base64(inquiry, sizeof inquiry, path->InqBlob, sizeof path->InqBlob)) {
            return false;
        }
    }
    uint8_t identity[sizeof(OxsDevIdUnion)];
    // Unlike a volume's identity, which is assembled from several fields, a path's identity is
    // written out whole in field 32, two digits for each byte of the union.
    if (!zarvomtLoadGetField(line, 32, field, sizeof field) || !hex_bytes(field, identity, sizeof identity) ||
        !base64(identity, sizeof identity, path->OxsDevIdUnion, sizeof path->OxsDevIdUnion))
        return false;
    return true;
}

// VOLUME_STOP ends the whole load at once. VOLUME_FAILED lets the next volume be tried and ends
// the load only when it comes from the last one.
enum VolumeEnd { VOLUME_SENT, VOLUME_FAILED, VOLUME_STOP };

// One volume line and its paths, sent with method 9. VOLUME_STOP after a
// format error (message printed); VOLUME_FAILED when the request failed or
// the last path's inquiry could not be decoded.
VolumeEnd load_volume(const char *text, const char *line, qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    // The volume's field 1 is kept as text because path lines name their volume by the same text
    // in field 5. The comparison is exact, so the case of the digits matters.
    char key[kField];
    if (!ends_with_line_feed(line) || !begins_kind(text, line, kVolumeTags) ||
        !zarvomtLoadGetField(line, 1, key, sizeof key)) {
        fail(kCorrupt, MPAPI_ERR_INVALID_ARG, error);
        return VOLUME_STOP;
    }
    // Zeroed memory matters: nPaths must start at 0, and record fields that the older form does
    // not supply are sent as zero or empty.
    auto *volume = static_cast<qvmp_pvtVol_PersistData_t *>(calloc(1, sizeof(qvmp_pvtVol_PersistData_t)));
    if (!volume) {
        fail(kNoMemory, MPAPI_ERR_NO_MEMORY, error);
        return VOLUME_STOP;
    }
    // From here on the exits release the volume and the paths hung on it through this list, not
    // with a separate free.
    qvmp_pvtVols_PersistData_t list = {1, volume};
    uint8_t identity[sizeof(OxsDevIdUnion)];
    // An identity that cannot be converted would lose this volume and every
    // line after it without a word: it is the file's fault and said so.
    if (zarvomtLoadVolumeId(line, identity) != 0 ||
        !base64(identity + 24, 40, volume->OxsDiskIdUnion, sizeof volume->OxsDiskIdUnion)) {
        qvmp_PvtVolsPersistDataFree(&list);
        fail(kCorrupt, MPAPI_ERR_INVALID_ARG, error);
        return VOLUME_STOP;
    }
    if (!text_field(line, 2, volume->logicDeviceId, sizeof volume->logicDeviceId) ||
        !text_field(line, 10, volume->pseudoDevName, sizeof volume->pseudoDevName) ||
        !text_field(line, 14, volume->frameId, sizeof volume->frameId) ||
        !text_field(line, 18, volume->lamName, sizeof volume->lamName)) {
        qvmp_PvtVolsPersistDataFree(&list);
        fail(kMissing, MPAPI_ERR_INVALID_ARG, error);
        return VOLUME_STOP;
    }
    // A missing or malformed number reads as 0 and is no error, unlike the text fields above.
    volume->policy = static_cast<int32_t>(zarvomtLoadGetNumber(line, 3));
    volume->bThrottleWrites = zarvomtLoadGetNumber(line, 12);
    volume->bNoAutoRestoreIfAllPathsDead = zarvomtLoadGetNumber(line, 24);
    volume->volStreamIOThreshold = zarvomtLoadGetNumber(line, 27);

    // The search starts at the beginning of the text, not at this volume's line, since paths are
    // tied to volumes by key and not by position. Every volume therefore walks the path lines
    // again.
    const char *at = strstr(text, "path");
    if (!at) {
        qvmp_PvtVolsPersistDataFree(&list);
        fail(kCorrupt, MPAPI_ERR_INVALID_ARG, error);
        return VOLUME_STOP;
    }
    // Rewritten by path_record for each path of this volume, so after the loop it tells about the
    // last one only; paths of other volumes leave it alone.
    bool lastBad = false;
    while (at) {
        if (!begins_kind(text, at, kPathTags) || !ends_with_line_feed(at)) {
            qvmp_PvtVolsPersistDataFree(&list);
            fail(kCorrupt, MPAPI_ERR_INVALID_ARG, error);
            return VOLUME_STOP;
        }
        char owner[kField];
        if (zarvomtLoadGetField(at, 5, owner, sizeof owner) && strcmp(owner, key) == 0) {
            // Tested before the new path is stored, so nPaths never passes the limit and the index
            // below stays in range.
            if (volume->nPaths == kMaxPathLines) {
                qvmp_PvtVolsPersistDataFree(&list);
                fail(kMissing, MPAPI_ERR_INVALID_ARG, error);
                return VOLUME_STOP;
            }
            auto *path =
                static_cast<qvmp_pvtPath_PersistData_t *>(calloc(1, sizeof(qvmp_pvtPath_PersistData_t)));
            if (!path) {
                qvmp_PvtVolsPersistDataFree(&list);
                fail(kNoMemory, MPAPI_ERR_NO_MEMORY, error);
                return VOLUME_STOP;
            }
            // Hung on the volume before it is filled, so that the list's release covers it when
            // path_record fails.
            volume->paths[volume->nPaths++] = path;
            if (!path_record(at, path, &lastBad)) {
                qvmp_PvtVolsPersistDataFree(&list);
                fail(kMissing, MPAPI_ERR_INVALID_ARG, error);
                return VOLUME_STOP;
            }
            // The pending error is set here and not after the loop because a later good path
            // clears lastBad. The load then still reports the failure although this volume may
            // count as sent.
            if (lastBad)
                zarvomtLoadPending = MPAPI_ERR_INVALID_ARG;
        }
        // Path lines are looked for until the text ends or an extension line directly follows one.
        // Otherwise the search goes on at the next line, so that a second "path" inside the same
        // line is not taken for a new one.
        const char *after = next_line(at);
        if (!after || strncmp(after, "mpext_cfg", 9) == 0)
            break;
        at = strstr(after, "path");
    }
    // Both start out zeroed, so the releases below can run whatever the request did. A volume for
    // which no path matched is sent all the same, with nPaths at 0.
    qvmp_pvtVols_PersistData_t back{};
    qvmp_OutBuf_t out{};
    qvmp_StatusMsg_t status;
    int result = ZarvomtVolsPersistCmd(inBuf, &list, &back, &out, &status);
    ZarvomtTrace("QVMT prvt vol persist data err stat %d.%x %x\n", result,
                 static_cast<unsigned>(status.errStatus), status.errNo);
    if (result != 0) {
        ZarvomtTrace("QVMT prvt vol persist data err str %s\n", status.data);
        ZarvomtSetError(error, -2, status.errNo, status.data, "qv_loadsave", __LINE__);
        // The reply's own number goes into the error record, while the pending error takes one
        // fixed number for each failed request.
        zarvomtLoadPending = MPAPI_ERR_INTERNAL;
    }
    qvmp_OutBufFreeLists(&out);
    qvmp_PvtVolsPersistDataFree(&back);
    qvmp_PvtVolsPersistDataFree(&list);
    return result != 0 || lastBad ? VOLUME_FAILED : VOLUME_SENT;
}

// ---- extensions --------------------------------------------------------------------------------

// 0 sent, 1 the request failed, -1 a format or memory error (printed).
int load_extension(const char *line, qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    auto *ext = static_cast<qvmp_pvtMp_ExtPersistData_t *>(calloc(1, sizeof(qvmp_pvtMp_ExtPersistData_t)));
    if (!ext) {
        fail(kNoMemory, MPAPI_ERR_NO_MEMORY, error);
        return -1;
    }
    if (!text_field(line, 2, ext->arrayExtName, sizeof ext->arrayExtName) ||
        !text_field(line, 4, ext->lamName, sizeof ext->lamName)) {
        free(ext);
        fail(kMissing, MPAPI_ERR_INVALID_ARG, error);
        return -1;
    }
    ext->bDisablePeriodicAutoRestore = zarvomtLoadGetNumber(line, 3);
    ext->bMonitorPathLatency = zarvomtLoadGetNumber(line, 5);
    // With the conversion below, 5 becomes 5000 and 3600 becomes 3600000, while 0 and 3601 pass
    // unchanged. The ull factor makes the product 64 bits wide.
    uint32_t threshold = zarvomtLoadGetNumber(line, 6);
    // The older form kept seconds; the driver counts milliseconds.
    ext->pathLatencyThreshold = threshold >= 1 && threshold <= 3600 ? threshold * 1000ull : threshold;
    ext->bDisableReactiveAutoRestore = zarvomtLoadGetNumber(line, 7);
    // The single record is wrapped in a list on the stack, so it is released with a plain free and
    // not through the list.
    qvmp_pvtMp_ExtsPersistData_t list = {1, ext}, back{};
    qvmp_OutBuf_t out{};
    qvmp_StatusMsg_t status;
    int result = ZarvomtExtsPersistCmd(inBuf, &list, &back, &out, &status);
    ZarvomtTrace("QVMT zarvomtLoad MpExtPersist err stat %d.%x %x\n", result,
                 static_cast<unsigned>(status.errStatus), status.errNo);
    if (result != 0) {
        ZarvomtTrace("QVMT zarvomtLoad MpExtPersist err str %s\n", status.data);
        ZarvomtSetError(error, -2, status.errNo, status.data, "qv_loadsave", __LINE__);
        zarvomtLoadPending = MPAPI_ERR_INTERNAL;
    }
    qvmp_OutBufFreeLists(&out);
    free(back.exts);
    free(ext);
    // The caller stops only on a negative result, so after a failed request (1) the remaining
    // extensions are still sent.
    return result != 0 ? 1 : 0;
}

} // namespace

// In "path:  a:sda" field 1 is "a", field 2 is "sda" and field 3 is missing. An empty field is
// present: it gives an empty string and 1, so callers that need content must test for it.
int zarvomtLoadGetField(const char *line, int n, char *out, size_t size)
{
    if (!line || n < 0 || !out || size == 0)
        return 0;
    // Every search below is bounded by this end, so a line with too few fields cannot borrow
    // fields from the next line.
    const char *end = line_end(line);
    const char *p = line;
    for (int k = 0; k < n; ++k) {
        const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(end - p)));
        if (!colon)
            return 0;
        p = colon + 1;
    }
    // Only blanks before the value are dropped; those behind it stay part of the field.
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    const char *stop = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(end - p)));
    if (!stop)
        stop = end;
    size_t length = static_cast<size_t>(stop - p);
    // A field that does not fit is refused, not shortened, and `out` becomes empty. A missing
    // field, by contrast, leaves `out` as it was, so callers must look at the result before they
    // use it.
    if (length >= size) {
        out[0] = '\0';
        return 0;
    }
    memcpy(out, p, length);
    out[length] = '\0';
    return 1;
}

uint32_t zarvomtLoadGetNumber(const char *line, int n)
{
    char field[64];
    if (!zarvomtLoadGetField(line, n, field, sizeof field) || !field[0])
        return 0;
    char *stop = nullptr;
    // Base 0 follows the prefix: "0x10" is 16, "010" is 8 and "10" is 10. Anything left over, even
    // a trailing blank, makes the result 0, which callers cannot tell from a real 0.
    unsigned long value = strtoul(field, &stop, 0);
    return stop && *stop == '\0' ? static_cast<uint32_t>(value) : 0;
}

int zarvomtLoadVolumeId(const char *line, uint8_t *identity)
{
    char digits[kField], owner[kField], lamClass[kField];
    // The 15-character limit is checked here because the memcpy into id.owner below relies on the
    // length alone.
    if (!line || !identity || !zarvomtLoadGetField(line, 1, digits, sizeof digits) ||
        !zarvomtLoadGetField(line, 13, owner, sizeof owner) ||
        !zarvomtLoadGetField(line, 18, lamClass, sizeof lamClass) || strlen(owner) > 15)
        return 1;
    // Both names have four letters, so the copy fits in place. It must come before the owner is
    // stored in the record, and both owners then take the same branch below.
    if (strcmp(lamClass, "malvine") == 0 && strcmp(owner, "Mpaa") == 0)
        strcpy(owner, "Mpap");
    OxsDevIdUnion id;
    // The owner's remaining bytes and the parts of the union that a branch does not fill go into
    // the result as well, so they must be zero.
    memset(&id, 0, sizeof id);
    memcpy(id.owner, owner, strlen(owner));
    id.version = 1;
    // The same offset from which load_volume encodes its 40 bytes. "Mp" needs 16 hex digits and
    // "Mpc" 32, while "Mpaa" and "Mpap" need 80, which fill everything from here to the end.
    uint8_t *idUnion = reinterpret_cast<uint8_t *>(&id) + 24;
    if (strcmp(owner, "Mp") == 0) {
        id.kind = 2;
        if (!hex_bytes(digits, id.value, 8))
            return 1;
    } else if (strcmp(owner, "Mpc") == 0) {
        id.kind = 5;
        if (!hex_bytes(digits, id.value, 16))
            return 1;
    } else if (strcmp(owner, "Mpaa") == 0 || strcmp(owner, "Mpap") == 0) {
        if (!hex_bytes(digits, idUnion, 40))
            return 1;
    } else {
        return 1;
    }
    // The caller's buffer is written only here, so it stays untouched when 1 is returned.
    memcpy(identity, &id, sizeof id);
    return 0;
}

// Four characters carry three bytes, each character being its six-bit value plus 63. "?@AB" stands
// for 0, 1, 2, 3, which makes the group 0x001083 and the bytes 00 10 83. Characters outside the
// range are reduced by the mask, not rejected.
int zarvomtLoadAsciiToBin(const char *text, uint8_t *bytes, size_t size)
{
    size_t length = strlen(text);
    if (length % 4 != 0)
        return -2;
    size_t out = 0;
    // Decoding ends quietly once `size` bytes are filled. The 255-byte inquiry takes 85 groups, or
    // 340 characters; further text is ignored, though its length still counts in the test above.
    for (size_t i = 0; i < length && out < size; i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k)
            group = group << 6 | ((static_cast<uint8_t>(text[i + k]) - 63u) & 0x3Fu);
        for (int k = 2; k >= 0 && out < size; --k)
            bytes[out++] = static_cast<uint8_t>(group >> (8 * k));
    }
    return static_cast<int>(out);
}

int zarvomtLoadArrPorts(qvmp_InBuf_t *inBuf, char **cursor, const char *, OxavLibError_t *error)
{
    const char *first = *cursor;
    ZarvomtTrace("QVMT_DEBUG zarvomt load: process arr port\n........... %.68s\n", first);
    char serial[kField];
    uint8_t key[20];
    // The serial is kept in two forms: the text to recognise the array's other lines, and its 20
    // bytes (40 digits) to be encoded for the record.
    if (!zarvomtLoadGetField(first, 6, serial, sizeof serial) || !hex_bytes(serial, key, sizeof key)) {
        fail(kMissing, MPAPI_ERR_INVALID_ARG, error);
        return -1;
    }
    // The text may begin mid-line only at the cursor; lines are found from it.
    const char *text = first;
    // A first pass to the end of the text counts the lines with this serial, so that all port
    // records can be allocated at once.
    uint32_t ports = 0;
    for (const char *l = first; l; l = next_line(l)) {
        char other[kField];
        if (begins_kind(text, l, kPortTags) && zarvomtLoadGetField(l, 6, other, sizeof other) &&
            strcmp(other, serial) == 0)
            ++ports;
    }
    auto *array =
        static_cast<qvmp_pvtArrPort_PersistData_t *>(calloc(1, sizeof(qvmp_pvtArrPort_PersistData_t)));
    // calloc with a count of 0 may return null, which would look like a lack of memory; hence at
    // least one record.
    auto *records = static_cast<qvmp_pvtPort_PersistData_t *>(
        calloc(ports ? ports : 1, sizeof(qvmp_pvtPort_PersistData_t)));
    if (!array || !records) {
        free(array);
        free(records);
        fail(kNoMemory, MPAPI_ERR_NO_MEMORY, error);
        return -1;
    }
    // The records are attached before the next exit, so that releasing the list releases them too.
    array->ports = records;
    array->nPorts = ports;
    qvmp_pvtArrPorts_PersistData_t list = {1, array};
    if (!text_field(first, 4, array->vendorId, sizeof array->vendorId) ||
        !text_field(first, 5, array->productId, sizeof array->productId) ||
        !text_field(first, 8, array->lamName, sizeof array->lamName) ||
        !base64(key, sizeof key, array->sssn, sizeof array->sssn)) {
        qvmp_PvtArrPortsPersistDataFree(&list);
        fail(kMissing, MPAPI_ERR_INVALID_ARG, error);
        return -1;
    }
    ZarvomtTrace("QVMT_DEBUG zarvomt load: process arr port data\n............     Arr Serial No = %s\n"
                 "............               VID = %s\n............               PID = %s\n"
                 "............              type = %s\n............        # of ports = %d\n",
                 array->sssn, array->vendorId, array->productId, array->lamName, static_cast<int>(ports));
    // The next `ports` array-port lines from the first: each of this array
    // fills the record at its position.
    const char *l = first, *behind = first;
    // The header does not advance the position: lines of other kinds are skipped without counting,
    // and each array-port line, whatever its serial, advances it at the bottom. Four lines of one
    // array standing together fill records 0 to 3.
    for (uint32_t position = 0; l && position < ports; l = next_line(l)) {
        if (!begins_kind(text, l, kPortTags))
            continue;
        // Never null: behind the last line it is the string end, where the caller's strstr simply
        // finds nothing.
        behind = next_line(l) ? next_line(l) : line_end(l);
        char other[kField];
        if (zarvomtLoadGetField(l, 6, other, sizeof other) && strcmp(other, serial) == 0) {
            ZarvomtTrace("QVMT_DEBUG zarvomt load: process arr port data match\n............     raw data = "
                         "%.60s\n",
                         l);
            char portText[kField];
            uint8_t portId[16];
            // The port id needs 32 hex digits. One bad line gives up the whole array before
            // anything is sent.
            if (!zarvomtLoadGetField(l, 2, portText, sizeof portText) || !hex_bytes(portText, portId, 16) ||
                !base64(portId, 16, records[position].arrayPortId, sizeof records[position].arrayPortId)) {
                qvmp_PvtArrPortsPersistDataFree(&list);
                fail(kMissing, MPAPI_ERR_INVALID_ARG, error);
                return -1;
            }
            records[position].wtQueueDepth = zarvomtLoadGetNumber(l, 3);
            ZarvomtTrace(
                "QVMT_DEBUG zarvomt load: process arr port #%d\n............              port id = %s\n"
                "............      wrt queue depth = %d\n............         port disable = %s\n",
                static_cast<int>(position + 1), records[position].arrayPortId,
                static_cast<int>(records[position].wtQueueDepth),
                records[position].arrayPortDisable ? "true" : "false");
        }
        ++position;
    }
    qvmp_pvtArrPorts_PersistData_t back{};
    qvmp_OutBuf_t out{};
    qvmp_StatusMsg_t status;
    int result = ZarvomtArrPortsPersistCmd(inBuf, &list, &back, &out, &status);
    ZarvomtTrace(
        "QVMT zarvomtLoad ArrPortPersist mux => stat %d\n                                  err: stat=%d, "
        "no=%x\n",
        result, static_cast<int>(status.errStatus), status.errNo);
    if (result != 0) {
        ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, status.data, "qv_loadsave", __LINE__);
        zarvomtLoadPending = MPAPI_ERR_INTERNAL;
    }
    qvmp_OutBufFreeLists(&out);
    qvmp_PvtArrPortsPersistDataFree(&back);
    qvmp_PvtArrPortsPersistDataFree(&list);
    *cursor = const_cast<char *>(behind);
    // The cursor has moved even when the request failed, so the caller can go on with the next
    // array; the exits with -1 above leave it alone. A -1 from the request itself is passed on and
    // ends the load in the caller just like a format error.
    if (result == 0)
        ZarvomtTrace("QVMT_DEBUG zarvomt load: cursor pos @ \"%.40s...\"\n", *cursor);
    return result;
}

// Works in three passes over the whole text: volumes with their paths, then array ports, then
// extensions. What was sent before a stop is not taken back.
void zarvomtLoadOldText(char *text, qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    size_t length = strlen(text);
    // The last line's line feed ends the text; a last byte that is no line
    // feed is data and stays.
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
    // Checked before any request is sent, so a text of another kind changes nothing.
    if (strncmp(text, "global:version", 14) != 0) {
        fail(kCorrupt, MPAPI_ERR_INVALID_ARG, error);
        return;
    }
    bool anyVolume = false;
    for (const char *at = strstr(text, "volume"); at;) {
        anyVolume = true;
        VolumeEnd end = load_volume(text, at, inBuf, error);
        if (end == VOLUME_STOP)
            return;
        const char *after = next_line(at);
        // The volumes also end where an "adapter" line directly follows one, even if the word
        // "volume" occurs again further on.
        bool last = !after || strncmp(after, "adapter", 7) == 0 || !strstr(after, "volume");
        // A failed volume in the middle only leaves its pending error; a failure of the last one
        // also keeps the array ports and extensions from being sent.
        if (last && end == VOLUME_FAILED)
            return;
        at = last ? nullptr : strstr(after, "volume");
    }
    char *cursor = strstr(text, "arrPort");
    // Array ports are required only when there were volumes; a text with neither goes straight on
    // to the extensions.
    if (!cursor && anyVolume) {
        fail(kMissing, MPAPI_ERR_INVALID_ARG, error);
        return;
    }
    while (cursor) {
        if (!begins_kind(text, cursor, kPortTags)) {
            fail(kCorrupt, MPAPI_ERR_INVALID_ARG, error);
            return;
        }
        int result = zarvomtLoadArrPorts(inBuf, &cursor, "arrPort", error);
        if (result == -1)
            return;
        // The cursor is behind at least the line just handled, so each round makes progress. As
        // with volumes, a failed request for the last array ends the load before the extensions.
        char *next = strstr(cursor, "arrPort");
        if (!next && result != 0)
            return;
        cursor = next;
    }
    // Extensions are optional: without any the loop does not run and no error is set.
    for (const char *at = strstr(text, "mpext_cfg"); at;) {
        if (!begins_kind(text, at, kExtTags)) {
            fail(kCorrupt, MPAPI_ERR_INVALID_ARG, error);
            return;
        }
        if (load_extension(at, inBuf, error) < 0)
            return;
        // The search resumes at the next line, so the word occurring again inside the line just
        // handled is not taken for another extension.
        const char *after = next_line(at);
        at = after ? strstr(after, "mpext_cfg") : nullptr;
    }
}
