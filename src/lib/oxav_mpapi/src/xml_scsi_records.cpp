// The device name, command record and completion record of XML method 8.
#include "oxav_mpapi/qvmp_scsi.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// A base64 leaf of any length decoded into a new buffer (freed with free);
// false, with nothing handed back, when it is missing, "NULL VALUE" or does
// not decode.
bool read_base64(MpapiXmlReader *r, const char *name, uint8_t **bytes, size_t *count)
{
    *bytes = nullptr;
    *count = 0;
    // With no buffer given, the reader hands back an allocated text, which is freed here on both
    // the failing and the normal way out.
    char *text = nullptr;
    if (!QvXmlReadText(r, name, nullptr, 0, &text) || strcmp(text, "NULL VALUE") == 0) {
        free(text);
        return false;
    }
    // Upper bound of the decoded size: 24 characters give (72 + 3) / 4 = 18 bytes, even if padding
    // lowers the real count to 16. The extra byte in calloc keeps the request above zero for an
    // empty text.
    size_t length = strlen(text), size = (3 * length + 3) / 4;
    auto *decoded = static_cast<uint8_t *>(calloc(size + 1, 1));
    size_t n = decoded ? OxavUtilBase64ToUchar(text, length, decoded, size) : 0;
    free(text);
    // A count of 0 stands for a failed allocation, an empty text and a text that does not decode,
    // so one test covers all three.
    if (n == 0) {
        free(decoded);
        return false;
    }
    *bytes = decoded;
    *count = n;
    return true;
}

// The record keeps the buffer's address as an integer; the detour through uintptr_t turns it back
// into a pointer, and 0 becomes null.
uint8_t *data_of(const ZarvoSCSICdb_t *cdb)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(cdb->pExtendedData));
}

} // namespace

// Writes the record as one && chain, so the first failing call stops it and leaves the elements
// opened so far unclosed; after a 0 the document is incomplete. Unsigned words go out as signed
// ones and the reader casts them back, so 0xFFFFFFFF travels as -1 and returns unchanged.
int qvmp_ZarvoSCSIStatusStruct2Xml(MpapiXmlWriter *w, const ZarvoSCSIStatus_t *s)
{
    if (!w || !s)
        return 0;
    return QvXmlStartElement(w, "status") && QvXmlStartElement(w, "ZarvoSCSIStatus_t") &&
                   QvXmlWriteInt32(w, "cmdStatus", static_cast<int32_t>(s->cmdStatus)) &&
                   QvXmlWriteUint32(w, "scsiStatus", s->scsiStatus, QVXML_TYPE_UINT32) &&
                   QvXmlWriteInt32(w, "nBytesXfered", static_cast<int32_t>(s->nBytesXfered)) &&
                   QvXmlWriteBase64(w, "arSenseData", s->arSenseData, sizeof s->arSenseData) &&
                   QvXmlWriteInt32(w, "nSenseBytesXfered", static_cast<int32_t>(s->nSenseBytesXfered)) &&
                   QvXmlWriteInt32(w, "platformDetail", static_cast<int32_t>(s->platformDetail)) &&
                   QvXmlEndElement(w, "ZarvoSCSIStatus_t") && QvXmlEndElement(w, "status")
               ? 1
               : 0;
}

// The record is not const because a missing data buffer is allocated here and stored in it. The
// length must lie between 0 and QVMP_SCSI_DATA_MAX; this is checked before anything is written.
int qvmp_ZarvoSCSICdbStruct2Xml(MpapiXmlWriter *w, ZarvoSCSICdb_t *cdb)
{
    if (!w || !cdb || cdb->nExtendedDataBytes < 0 || cdb->nExtendedDataBytes > QVMP_SCSI_DATA_MAX)
        return 0;
    if (!QvXmlStartElement(w, "cdb") || !QvXmlStartElement(w, "ZarvoSCSICdb_t") ||
        !QvXmlWriteBase64(w, "arCommandBytes", cdb->arCommandBytes, sizeof cdb->arCommandBytes) ||
        !QvXmlWriteInt32(w, "nCommandBytes", cdb->nCommandBytes))
        return 0;
    // A length of zero writes neither pExtendedData nor nExtendedDataBytes.
    if (cdb->nExtendedDataBytes != 0) {
        const size_t n = static_cast<size_t>(cdb->nExtendedDataBytes);
        bool supplied = false;
        if (!cdb->pExtendedData) {
            // Room for what a read brings back; the record owns it now.
            void *buffer = calloc(n, 1);
            if (!buffer)
                return 0;
            // Stored before anything else can fail, so the buffer stays reachable through the
            // record and whoever owns the record frees it even when this call returns 0.
            cdb->pExtendedData = reinterpret_cast<uintptr_t>(buffer);
            supplied = true;
        }
        if (!QvXmlWriteBase64(w, "pExtendedData", data_of(cdb), n))
            return 0;
        // The value is the same either way and fits both types after the range check; only the
        // declared type of the leaf tells a buffer supplied here from one the caller brought.
        int ok = supplied
                     ? QvXmlWriteInt32(w, "nExtendedDataBytes", cdb->nExtendedDataBytes)
                     : QvXmlWriteUint32(w, "nExtendedDataBytes",
                                        static_cast<uint32_t>(cdb->nExtendedDataBytes), QVXML_TYPE_UINT32);
        if (!ok)
            return 0;
    }
    return QvXmlWriteInt32(w, "flags", static_cast<int32_t>(cdb->flags)) &&
                   QvXmlWriteInt32(w, "timeout", static_cast<int32_t>(cdb->timeout)) &&
                   QvXmlEndElement(w, "ZarvoSCSICdb_t") && QvXmlEndElement(w, "cdb")
               ? 1
               : 0;
}

int qvmp_StrNameStruct2Xml(MpapiXmlWriter *w, const char *name)
{
    if (!w || !name)
        return 0;
    // Looking one character past the limit is enough to tell a name of exactly QVMP_SCSI_NAME_MAX
    // characters, which is accepted, from a longer one, without scanning further.
    size_t length = strnlen(name, QVMP_SCSI_NAME_MAX + 1);
    if (length > QVMP_SCSI_NAME_MAX)
        return 0;
    return QvXmlStartElement(w, "devNames") && QvXmlStartElement(w, "qvmp_strName_t") &&
                   QvXmlWriteText(w, "devNames", name, length + 1) && QvXmlEndElement(w, "qvmp_strName_t") &&
                   QvXmlEndElement(w, "devNames")
               ? 1
               : 0;
}

// Leaves that are missing do not fail the call: the result depends on entering and leaving the two
// elements. Except for scsiStatus, a missing leaf keeps what the record held, so the caller should
// initialise the record first.
int qvmp_ZarvoSCSIStatusXml2Struct(MpapiXmlReader *r, ZarvoSCSIStatus_t *s)
{
    if (!r || !s || !QvXmlPushElement2(r, "status", "ZarvoSCSIStatus_t"))
        return 0;
    int32_t word = 0;
    if (QvXmlReadInt32(r, "cmdStatus", &word))
        s->cmdStatus = static_cast<uint32_t>(word);
    // Starts at 0, so a missing leaf clears the status. The cast keeps the low byte: 0x102 would
    // be stored as 2.
    uint32_t scsi = 0;
    QvXmlReadUint32(r, "scsiStatus", &scsi);
    s->scsiStatus = static_cast<uint8_t>(scsi);
    if (QvXmlReadInt32(r, "nBytesXfered", &word))
        s->nBytesXfered = static_cast<uint32_t>(word);
    uint8_t *sense = nullptr;
    size_t n = 0;
    if (read_base64(r, "arSenseData", &sense, &n)) {
        // Cleared before the copy so that shorter sense data is followed by zeros and not by old
        // bytes; longer data is cut to the field.
        memset(s->arSenseData, 0, sizeof s->arSenseData);
        memcpy(s->arSenseData, sense, n < sizeof s->arSenseData ? n : sizeof s->arSenseData);
        free(sense);
    }
    if (QvXmlReadInt32(r, "nSenseBytesXfered", &word))
        s->nSenseBytesXfered = static_cast<uint32_t>(word);
    if (QvXmlReadInt32(r, "platformDetail", &word))
        s->platformDetail = static_cast<uint32_t>(word);
    int popped = QvXmlPopElement(r, "ZarvoSCSIStatus_t") && QvXmlPopElement(r, "status");
    return popped ? 1 : 0;
}

// The record must come in initialised: its old pExtendedData is freed here, so it has to be 0 or a
// buffer from the malloc family. On success the record owns the new buffer. If the command bytes
// cannot be read, the remaining fields, the old buffer included, are left as they were.
int qvmp_ZarvoSCSICdbXml2Struct(MpapiXmlReader *r, ZarvoSCSICdb_t *cdb)
{
    if (!r || !cdb || !QvXmlPushElement2(r, "cdb", "ZarvoSCSICdb_t"))
        return 0;
    memset(cdb->arCommandBytes, 0, sizeof cdb->arCommandBytes);
    uint8_t *bytes = nullptr;
    size_t n = 0;
    // The command bytes must decode to the full array; unlike the sense data, a shorter run is
    // refused and not padded. The array was zeroed above, so a failure leaves zeros in it.
    int ok = read_base64(r, "arCommandBytes", &bytes, &n) && n == sizeof cdb->arCommandBytes;
    if (ok)
        memcpy(cdb->arCommandBytes, bytes, sizeof cdb->arCommandBytes);
    free(bytes);
    if (ok) {
        // Collecting results with &= lets the later leaves be read after one has failed, so the
        // record can be partly filled when the call returns 0.
        ok &= QvXmlReadInt32(r, "nCommandBytes", &cdb->nCommandBytes);
        ok &= QvXmlReadInt32(r, "nExtendedDataBytes", &cdb->nExtendedDataBytes);
        uint8_t *data = nullptr;
        size_t got = 0;
        ok &= read_base64(r, "pExtendedData", &data, &got);
        // The old buffer goes before the new length is judged, and the pointer is zeroed at once,
        // so no failure below leaves a freed address in the record.
        free(data_of(cdb));
        cdb->pExtendedData = 0;
        // The length is the peer's: a buffer is made only within the
        // bounds every command keeps to.
        if (data && cdb->nExtendedDataBytes > 0 && cdb->nExtendedDataBytes <= QVMP_SCSI_DATA_MAX) {
            // The buffer takes the declared length, not the decoded one: 36 decoded bytes with a
            // length of 512 give those 36 followed by 476 zeros, and surplus data is cut.
            const size_t size = static_cast<size_t>(cdb->nExtendedDataBytes);
            void *buffer = calloc(size, 1);
            if (buffer) {
                memcpy(buffer, data, got < size ? got : size);
                cdb->pExtendedData = reinterpret_cast<uintptr_t>(buffer);
            } else {
                ok = 0;
            }
        } else if (cdb->nExtendedDataBytes != 0) {
            // Reached with a nonzero length that is negative, above the limit or without data; the
            // record then keeps a length but no buffer, hence the failure.
            ok = 0;
        }
        free(data);
        int32_t word = 0;
        int read = QvXmlReadInt32(r, "flags", &word);
        if (read)
            cdb->flags = static_cast<uint32_t>(word);
        ok &= read;
        read = QvXmlReadInt32(r, "timeout", &word);
        if (read)
            cdb->timeout = static_cast<uint32_t>(word);
        ok &= read;
    }
    // Leaves the elements even after a bad leaf, so the reader is back where it was on entry.
    int popped = QvXmlPopElement(r, "ZarvoSCSICdb_t") && QvXmlPopElement(r, "cdb");
    return ok && popped ? 1 : 0;
}

// The name must have room for QVMP_SCSI_NAME_BYTES characters, since that is the capacity given to
// the reader.
int qvmp_StrNameXml2Struct(MpapiXmlReader *r, char *name)
{
    if (!r || !name || !QvXmlPushElement2(r, "devNames", "qvmp_strName_t"))
        return 0;
    int ok = QvXmlReadText(r, "devNames", name, QVMP_SCSI_NAME_BYTES, nullptr);
    int popped = QvXmlPopElement(r, "qvmp_strName_t") && QvXmlPopElement(r, "devNames");
    return ok && popped ? 1 : 0;
}
