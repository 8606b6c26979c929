// Circular doubly linked lists addressed by a head pointer.
//
// A list is a `ZarvoLe *` naming its first element (null when empty). Every
// element begins its links with next, then previous; the first element's
// previous is the last element, and the last element's next is the first.
// Records embed a `ZarvoLe` and the lookups hand back the enclosing record by
// subtracting the link's offset. None of these routines locks: the caller
// guards the list.
#pragma once

#include <cstddef>

struct ZarvoLe {
    ZarvoLe *next;
    ZarvoLe *prev;
};

// Match routines of the lookups: nonzero ends the search at `record`.
typedef int (*ZarvoListMatchFn)(void *context, void *record);
typedef int (*ZarvoListMatch2Fn)(void *context, void *extra, void *record);

// Appends elem at the end of the list.
void ZarvoEnqueue(ZarvoLe **head, ZarvoLe *elem);
// Inserts elem at the front; it becomes the head.
void ZarvoPush(ZarvoLe **head, ZarvoLe *elem);
// Removes and returns the first element, null when the list is empty.
ZarvoLe *ZarvoDequeue(ZarvoLe **head);
ZarvoLe *ZarvoPop(ZarvoLe **head);
// Removes elem, which must be on the list; when it was the head the head moves
// to the next element (or null when elem was the only one).
void ZarvoDequeueLe(ZarvoLe **head, ZarvoLe *elem);
// Into an empty list elem becomes the only element. Otherwise elem goes before
// ref (before nonzero; elem becomes the head when ref was the head) or after
// ref (before zero). ref must be on the list when the list is not empty.
void ZarvoEnqueueLe(ZarvoLe **head, ZarvoLe *elem, ZarvoLe *ref, int before);

// The first record, from the head forwards, for which match is nonzero, or
// null. The record is `(char *)element - linkOffset`. The next element is read
// before match runs, so match may unlink the record it is shown. A null head
// gives null.
void *ZarvoListLookup(ZarvoLe *head, size_t linkOffset, ZarvoListMatchFn match, void *context);
void *ZarvoListLookup2(ZarvoLe *head, size_t linkOffset, ZarvoListMatch2Fn match, void *context, void *extra);
// The same, from the last element backwards.
void *ZarvoListReverseLookup(ZarvoLe *head, size_t linkOffset, ZarvoListMatchFn match, void *context);
void *ZarvoListReverseLookup2(ZarvoLe *head, size_t linkOffset, ZarvoListMatch2Fn match, void *context,
                              void *extra);
