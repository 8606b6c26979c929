// The reader's cursor over a parsed document: the elements the leading
// steps of the reader's current path select, kept while the path keeps
// those steps, so that a leaf is found among one element's children and
// item N of a list is found from item N-1 rather than from the first.
//
// A selection is the one the query "/application/<path><leaf>" makes:
// steps are child steps by name (elements without a namespace), a step
// "name[N]" takes the Nth element of that name below each element the
// steps before it select, and the first selected element in document order
// wins. The cursor only answers for plain steps (a name of ASCII letters,
// digits and '_', not starting with a digit, and at most one position in
// digits); for any other path the caller asks the XPath engine.
#pragma once

#include <libxml/tree.h>

#include <stddef.h>

// Steps of a path the cursor keeps; deeper ones are walked on each read.
#define QVXML_CURSOR_LEVELS 32

typedef struct QvXmlCursorLevel {
    size_t end;          // length of the path up to and including this step's "/"
    xmlNodePtr node;     // the only element the path up to here selects; null: none
    xmlNodePtr lastItem; // the last element found below `node` by a position
    long lastPosition;   // its position among the children of its name
} QvXmlCursorLevel;

// Level 0 is the document's "application" element, at path length 0. Each
// kept level's element is the path's whole selection up to that step, so a
// step that selects more than one element ends the kept levels.
typedef struct QvXmlCursor {
    QvXmlCursorLevel levels[QVXML_CURSOR_LEVELS];
    int depth;
} QvXmlCursor;

// Starts the cursor on a parsed document, at the empty path.
void QvXmlCursorStart(QvXmlCursor *cursor, xmlDocPtr doc);
// The path was cut back to `length` characters: forgets the steps past it.
void QvXmlCursorCut(QvXmlCursor *cursor, size_t length);
// Selects the path's steps (each ending in "/") and then, unless it is
// null, the step `leaf`: 1 with the element in *node, 0 when nothing is
// selected, -1 when a step is not plain (the cursor cannot answer).
int QvXmlCursorSelect(QvXmlCursor *cursor, const char *path, const char *leaf, xmlNodePtr *node);
