// The host id: a 32-bit identity of this machine that the drivers give the
// arrays. 0 stands for none. Stored as "HostId" of the product control key;
// when that value is absent it is derived from the computer name.
// PASSIVE_LEVEL.
#pragma once

#include <cstdint>

// The stored value's first four bytes (any value type), the default id when
// the value does not exist, 0 on every other failure.
uint32_t OxsPlatformGetHostId(void);
// 32-bit FNV-1 over the non-zero bytes of the UTF-16 computer name (0 becomes
// 1); 0 when the name cannot be read.
uint32_t OxsPlatformGetDefaultHostId(void);
// The hash itself, over `bytes` bytes of a name.
uint32_t OxsHostIdHash(const uint8_t *bytes, uint32_t length);
