// Array items and fields of the record writers and readers.
#include "xml_record_items.h"

#include <stdio.h>
#include <string.h>

// Copies the field into a local buffer first, because the text writer is handed a terminated
// string and a full field may have no terminator.
int QvXmlWriteFieldText(MpapiXmlWriter *w, const char *name, const char *field, size_t size)
{
    char buffer[4097];
    if (!field || size >= sizeof buffer)
        return 0;
    // strnlen stops at size, so an 8-byte field holding 8 characters gives n = 8 and the
    // terminator lands in buffer[8].
    size_t n = strnlen(field, size);
    memcpy(buffer, field, n);
    buffer[n] = '\0';
    return QvXmlWriteText(w, name, buffer, size);
}

int QvXmlEndArrayItem(MpapiXmlWriter *w, const char *name, uint32_t index)
{
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    if (major != 0 || minor != 1)
        return 1;
    // The wrapper name carries the index: item 3 of "pvtPathInfo" ends "pvtPathInfo_3_".
    char wrapper[QVXML_NAME_BYTES];
    snprintf(wrapper, sizeof wrapper, "%s_%u_", name, index);
    return QvXmlEndElement(w, wrapper);
}

bool QvXmlRecordItemPresent(MpapiXmlReader *r, const char *name, const char *record, const char *leaf,
                            uint32_t index)
{
    char probe[512];
    if (!QvXmlPushArrayItem(r, name, index))
        return false;
    bool present;
    if (record) {
        present = QvXmlPushElement2(r, name, record) != 0;
        present = present && QvXmlReadText(r, leaf, probe, sizeof probe, nullptr);
        QvXmlPopElement(r, record);
        QvXmlPopElement(r, name);
    } else {
        present = QvXmlReadText(r, leaf, probe, sizeof probe, nullptr) != 0;
    }
    // Steps back out of the item whether or not the leaf was found, so the caller goes on reading
    // from the array's parent.
    QvXmlPopArrayItem(r, name, index);
    return present;
}
