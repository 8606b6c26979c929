// Kernel buffers for a command's blocks and data: the allocation a caller
// cannot pin a thread on for ever.
#pragma once

#include <cstddef>
#include <cstdint>

// Attempts, one second apart, before a command buffer is given up.
#define ZARVO_COMMAND_ALLOC_ATTEMPTS 6

// A block of pool "OxaA" (flags: ZARVO_MALLOC_ZERO, ZARVO_MALLOC_PAGED; any
// ZARVO_MALLOC_WAIT is ignored), tried `attempts` times one second apart,
// then null. Freed with ZarvoPlatformFree. PASSIVE_LEVEL.
void *ZarvoAllocateAttempts(size_t bytes, uint32_t flags, int32_t attempts);

// A non-paged buffer of `bytes` (flags: ZARVO_MALLOC_ZERO or 0), tried up
// to ZARVO_COMMAND_ALLOC_ATTEMPTS times one second apart, then null: the
// command then fails with a status instead of waiting. Freed with
// ZarvoPlatformFree. PASSIVE_LEVEL.
void *ZarvoAllocateCommandBuffer(size_t bytes, uint32_t flags);
