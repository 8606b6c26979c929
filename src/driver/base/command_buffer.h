// Kernel buffers for a command's blocks and data: the allocation a caller
// cannot pin a thread on for ever.
#pragma once

#include <cstddef>
#include <cstdint>

// Attempts, one second apart, before a command buffer is given up.
#define ZARVO_COMMAND_ALLOC_ATTEMPTS 6

// A non-paged buffer of `bytes` (flags: ZARVO_MALLOC_ZERO or 0), tried up
// to ZARVO_COMMAND_ALLOC_ATTEMPTS times one second apart, then null: the
// command then fails with a status instead of waiting. Freed with
// ZarvoPlatformFree. PASSIVE_LEVEL.
void *ZarvoAllocateCommandBuffer(size_t bytes, uint32_t flags);
