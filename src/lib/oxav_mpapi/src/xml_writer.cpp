// The typed XML writer: an indented document in a memory buffer, leaf by
// leaf, marked as the current stream version's dialect asks.
//
// Layout: every start tag begins a new line indented one unit per counted
// open element; a leaf's value and end tag follow its start tag on the same
// line; an element holding elements ends on a line of its own. "xvl" is
// written inline and never counted.
#include "oxav_mpapi/qvxml.h"

#include "xml_common.h"

#include <libxml/xmlwriter.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Builds one XML document in memory through libxml2's text writer: QvXmlWriterOpen creates the
// state and starts the "application" element, callers add elements and leaves, and
// QvXmlWriterClose ends "application" and hands out a copy of the text. Typed writers turn a value
// into text, open the leaf, and pass the text through write_value or write_bare to
// QvXmlWriteString. Each step asks QvXmlGetCurrentVersion again, so the version has to stay the
// same while a document is open. Functions return 1 or 0, and a failure part-way leaves what was
// already written in the buffer.
struct MpapiXmlWriter {
    xmlTextWriterPtr writer;
    // The libxml writer does not own this buffer and still flushes into it while being freed, so
    // the buffer is released after the writer.
    xmlBufferPtr buffer;
    // Counts the open elements except "xvl"; it is 1 once only "application" is open.
    int32_t depth;
    int32_t closingLine; // the last thing written was an end tag or a line break
};

namespace
{

const xmlChar *x(const char *s)
{
    return reinterpret_cast<const xmlChar *>(s);
}

bool is_xvl(const char *name)
{
    return strcmp(name, "xvl") == 0;
}

// The value with every control character other than tab, line feed and
// carriage return as "?"; null when memory is short.
char *sanitized(const char *text, size_t length, bool *changed)
{
    // Each bad byte is replaced by one "?", so the length never changes: "a", 0x01, "b" becomes
    // "a?b". Markup characters are left alone because libxml escapes them later.
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy)
        return nullptr;
    *changed = false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
            copy[i] = '?';
            *changed = true;
        } else {
            copy[i] = text[i];
        }
    }
    copy[length] = '\0';
    return copy;
}

bool needs_sanitising(const char *text)
{
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return true;
    }
    return false;
}

// Works only while the start tag is still open, so attributes have to come before any text, child
// element or line break.
int attribute(MpapiXmlWriter *w, const char *name, const char *value)
{
    return xmlTextWriterWriteAttribute(w->writer, x(name), x(value)) >= 0;
}

// The value of a leaf after its start tag, marked as the dialect asks.
int write_value(MpapiXmlWriter *w, const char *text, size_t size, int type, const char *displayName,
                const char *displayValue)
{
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    // Version 0.0 and everything from 0.4 up carry the display texts as attributes, which is why
    // they are written before the value closes the start tag.
    if (major != 0 || minor == 0 || minor >= 4) {
        if (displayName && !attribute(w, "xdn", displayName))
            return 0;
        if (displayValue && !attribute(w, "xdv", displayValue))
            return 0;
        return QvXmlWriteString(w, text, size, type);
    }
    // The type attribute of 0.1 is added by QvXmlWriteString, and the display texts are dropped
    // here and in 0.2.
    if (minor == 1)
        return QvXmlWriteString(w, text, size, type);
    // An empty marker element precedes the value, so an INT32 leaf a of 5 reads <a><xvl
    // type="INT32"/>5</a>.
    if (minor == 2) {
        if (!QvXmlStartElement(w, "xvl") || !attribute(w, "type", QvXmlTypeText(type)) ||
            !QvXmlEndElement(w, "xvl"))
            return 0;
        return QvXmlWriteString(w, text, size, type);
    }
    // 0.3: display texts as child elements after the value.
    if (!QvXmlWriteString(w, text, size, type))
        return 0;
    // The nested call comes back to write_value with null display texts, so the recursion stops
    // after one level. Its end tag sets closingLine, which moves the outer leaf's end tag to a
    // line of its own.
    if (displayName && !QvXmlWriteText(w, "xdn", displayName, strlen(displayName)))
        return 0;
    if (displayValue && !QvXmlWriteText(w, "xdv", displayValue, strlen(displayValue)))
        return 0;
    return 1;
}

// The bare value of a 64-bit leaf (types 4 and 5): marked in 0.1 and 0.2
// only, without display texts.
int write_bare(MpapiXmlWriter *w, const char *text, int type)
{
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    if (major == 0 && minor == 2) {
        if (!QvXmlStartElement(w, "xvl") || !attribute(w, "type", QvXmlTypeText(type)) ||
            !QvXmlEndElement(w, "xvl"))
            return 0;
    }
    return QvXmlWriteString(w, text, strlen(text), type);
}

// With extra 16 there is room for the longest suffix built here, 12 characters as in
// "_4294967295_" or "_Array_Count", plus the terminator, so snprintf cannot cut a name short.
bool fits(const char *name, size_t extra)
{
    return name && strlen(name) + extra < QVXML_NAME_BYTES;
}

} // namespace

const char *QvXmlTypeText(int type)
{
    static const char *const kTexts[] = {"TEXT",   "INT32", "UINT32", "INT64",
                                         "UINT64", "DBLE",  "BOOL",   "HNDL64"};
    // Types count from 1, so 1 gives "TEXT" and 8 gives "HNDL64"; anything outside that range
    // gives "UNKNOWN" instead of reading past the table.
    return type >= 1 && type <= 8 ? kTexts[type - 1] : "UNKNOWN";
}

int QvXmlNewLineIndent(MpapiXmlWriter *w)
{
    if (!w)
        return 0;
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    const char *unit = major == 0 && minor <= 3 ? "\t" : " ";
    if (xmlTextWriterWriteRaw(w->writer, x("\n")) < 0)
        return 0;
    for (int32_t i = 0; i < w->depth; ++i)
        if (xmlTextWriterWriteRaw(w->writer, x(unit)) < 0)
            return 0;
    // Makes the parent's end tag start a new line too, even when only a comment was written inside
    // it.
    w->closingLine = 1;
    return 1;
}

int QvXmlStartElement(MpapiXmlWriter *w, const char *name)
{
    if (!w || !name)
        return 0;
    const bool xvl = is_xvl(name);
    // The break is written before depth grows, so the start tag is indented by the number of its
    // ancestors.
    if (!xvl && !QvXmlNewLineIndent(w))
        return 0;
    if (xmlTextWriterStartElement(w->writer, x(name)) < 0)
        return 0;
    if (!xvl)
        w->depth++;
    // An end tag that comes next, or after plain text, stays on this line.
    w->closingLine = 0;
    return 1;
}

// The name only tells "xvl" from other elements; libxml closes whichever element is innermost, so
// callers must end elements in reverse order of starting them.
int QvXmlEndElement(MpapiXmlWriter *w, const char *name)
{
    if (!w || !name)
        return 0;
    const bool xvl = is_xvl(name);
    // Lowered before the indent below, so that the end tag lines up with its start tag.
    if (!xvl)
        w->depth--;
    if (w->closingLine && !QvXmlNewLineIndent(w))
        return 0;
    if (xmlTextWriterEndElement(w->writer) < 0)
        return 0;
    // After "xvl" the flag stays 0, which keeps the value and end tag of the enclosing leaf on the
    // same line.
    if (!xvl)
        w->closingLine = 1;
    return 1;
}

int QvXmlWriteString(MpapiXmlWriter *w, const char *text, size_t size, int type)
{
    if (!w || !text)
        return 0;
    size_t length = strlen(text);
    // size is an upper bound on the text, not its length: the text is read up to its terminator
    // and refused if longer than size.
    if (size < length)
        return 0;
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    if (major == 0 && minor == 1 && !attribute(w, "type", QvXmlTypeText(type)))
        return 0;
    bool changed = false;
    char *clean = sanitized(text, length, &changed);
    if (!clean)
        return 0;
    int ok = xmlTextWriterWriteString(w->writer, x(clean)) >= 0;
    free(clean);
    return ok;
}

// For 0.0 to 0.2 this must be called while the start tag is open; later versions write nothing and
// succeed. In 0.1 QvXmlWriteString adds the same attribute, so using both on one element would
// write it twice.
int QvXmlWriteTypeAttr(MpapiXmlWriter *w, int type)
{
    if (!w)
        return 0;
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    if (major == 0 && minor <= 2)
        return attribute(w, "type", QvXmlTypeText(type));
    return 1;
}

int QvXmlStartArrayItem(MpapiXmlWriter *w, const char *name, uint32_t index)
{
    if (!w || !fits(name, 16))
        return 0;
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    // Only 0.1 wraps array items: name "fan" and index 3 open "fan_3_". Other versions return 1
    // with nothing opened, so the caller must end an item only in 0.1.
    if (major != 0 || minor != 1)
        return 1;
    char item[QVXML_NAME_BYTES];
    snprintf(item, sizeof item, "%s_%u_", name, index);
    return QvXmlStartElement(w, item);
}

// Leaves the element open after the value, as the other Begin functions do, so the caller can add
// children and must then call QvXmlEndElement. A null writer or name is refused by
// QvXmlStartElement before write_value runs.
int QvXmlBeginInt32(MpapiXmlWriter *w, const char *name, int32_t value, const char *displayName,
                    const char *displayValue)
{
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return QvXmlStartElement(w, name) &&
           write_value(w, text, sizeof text, QVXML_TYPE_INT32, displayName, displayValue);
}

int QvXmlWriteInt32(MpapiXmlWriter *w, const char *name, int32_t value)
{
    return QvXmlBeginInt32(w, name, value, nullptr, nullptr) && QvXmlEndElement(w, name);
}

int QvXmlBeginUint32(MpapiXmlWriter *w, const char *name, uint32_t value, int type, const char *displayName,
                     const char *displayValue)
{
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    return QvXmlStartElement(w, name) && write_value(w, text, sizeof text, type, displayName, displayValue);
}

int QvXmlWriteUint32(MpapiXmlWriter *w, const char *name, uint32_t value, int type)
{
    return QvXmlBeginUint32(w, name, value, type, nullptr, nullptr) && QvXmlEndElement(w, name);
}

int QvXmlBeginUint64(MpapiXmlWriter *w, const char *name, uint64_t value)
{
    char text[24];
    // Written as lowercase hexadecimal without a prefix, so 255 becomes "ff"; the longest value
    // takes 16 digits.
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return QvXmlStartElement(w, name) && write_bare(w, text, QVXML_TYPE_UINT64);
}

int QvXmlWriteUint64(MpapiXmlWriter *w, const char *name, uint64_t value)
{
    return QvXmlBeginUint64(w, name, value) && QvXmlEndElement(w, name);
}

// Takes the same hexadecimal form as QvXmlBeginUint64 but is marked as INT64 where the dialect
// shows types.
int QvXmlWriteTimeStamp(MpapiXmlWriter *w, uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return QvXmlStartElement(w, "timeStamp") && write_bare(w, text, QVXML_TYPE_INT64) &&
           QvXmlEndElement(w, "timeStamp");
}

int QvXmlBeginText(MpapiXmlWriter *w, const char *name, const char *text, size_t maxLength, int type,
                   const char *displayName, const char *displayValue)
{
    if (!text)
        return 0;
    size_t length = strlen(text);
    // A value that needs sanitising must be shorter than its maximum.
    if (length > maxLength || (length == maxLength && needs_sanitising(text)))
        return 0;
    return QvXmlStartElement(w, name) && write_value(w, text, maxLength, type, displayName, displayValue);
}

int QvXmlWriteText(MpapiXmlWriter *w, const char *name, const char *text, size_t maxLength)
{
    const char *value = text ? text : "NULL VALUE";
    // The placeholder brings its own limit, so a maxLength below its 10 characters does not reject
    // it.
    size_t max = text ? maxLength : strlen(value);
    return QvXmlBeginText(w, name, value, max, QVXML_TYPE_TEXT, nullptr, nullptr) && QvXmlEndElement(w, name);
}

int QvXmlWriteBase64(MpapiXmlWriter *w, const char *name, const uint8_t *bytes, size_t count)
{
    if (!w || !name || !bytes || count == 0)
        return 0;
    // Room for padded Base64 and its terminator: 1 byte gives 5, and 4 bytes give 9, exactly 8
    // characters plus the terminator.
    size_t size = (4 * count + 2) / 3 + 3;
    char *text = static_cast<char *>(malloc(size));
    if (!text)
        return 0;
    // Encoding comes first, so a failed conversion leaves the document untouched.
    int ok = OxavUtilUcharToBase64(bytes, count, text, size) > 0 && QvXmlStartElement(w, name) &&
             QvXmlWriteString(w, text, size, QVXML_TYPE_BASE64) && QvXmlEndElement(w, name);
    free(text);
    return ok;
}

// The section element stays open for its contents; the caller ends it.
int QvXmlWriteSubSectionVersion(MpapiXmlWriter *w, const char *name, uint32_t major, uint32_t minor)
{
    return QvXmlStartElement(w, name) &&
           QvXmlWriteUint32(w, "SubSectionMajorVersion", major, QVXML_TYPE_UINT32) &&
           QvXmlWriteUint32(w, "SubSectionMinorVersion", minor, QVXML_TYPE_UINT32);
}

// For "fan" this writes "fan_ArrayInfo" holding one leaf, "fan_Array_Count".
int QvXmlWriteArrayInfo(MpapiXmlWriter *w, const char *name, uint32_t count)
{
    if (!fits(name, 16))
        return 0;
    char info[QVXML_NAME_BYTES], leaf[QVXML_NAME_BYTES];
    snprintf(info, sizeof info, "%s_ArrayInfo", name);
    snprintf(leaf, sizeof leaf, "%s_Array_Count", name);
    return QvXmlStartElement(w, info) && QvXmlWriteUint32(w, leaf, count, QVXML_TYPE_UINT32) &&
           QvXmlEndElement(w, info);
}

int QvXmlWriteInterfaceVersion(MpapiXmlWriter *w)
{
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    char text[16];
    // The version leaves carry their type in every dialect.
    if (!QvXmlStartElement(w, "XMLInterfaceVersion") || !QvXmlStartElement(w, "major") ||
        !attribute(w, "type", "UINT32"))
        return 0;
    snprintf(text, sizeof text, "%u", major);
    // Goes straight to libxml because QvXmlWriteString would add a second type attribute in 0.1.
    if (xmlTextWriterWriteString(w->writer, x(text)) < 0 || !QvXmlEndElement(w, "major") ||
        !QvXmlStartElement(w, "minor") || !attribute(w, "type", "UINT32"))
        return 0;
    snprintf(text, sizeof text, "%u", minor);
    return xmlTextWriterWriteString(w->writer, x(text)) >= 0 && QvXmlEndElement(w, "minor") &&
           QvXmlEndElement(w, "XMLInterfaceVersion");
}

int QvXmlWriteVersionInfo(MpapiXmlWriter *w, const char *name, const OxavVersionInfo_t *v)
{
    return v && QvXmlStartElement(w, name) && QvXmlStartElement(w, "OxavVersionInfo_t") &&
           QvXmlWriteInt32(w, "major", v->major) && QvXmlWriteInt32(w, "minor", v->minor) &&
           QvXmlWriteInt32(w, "patch", v->patch) && QvXmlWriteInt32(w, "build", v->build) &&
           QvXmlWriteInt32(w, "servicePack", v->servicePack) && QvXmlWriteInt32(w, "hotfix", v->hotfix) &&
           QvXmlEndElement(w, "OxavVersionInfo_t") && QvXmlEndElement(w, name);
}

int QvXmlWriteComment(MpapiXmlWriter *w, const char *text)
{
    if (!w || !text || !QvXmlNewLineIndent(w))
        return 0;
    return xmlTextWriterWriteComment(w->writer, x(text)) >= 0;
}

int QvXmlStartDocument(MpapiXmlWriter *w)
{
    if (!w || xmlTextWriterStartDocument(w->writer, "1.0", "ISO-8859-1", nullptr) < 0)
        return 0;
    w->depth = 0;
    w->closingLine = 0;
    // "application" is left open on success, so everything the caller writes lands inside it until
    // QvXmlWriterClose ends it.
    return QvXmlStartElement(w, "application") && QvXmlWriteInterfaceVersion(w);
}

int QvXmlWriterOpen(MpapiXmlWriter **writer)
{
    if (!writer)
        return 0;
    *writer = nullptr;
    QvXmlStartLibrary();
    auto *w = static_cast<MpapiXmlWriter *>(calloc(1, sizeof(MpapiXmlWriter)));
    if (!w)
        return 0;
    w->buffer = xmlBufferCreate();
    // A document grows leaf by leaf: the buffer doubles, so that writing
    // stays linear in the document's size.
    if (w->buffer)
        xmlBufferSetAllocationScheme(w->buffer, XML_BUFFER_ALLOC_DOUBLEIT);
    w->writer = w->buffer ? xmlNewTextWriterMemory(w->buffer, 0) : nullptr;
    // The caller's pointer is set only after the document has started, so a failure at any step
    // leaves it null and releases whatever was created.
    if (!w->writer || !QvXmlStartDocument(w)) {
        if (w->writer)
            xmlFreeTextWriter(w->writer);
        if (w->buffer)
            xmlBufferFree(w->buffer);
        free(w);
        return 0;
    }
    *writer = w;
    return 1;
}

int QvXmlWriterClose(MpapiXmlWriter **writer, size_t *size, char **text)
{
    // These refusals leave the writer open; past this point it is freed and the caller's pointer
    // cleared, even on failure.
    if (!writer || !*writer || !text)
        return 0;
    MpapiXmlWriter *w = *writer;
    *text = nullptr;
    char *copy = nullptr;
    size_t allocation = 0;
    // Ends just one element, so the caller must already have closed all others. The flush moves
    // libxml's pending output into the buffer before its length is read.
    if (QvXmlEndElement(w, "application") && xmlTextWriterFlush(w->writer) >= 0) {
        size_t length = static_cast<size_t>(xmlBufferLength(w->buffer));
        // At least one byte more than the text, and calloc zeroes it, so the copy is terminated. A
        // 3000-byte text in a 4096-byte buffer gives 4096, the rest being zeros.
        allocation = w->buffer->size > length ? w->buffer->size : length + 1;
        copy = static_cast<char *>(calloc(1, allocation));
        if (copy)
            memcpy(copy, xmlBufferContent(w->buffer), length);
    }
    // The writer goes whatever the outcome: a document that cannot be ended
    // is of no use to anyone.
    xmlFreeTextWriter(w->writer);
    xmlBufferFree(w->buffer);
    free(w);
    *writer = nullptr;
    if (!copy)
        return 0;
    *text = copy;
    // Reports the size of the allocation, not the length of the text; use strlen for that. The
    // caller owns the text and releases it with free.
    if (size)
        *size = allocation;
    return 1;
}
