// The doubly linked list that holds every object list of the management
// library. Nodes are heap blocks the list frees when it removes them; an item
// may lie in the node's own block. No operation allocates or locks: callers
// of the library serialise through its client lock.
#pragma once

#include <stdint.h>

// Status codes of the list operations.
#define OXAV_LIST_OK 0
#define OXAV_LIST_IN_USE 100   // the node is still linked or still holds an item
#define OXAV_LIST_NULL_ARG 101 // a required argument is null

typedef struct OxavListNode {
    void *item;
    struct OxavListNode *next;
    struct OxavListNode *prev;
} OxavListNode;

typedef struct OxavList {
    OxavListNode *first;
    OxavListNode *last;
    // The node reached by the last walk step of OxavListWalkFirst/Next.
    OxavListNode *cursor;
    // Debug print of one item; set by the list's creator, called by no list
    // operation.
    void (*print)(void *item);
    // Called with a node's item when the node is removed; may be null.
    void (*release)(void *item);
    // 0 when the item matches the key; used by OxavListFind.
    int (*compare)(void *item, void *key);
    uint32_t count;
} OxavList;

// A new empty list (zero-filled head) with the three callbacks, or null when
// memory is short. The caller destroys it with OxavListDestroy.
OxavList *OxavListNew(void (*print)(void *), void (*release)(void *), int (*compare)(void *, void *));

// Links `node` in front of `position`; the new node becomes first when the
// position was first.
int OxavListInsertBefore(OxavList *list, OxavListNode *position, OxavListNode *node);
// Links the node first.
int OxavListPushFront(OxavList *list, OxavListNode *node);
// Links the node last (into an empty list as OxavListPushFront).
int OxavListPushBack(OxavList *list, OxavListNode *node);
// Unlinks the node, calls release with its item when release is set, and
// frees the node.
int OxavListRemove(OxavList *list, OxavListNode *node);
// Frees a node that is unlinked and holds no item; OXAV_LIST_IN_USE otherwise.
int OxavListNodeFree(OxavListNode *node);
// Removes every node from the front as OxavListRemove does, frees the head
// and sets *list to null.
int OxavListDestroy(OxavList **list);

// Walk: the first item (null for an empty list) and the next one after the
// cursor (null at the end).
void *OxavListWalkFirst(OxavList *list);
void *OxavListWalkNext(OxavList *list);
// The node of the first item for which compare(item, key) is 0, or null.
OxavListNode *OxavListFind(OxavList *list, void *key);
