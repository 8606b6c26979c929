// The management library's doubly linked list. Invariants: first and last
// are both null or both set; first->prev and last->next are null; count is
// the number of linked nodes.
#include "oxav_mpapi/oxav_list.h"

#include <stdlib.h>

// calloc leaves first, last, cursor and count at zero, which is the empty list. Release and
// compare may be null: a removal then makes no callback, and OxavListFind finds nothing.
OxavList *OxavListNew(void (*print)(void *), void (*release)(void *), int (*compare)(void *, void *))
{
    OxavList *list = static_cast<OxavList *>(calloc(1, sizeof(OxavList)));
    if (!list)
        return nullptr;
    list->print = print;
    list->release = release;
    list->compare = compare;
    return list;
}

int OxavListInsertBefore(OxavList *list, OxavListNode *position, OxavListNode *node)
{
    if (!list || !position || !node)
        return OXAV_LIST_NULL_ARG;
    // Both links of the node are set before position->prev is overwritten, because the old
    // predecessor is reached through it. The position must already be linked in this list; that is
    // not checked.
    node->next = position;
    node->prev = position->prev;
    if (position->prev)
        position->prev->next = node;
    else
        list->first = node;
    position->prev = node;
    list->count++;
    return OXAV_LIST_OK;
}

int OxavListPushFront(OxavList *list, OxavListNode *node)
{
    if (!list || !node)
        return OXAV_LIST_NULL_ARG;
    // An empty list has no position to insert before, so both ends are set here.
    if (!list->first) {
        node->next = nullptr;
        node->prev = nullptr;
        list->first = node;
        list->last = node;
        list->count++;
        return OXAV_LIST_OK;
    }
    return OxavListInsertBefore(list, list->first, node);
}

int OxavListPushBack(OxavList *list, OxavListNode *node)
{
    if (!list || !node)
        return OXAV_LIST_NULL_ARG;
    if (!list->last)
        return OxavListPushFront(list, node);
    node->prev = list->last;
    node->next = nullptr;
    list->last->next = node;
    list->last = node;
    list->count++;
    return OXAV_LIST_OK;
}

// Unlinks the node, hands its item to release and frees the node, so the caller must not use the
// pointer afterwards.
int OxavListRemove(OxavList *list, OxavListNode *node)
{
    if (!list || !node)
        return OXAV_LIST_NULL_ARG;
    if (node->prev)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    // A walk standing on the removed node ends here: the next OxavListWalkNext returns null
    // instead of reading freed memory.
    if (list->cursor == node)
        list->cursor = nullptr;
    list->count--;
    // The release may free an item that lies in the node's own block, so the
    // node is not touched after it.
    void *item = node->item;
    node->next = node->prev = nullptr;
    if (list->release)
        list->release(item);
    free(node);
    return OXAV_LIST_OK;
}

int OxavListNodeFree(OxavListNode *node)
{
    if (!node)
        return OXAV_LIST_NULL_ARG;
    if (node->next || node->prev || node->item)
        return OXAV_LIST_IN_USE;
    free(node);
    return OXAV_LIST_OK;
}

int OxavListDestroy(OxavList **list)
{
    if (!list || !*list)
        return OXAV_LIST_NULL_ARG;
    // Each removal moves first on to the next node until it is null.
    while ((*list)->first)
        OxavListRemove(*list, (*list)->first);
    free(*list);
    *list = nullptr;
    return OXAV_LIST_OK;
}

// The walk's position lives in the list, so a second walk disturbs the first. Null marks the end,
// but a node with a null item returns null too.
void *OxavListWalkFirst(OxavList *list)
{
    if (!list)
        return nullptr;
    list->cursor = list->first;
    return list->cursor ? list->cursor->item : nullptr;
}

void *OxavListWalkNext(OxavList *list)
{
    if (!list || !list->cursor)
        return nullptr;
    list->cursor = list->cursor->next;
    return list->cursor ? list->cursor->item : nullptr;
}

OxavListNode *OxavListFind(OxavList *list, void *key)
{
    if (!list || !list->compare)
        return nullptr;
    // The first match in list order wins; compare gets the stored item first and the key second.
    for (OxavListNode *n = list->first; n; n = n->next)
        if (list->compare(n->item, key) == 0)
            return n;
    return nullptr;
}
