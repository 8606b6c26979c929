// Circular doubly linked lists addressed by a head pointer.
#include "cirlist.h"

namespace
{

// Links elem in front of pos (pos stays where it is in the ring).
void link_before(ZarvoLe *pos, ZarvoLe *elem)
{
    elem->next = pos;
    elem->prev = pos->prev;
    pos->prev->next = elem;
    pos->prev = elem;
}

void link_only(ZarvoLe **head, ZarvoLe *elem)
{
    elem->next = elem;
    elem->prev = elem;
    *head = elem;
}

void *record_of(ZarvoLe *elem, size_t linkOffset)
{
    return reinterpret_cast<char *>(elem) - linkOffset;
}

} // namespace

void ZarvoEnqueue(ZarvoLe **head, ZarvoLe *elem)
{
    if (*head == nullptr) {
        link_only(head, elem);
        return;
    }
    // Before the head is after the last element.
    link_before(*head, elem);
}

void ZarvoPush(ZarvoLe **head, ZarvoLe *elem)
{
    ZarvoEnqueue(head, elem);
    *head = elem;
}

ZarvoLe *ZarvoDequeue(ZarvoLe **head)
{
    ZarvoLe *first = *head;
    if (first != nullptr)
        ZarvoDequeueLe(head, first);
    return first;
}

ZarvoLe *ZarvoPop(ZarvoLe **head)
{
    return ZarvoDequeue(head);
}

void ZarvoDequeueLe(ZarvoLe **head, ZarvoLe *elem)
{
    if (elem->next == elem) {
        *head = nullptr;
    } else {
        elem->prev->next = elem->next;
        elem->next->prev = elem->prev;
        if (*head == elem)
            *head = elem->next;
    }
    elem->next = nullptr;
    elem->prev = nullptr;
}

void ZarvoEnqueueLe(ZarvoLe **head, ZarvoLe *elem, ZarvoLe *ref, int before)
{
    if (*head == nullptr) {
        link_only(head, elem);
        return;
    }
    if (before) {
        link_before(ref, elem);
        if (*head == ref)
            *head = elem;
    } else {
        link_before(ref->next, elem);
    }
}

namespace
{

// The walks fix their end before calling match: the element that ends the walk
// is known up front and the next one is read first, so a match routine that
// unlinks its record (even the head) neither shortens nor lengthens the walk.
template <typename Match> void *walk(ZarvoLe *head, size_t linkOffset, bool forward, Match match)
{
    if (head == nullptr)
        return nullptr;
    ZarvoLe *end = forward ? head->prev : head;
    for (ZarvoLe *elem = forward ? head : head->prev;;) {
        ZarvoLe *following = forward ? elem->next : elem->prev;
        bool done = elem == end;
        void *record = record_of(elem, linkOffset);
        if (match(record))
            return record;
        if (done)
            return nullptr;
        elem = following;
    }
}

} // namespace

void *ZarvoListLookup(ZarvoLe *head, size_t linkOffset, ZarvoListMatchFn match, void *context)
{
    return walk(head, linkOffset, true, [&](void *record) { return match(context, record) != 0; });
}

void *ZarvoListLookup2(ZarvoLe *head, size_t linkOffset, ZarvoListMatch2Fn match, void *context, void *extra)
{
    return walk(head, linkOffset, true, [&](void *record) { return match(context, extra, record) != 0; });
}

void *ZarvoListReverseLookup(ZarvoLe *head, size_t linkOffset, ZarvoListMatchFn match, void *context)
{
    return walk(head, linkOffset, false, [&](void *record) { return match(context, record) != 0; });
}

void *ZarvoListReverseLookup2(ZarvoLe *head, size_t linkOffset, ZarvoListMatch2Fn match, void *context,
                              void *extra)
{
    return walk(head, linkOffset, false, [&](void *record) { return match(context, extra, record) != 0; });
}
