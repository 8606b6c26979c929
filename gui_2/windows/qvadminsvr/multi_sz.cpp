#include "multi_sz.h"

#include <string.h>
#include <strings.h>

uint64_t MultiSzTotalLength(const char *list)
{
    uint64_t total = 0;
    while (list[total] != '\0')
        total += strlen(list + total) + 1;
    return total + 1;
}

uint32_t MultiSzRemoveNoCase(const char *name, char *list, uint64_t *length)
{
    uint64_t total = MultiSzTotalLength(list);
    uint64_t before = 0;
    uint32_t removed = 0;
    while (list[before] != '\0') {
        uint64_t size = strlen(list + before) + 1;
        if (strcasecmp(list + before, name) == 0) {
            // What follows, the ending NUL included, moves into its place;
            // the entry that arrives there is examined next.
            memmove(list + before, list + before + size, total - before - size);
            total -= size;
            ++removed;
        } else {
            before += size;
        }
    }
    *length = total;
    return removed;
}
