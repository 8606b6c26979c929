// The typed XML stream every management record travels in: a writer that
// builds an indented document in memory leaf by leaf, a reader that fetches
// leaves by XPath along a current path, the interface-version dialects, the
// capabilities document, the three stream forms of a finished text and the
// base64 coder.
//
// Operations return 1 for success and 0 for failure unless noted. Nothing
// here locks: the version pairs are process-wide, kept steady by the
// library's client lock; a writer or reader is used by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "oxav_mpapi/mpapi_status.h"

// ---- interface versions ---------------------------------------------------------------------

// The current stream version (initially 0.4) decides how every writer and
// reader of the process marks leaves, addresses array items and indents;
// the negotiated version (initially 0.0) is what QvXmlNegotiateVersion found.
void QvXmlGetCurrentVersion(uint32_t *major, uint32_t *minor);
void QvXmlSetCurrentVersion(uint32_t major, uint32_t minor);
void QvXmlGetNegotiatedVersion(uint32_t *major, uint32_t *minor);
void QvXmlSetNegotiatedVersion(uint32_t major, uint32_t minor);

// Type codes of the leaves.
#define QVXML_TYPE_TEXT 1
#define QVXML_TYPE_INT32 2
#define QVXML_TYPE_UINT32 3
#define QVXML_TYPE_INT64 4
#define QVXML_TYPE_UINT64 5
#define QVXML_TYPE_DBLE 6
#define QVXML_TYPE_BOOL 7
#define QVXML_TYPE_HNDL64 8
#define QVXML_TYPE_BASE64 9 // written as "UNKNOWN"
const char *QvXmlTypeText(int type);

// Longest current path and name buffers.
#define QVXML_PATH_BYTES 1024
#define QVXML_NAME_BYTES 1024

// ---- writer -----------------------------------------------------------------------------------

typedef struct MpapiXmlWriter MpapiXmlWriter;

int QvXmlWriterOpen(MpapiXmlWriter **writer);
// Ends the root element and hands back a zero-filled, NUL-terminated copy of
// the document (freed with free) and its buffer size; frees the writer.
int QvXmlWriterClose(MpapiXmlWriter **writer, size_t *size, char **text);
int QvXmlStartDocument(MpapiXmlWriter *w);
int QvXmlStartElement(MpapiXmlWriter *w, const char *name);
int QvXmlEndElement(MpapiXmlWriter *w, const char *name);
int QvXmlStartArrayItem(MpapiXmlWriter *w, const char *name, uint32_t index);
int QvXmlBeginInt32(MpapiXmlWriter *w, const char *name, int32_t value, const char *displayName,
                    const char *displayValue);
int QvXmlWriteInt32(MpapiXmlWriter *w, const char *name, int32_t value);
int QvXmlBeginUint32(MpapiXmlWriter *w, const char *name, uint32_t value, int type, const char *displayName,
                     const char *displayValue);
// The whole unsigned leaf of type 3 (or 7 for a boolean).
int QvXmlWriteUint32(MpapiXmlWriter *w, const char *name, uint32_t value, int type);
int QvXmlBeginUint64(MpapiXmlWriter *w, const char *name, uint64_t value);
int QvXmlWriteUint64(MpapiXmlWriter *w, const char *name, uint64_t value);
int QvXmlWriteTimeStamp(MpapiXmlWriter *w, uint64_t value);
int QvXmlBeginText(MpapiXmlWriter *w, const char *name, const char *text, size_t maxLength, int type,
                   const char *displayName, const char *displayValue);
// The whole text leaf; a missing text is written as "NULL VALUE".
int QvXmlWriteText(MpapiXmlWriter *w, const char *name, const char *text, size_t maxLength);
int QvXmlWriteString(MpapiXmlWriter *w, const char *text, size_t size, int type);
int QvXmlWriteTypeAttr(MpapiXmlWriter *w, int type);
int QvXmlWriteBase64(MpapiXmlWriter *w, const char *name, const uint8_t *bytes, size_t count);
int QvXmlWriteSubSectionVersion(MpapiXmlWriter *w, const char *name, uint32_t major, uint32_t minor);
int QvXmlWriteArrayInfo(MpapiXmlWriter *w, const char *name, uint32_t count);
int QvXmlWriteInterfaceVersion(MpapiXmlWriter *w);
int QvXmlWriteComment(MpapiXmlWriter *w, const char *text);
// The element `name` holding "OxavVersionInfo_t" with its six signed leaves.
int QvXmlWriteVersionInfo(MpapiXmlWriter *w, const char *name, const OxavVersionInfo_t *version);
int QvXmlNewLineIndent(MpapiXmlWriter *w);

// ---- reader -----------------------------------------------------------------------------------

typedef struct MpapiXmlReader MpapiXmlReader;

// Parses the text (no network access; a document with a DTD is refused).
int QvXmlReaderOpen(MpapiXmlReader **reader, const char *text);
// Frees the document, the XPath context and the reader; clears the place.
void QvXmlReaderFree(MpapiXmlReader **reader);
// The current path, for tests and traces.
const char *QvXmlReaderPath(const MpapiXmlReader *r);
int QvXmlPushElement(MpapiXmlReader *r, const char *name);
int QvXmlPushElement2(MpapiXmlReader *r, const char *name, const char *second);
int QvXmlPopElement(MpapiXmlReader *r, const char *name);
int QvXmlPushArrayItem(MpapiXmlReader *r, const char *name, uint32_t index);
int QvXmlPopArrayItem(MpapiXmlReader *r, const char *name, uint32_t index);
// Into `buffer` (shorter than `size`), or, with no buffer, into a new
// allocation handed back through *allocated (freed with free).
int QvXmlReadText(MpapiXmlReader *r, const char *name, char *buffer, size_t size, char **allocated);
// 1 when the leaf's element is there at the current path, in every dialect
// (a 0.1 reader reads a missing leaf of an existing parent as ""); not for
// an array item's own leaf.
int QvXmlLeafExists(MpapiXmlReader *r, const char *name);
int QvXmlReadInt32(MpapiXmlReader *r, const char *name, int32_t *value);
int QvXmlReadUint32(MpapiXmlReader *r, const char *name, uint32_t *value);
int QvXmlReadBool(MpapiXmlReader *r, const char *name, uint32_t *value);
int QvXmlReadUint64(MpapiXmlReader *r, const char *name, uint64_t *value);
int QvXmlReadTimeStamp(MpapiXmlReader *r, uint64_t *value);
// Always 1; a missing count leaves *count unchanged.
int QvXmlReadArrayCount(MpapiXmlReader *r, const char *name, uint32_t *count);
int QvXmlReadVersionInfo(MpapiXmlReader *r, const char *name, OxavVersionInfo_t *version);
void QvXmlTrimControlChars(char *text);

// ---- versions and capabilities ----------------------------------------------------------------

int QvXmlReadInterfaceVersion(MpapiXmlReader *r);
int QvXmlGetInterfaceVersion(MpapiXmlReader *r, uint32_t *major, uint32_t *minor);
// Sets the negotiated version from a peer's document: 0.min(minor, 4);
// fails (changing nothing) for a major other than 0 or a text that does not
// parse.
int QvXmlNegotiateVersion(const char *peerText);

typedef struct QvXmlCapabilities {
    uint32_t compressAllowed;
    OxavVersionInfo_t versionInfo;
    char operatingSystem[255];
    char appName[255];
} QvXmlCapabilities;

int QvXmlWriteCapabilities(char **text, const QvXmlCapabilities *capabilities);
int QvXmlReadCapabilities(const char *text, QvXmlCapabilities *capabilities);

// ---- stream forms and base64 --------------------------------------------------------------------

#define QVXML_FORM_PLAIN 0
#define QVXML_FORM_BASE64 1 // ";*@%)" and the base64 text
#define QVXML_FORM_PACKED 2 // ";*@%(" and the decoded length in hexadecimal; recognised, never decoded
#define QVXML_BASE64_MARKER ";*@%)"
#define QVXML_PACKED_MARKER ";*@%("
#define QVXML_MARKER_LENGTH 5

size_t QvXmlStreamEncodedSize(const char *text, int form);
size_t QvXmlStreamDecodedSize(const char *text, int *form);
// Length of the NUL-terminated text written; 0 when the buffer is short (it
// is then emptied), an argument is missing or count is 0.
size_t OxavUtilUcharToBase64(const uint8_t *bytes, size_t count, char *text, size_t size);
// Bytes decoded (no terminator added); 0 on failure.
size_t OxavUtilBase64ToUchar(const char *text, size_t length, uint8_t *bytes, size_t size);
