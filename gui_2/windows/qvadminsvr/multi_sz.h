// Registry multi-string lists of narrow characters (the REG_MULTI_SZ
// layout): entries, each a non-empty text ended by NUL, then one more NUL.
// The caller owns the list; nothing here allocates or grows it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Characters up to and including the list's last NUL: the entries' lengths
// each plus one, plus one (an empty list: 1).
uint64_t MultiSzTotalLength(const char *list);
// Removes in place every entry equal to `name` ignoring case; *length gets
// the list's length after the removals. The number removed.
uint32_t MultiSzRemoveNoCase(const char *name, char *list, uint64_t *length);

#ifdef __cplusplus
}
#endif
