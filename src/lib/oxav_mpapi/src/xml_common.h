// What the writer, the reader and the version code of the XML stream share.
#pragma once

#include <libxml/xmlerror.h>

// Starts libxml2 once per process and makes it print nothing.
void QvXmlStartLibrary(void);

// The trace area of the stream ("OXAVXML_TRACE").
extern int QvXmlTraceCell;
