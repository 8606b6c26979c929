// Array items and fields of the record writers and readers: a character
// field as a text leaf, the end of an item's
// wrapper (dialect 0.1 only) and whether a document holds item k, which
// readers ask before a count from the document sizes an allocation.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/qvxml.h"

// A character field of `size` bytes as a text leaf, whether or not the
// field is terminated; 0 for a field wider than 4096.
int QvXmlWriteFieldText(MpapiXmlWriter *w, const char *name, const char *field, size_t size);
// Ends the wrapper that QvXmlStartArrayItem opened; 1 in other dialects.
int QvXmlEndArrayItem(MpapiXmlWriter *w, const char *name, uint32_t index);
// Whether item `index` of the array `name` holds the leaf `leaf`, inside the
// record element `record` when one is given.
bool QvXmlRecordItemPresent(MpapiXmlReader *r, const char *name, const char *record, const char *leaf,
                            uint32_t index);
