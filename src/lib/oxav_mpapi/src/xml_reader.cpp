// The typed XML reader: a parsed document, the current path the record
// readers push and pop, and the cursor that finds the path's elements in
// the tree; an XPath context (with its object cache) answers the paths the
// cursor does not.
//
// Requests reach the reader from remote consoles, so a document is parsed
// without network access and refused when it carries a DTD (no writer of
// this system makes one): no entity can expand when a leaf is read.
#include "oxav_mpapi/qvxml.h"

#include "oxav_mpapi/oxav_util.h"
#include "xml_common.h"
#include "xml_cursor.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct MpapiXmlReader {
    xmlDocPtr doc;
    xmlXPathContextPtr xpath;
    char path[QVXML_PATH_BYTES]; // steps each ending in "/", relative to the root
    int32_t pending;             // an array item waits for the next push or leaf read
    int32_t pendingIndex;
    QvXmlCursor cursor; // follows every change of `path`
};

namespace
{

// Objects of each kind the XPath cache keeps, for documents whose paths
// the cursor does not answer.
constexpr int kXPathCache = 1000;

bool dialect_01()
{
    uint32_t major, minor;
    QvXmlGetCurrentVersion(&major, &minor);
    return major == 0 && minor == 1;
}

bool append(MpapiXmlReader *r, const char *step)
{
    size_t have = strlen(r->path), add = strlen(step);
    if (have + add + 1 > sizeof r->path)
        return false;
    memcpy(r->path + have, step, add + 1);
    return true;
}

void cut(MpapiXmlReader *r, size_t length)
{
    r->path[length] = '\0';
    QvXmlCursorCut(&r->cursor, length);
}

bool ends_with(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && strcmp(s + n - m, suffix) == 0;
}

// The first node (in document order) the query selects, or null.
xmlNodePtr first_query_node(MpapiXmlReader *r, const char *query)
{
    xmlXPathObjectPtr o = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(query), r->xpath);
    xmlNodePtr node = nullptr;
    if (o && o->type == XPATH_NODESET && o->nodesetval && o->nodesetval->nodeNr > 0) {
        // Node-sets of a path come in document order.
        node = o->nodesetval->nodeTab[0];
    }
    if (o)
        xmlXPathFreeObject(o);
    return node;
}

// The first element that "/application/<path><leaf>" selects (without a
// leaf, the path's own element), or null.
xmlNodePtr first_node(MpapiXmlReader *r, const char *leaf)
{
    xmlNodePtr node;
    if (QvXmlCursorSelect(&r->cursor, r->path, leaf, &node) >= 0)
        return node;
    char query[QVXML_PATH_BYTES + QVXML_NAME_BYTES + 32];
    if (leaf)
        snprintf(query, sizeof query, "/application/%s%s", r->path, leaf);
    else if (r->path[0])
        snprintf(query, sizeof query, "/application/%.*s", static_cast<int>(strlen(r->path) - 1), r->path);
    else
        snprintf(query, sizeof query, "/application");
    return first_query_node(r, query);
}

// The first text child of the element or, with `inside`, the first text
// node anywhere below it in document order.
xmlNodePtr first_text(xmlNodePtr element, bool inside)
{
    for (xmlNodePtr c = element->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            return c;
        if (inside && c->type == XML_ELEMENT_NODE)
            if (xmlNodePtr t = first_text(c, true))
                return t;
    }
    return nullptr;
}

// Reads a leaf as text into a 64-byte buffer for a numeric conversion.
bool read_number_text(MpapiXmlReader *r, const char *name, char *text)
{
    return QvXmlReadText(r, name, text, 64, nullptr) != 0;
}

// The number of an interface-version leaf, or `keep` when it is missing.
uint32_t version_number(MpapiXmlReader *r, const char *leaf, uint32_t keep)
{
    char query[QVXML_PATH_BYTES + 64];
    snprintf(query, sizeof query, "/application/%s%s", r->path, leaf);
    xmlXPathContextPtr own = xmlXPathNewContext(r->doc);
    if (!own)
        return keep;
    uint32_t value = keep;
    xmlXPathObjectPtr o = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(query), own);
    if (o && o->type == XPATH_NODESET && o->nodesetval && o->nodesetval->nodeNr > 0) {
        double d = xmlXPathCastNodeSetToNumber(o->nodesetval);
        value = isnan(d) || d < 0 ? 0 : static_cast<uint32_t>(d);
    }
    if (o)
        xmlXPathFreeObject(o);
    xmlXPathFreeContext(own);
    return value;
}

} // namespace

void QvXmlReaderFree(MpapiXmlReader **reader)
{
    if (!reader || !*reader)
        return;
    if ((*reader)->xpath)
        xmlXPathFreeContext((*reader)->xpath);
    if ((*reader)->doc)
        xmlFreeDoc((*reader)->doc);
    free(*reader);
    *reader = nullptr;
}

const char *QvXmlReaderPath(const MpapiXmlReader *r)
{
    return r ? r->path : "";
}

int QvXmlReaderOpen(MpapiXmlReader **reader, const char *text)
{
    if (!reader || !text)
        return 0;
    *reader = nullptr;
    QvXmlStartLibrary();
    auto *r = static_cast<MpapiXmlReader *>(calloc(1, sizeof(MpapiXmlReader)));
    if (!r)
        return 0;
    // Values are read trimmed and by element, so the indentation between
    // elements is never read: left out of the tree, it is a third fewer
    // nodes to build and free for a long reply.
    r->doc = xmlReadMemory(text, static_cast<int>(strlen(text)), "request.xml", nullptr,
                           XML_PARSE_COMPACT | XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR |
                               XML_PARSE_NOWARNING);
    if (!r->doc || r->doc->intSubset || r->doc->extSubset || !xmlDocGetRootElement(r->doc)) {
        QvXmlReaderFree(&r);
        return 0;
    }
    xmlXPathOrderDocElems(r->doc);
    QvXmlCursorStart(&r->cursor, r->doc);
    r->xpath = xmlXPathNewContext(r->doc);
    if (!r->xpath || xmlXPathContextSetCache(r->xpath, 1, kXPathCache, 0) != 0 ||
        !QvXmlReadInterfaceVersion(r)) {
        QvXmlReaderFree(&r);
        return 0;
    }
    *reader = r;
    return 1;
}

int QvXmlPushElement(MpapiXmlReader *r, const char *name)
{
    if (!r || !name || strlen(name) + 16 >= QVXML_NAME_BYTES)
        return 0;
    char step[QVXML_NAME_BYTES];
    if (r->pending)
        snprintf(step, sizeof step, "%s[%d]/", name, r->pendingIndex + 1);
    else
        snprintf(step, sizeof step, "%s/", name);
    if (!append(r, step))
        return 0;
    r->pending = 0;
    return 1;
}

int QvXmlPushElement2(MpapiXmlReader *r, const char *name, const char *second)
{
    return QvXmlPushElement(r, name) && QvXmlPushElement(r, second);
}

int QvXmlPopElement(MpapiXmlReader *r, const char *name)
{
    if (!r || !name || strlen(name) + 2 >= QVXML_NAME_BYTES)
        return 0;
    char step[QVXML_NAME_BYTES];
    snprintf(step, sizeof step, "%s/", name);
    size_t n = strlen(r->path), m = strlen(step);
    // The step must be whole: "b/" does not end "ab/".
    if (ends_with(r->path, step) && (n == m || r->path[n - m - 1] == '/')) {
        cut(r, n - m);
        return 1;
    }
    // An indexed item stays until its QvXmlPopArrayItem.
    return ends_with(r->path, "]/");
}

int QvXmlPushArrayItem(MpapiXmlReader *r, const char *name, uint32_t index)
{
    if (!r || !name || strlen(name) + 16 >= QVXML_NAME_BYTES)
        return 0;
    if (!dialect_01()) {
        r->pending = 1;
        r->pendingIndex = static_cast<int32_t>(index);
        return 1;
    }
    char step[QVXML_NAME_BYTES];
    snprintf(step, sizeof step, "%s_%u_/", name, index);
    return append(r, step);
}

int QvXmlPopArrayItem(MpapiXmlReader *r, const char *name, uint32_t index)
{
    if (!r || !name || strlen(name) + 16 >= QVXML_NAME_BYTES)
        return 0;
    char step[QVXML_NAME_BYTES];
    if (dialect_01())
        snprintf(step, sizeof step, "%s_%u_/", name, index);
    else
        snprintf(step, sizeof step, "%s[%u]/", name, index + 1);
    size_t n = strlen(r->path), m = strlen(step);
    if (!ends_with(r->path, step) || (n > m && r->path[n - m - 1] != '/'))
        return 0;
    cut(r, n - m);
    return 1;
}

void QvXmlTrimControlChars(char *text)
{
    if (!text)
        return;
    size_t n = strlen(text), start = 0;
    while (start < n && iscntrl(static_cast<unsigned char>(text[start])))
        ++start;
    while (n > start && iscntrl(static_cast<unsigned char>(text[n - 1])))
        --n;
    memmove(text, text + start, n - start);
    text[n - start] = '\0';
}

int QvXmlReadText(MpapiXmlReader *r, const char *name, char *buffer, size_t size, char **allocated)
{
    if (!r || !name || strlen(name) + 32 >= QVXML_NAME_BYTES || (!buffer && !allocated))
        return 0;
    // The query "/application/<path><name>" selects the leaf's element (an
    // array item's is the path's own); its value is the element's string in
    // dialect 0.1, else its first text child, or for an array item the
    // first text anywhere inside it ("" when there is none).
    enum { kString, kFirstText, kFirstInside } form = kFirstText;
    bool parentSuffices = false;
    if (dialect_01()) {
        // A missing leaf reads as "" while its parent element exists.
        form = kString;
        parentSuffices = true;
    } else if (r->pending) {
        // The item's step stays on the path until QvXmlPopArrayItem.
        char step[QVXML_NAME_BYTES + 16];
        snprintf(step, sizeof step, "%s[%d]/", name, r->pendingIndex + 1);
        if (!append(r, step))
            return 0;
        r->pending = 0;
        form = kFirstInside;
    }
    xmlNodePtr node = first_node(r, form == kFirstInside ? nullptr : name);
    xmlChar *v = nullptr;
    if (node) {
        if (form == kString) {
            v = xmlNodeGetContent(node);
        } else {
            xmlNodePtr text = first_text(node, form == kFirstInside);
            v = xmlStrdup(text && text->content ? text->content : reinterpret_cast<const xmlChar *>(""));
        }
    } else if (parentSuffices) {
        if (first_node(r, nullptr))
            v = xmlStrdup(reinterpret_cast<const xmlChar *>(""));
    }
    if (!v)
        return 0;
    char *text = reinterpret_cast<char *>(v);
    QvXmlTrimControlChars(text);
    size_t length = strlen(text);
    int ok = 0;
    if (buffer) {
        if (length < size) {
            memset(buffer, 0, size);
            memcpy(buffer, text, length);
            ok = 1;
        }
    } else {
        char *copy = static_cast<char *>(malloc(length + 1));
        if (copy) {
            memcpy(copy, text, length + 1);
            *allocated = copy;
            ok = 1;
        }
    }
    xmlFree(v);
    if (!ok)
        return 0;
    const char *read = buffer ? buffer : *allocated;
    if (form == kFirstInside)
        OxavUtilTracePrint("OXAVXML_TRACE", &QvXmlTraceCell, "QVXML Stream: /application/%.*s = %s\n",
                           static_cast<int>(strlen(r->path) - 1), r->path, read);
    else
        OxavUtilTracePrint("OXAVXML_TRACE", &QvXmlTraceCell, "QVXML Stream: /application/%s%s = %s\n",
                           r->path, name, read);
    return 1;
}

int QvXmlLeafExists(MpapiXmlReader *r, const char *name)
{
    if (!r || !name || r->pending || strlen(name) + 32 >= QVXML_NAME_BYTES)
        return 0;
    return first_node(r, name) != nullptr;
}

int QvXmlReadInt32(MpapiXmlReader *r, const char *name, int32_t *value)
{
    char text[64];
    if (!value || !read_number_text(r, name, text))
        return 0;
    *value = static_cast<int32_t>(strtol(text, nullptr, 10));
    return 1;
}

int QvXmlReadUint32(MpapiXmlReader *r, const char *name, uint32_t *value)
{
    char text[64];
    if (!value || !read_number_text(r, name, text))
        return 0;
    *value = static_cast<uint32_t>(strtoul(text, nullptr, 10));
    return 1;
}

int QvXmlReadBool(MpapiXmlReader *r, const char *name, uint32_t *value)
{
    uint32_t v = 0;
    if (!value || !QvXmlReadUint32(r, name, &v))
        return 0;
    *value = v != 0;
    return 1;
}

int QvXmlReadUint64(MpapiXmlReader *r, const char *name, uint64_t *value)
{
    char text[64];
    unsigned long long v = 0;
    if (!value || !read_number_text(r, name, text) || sscanf(text, "%llx", &v) != 1)
        return 0;
    *value = v;
    return 1;
}

int QvXmlReadTimeStamp(MpapiXmlReader *r, uint64_t *value)
{
    return QvXmlReadUint64(r, "timeStamp", value);
}

int QvXmlReadArrayCount(MpapiXmlReader *r, const char *name, uint32_t *count)
{
    if (!r || !name || !count || strlen(name) + 16 >= QVXML_NAME_BYTES)
        return 1;
    char info[QVXML_NAME_BYTES], leaf[QVXML_NAME_BYTES];
    snprintf(info, sizeof info, "%s_ArrayInfo", name);
    snprintf(leaf, sizeof leaf, "%s_Array_Count", name);
    if (QvXmlPushElement(r, info)) {
        QvXmlReadUint32(r, leaf, count);
        QvXmlPopElement(r, info);
    }
    return 1;
}

int QvXmlReadVersionInfo(MpapiXmlReader *r, const char *name, OxavVersionInfo_t *v)
{
    if (!v)
        return 0;
    memset(v, 0, sizeof *v);
    if (!QvXmlPushElement2(r, name, "OxavVersionInfo_t"))
        return 0;
    int ok = QvXmlReadInt32(r, "major", &v->major);
    ok &= QvXmlReadInt32(r, "minor", &v->minor);
    ok &= QvXmlReadInt32(r, "patch", &v->patch);
    ok &= QvXmlReadInt32(r, "build", &v->build);
    ok &= QvXmlReadInt32(r, "servicePack", &v->servicePack);
    ok &= QvXmlReadInt32(r, "hotfix", &v->hotfix);
    ok &= QvXmlPopElement(r, "OxavVersionInfo_t");
    ok &= QvXmlPopElement(r, name);
    return ok;
}

int QvXmlGetInterfaceVersion(MpapiXmlReader *r, uint32_t *major, uint32_t *minor)
{
    if (!r || !major || !minor || !QvXmlPushElement(r, "XMLInterfaceVersion"))
        return 0;
    *major = version_number(r, "major", *major);
    *minor = version_number(r, "minor", *minor);
    if (!QvXmlPopElement(r, "XMLInterfaceVersion"))
        return 0;
    OxavUtilTracePrint("OXAVXML_TRACE", &QvXmlTraceCell, "QVXML Stream: MajorVer %u MinorVer %u\n", *major,
                       *minor);
    return 1;
}

int QvXmlReadInterfaceVersion(MpapiXmlReader *r)
{
    uint32_t major = 0, minor = 0;
    return QvXmlGetInterfaceVersion(r, &major, &minor);
}
