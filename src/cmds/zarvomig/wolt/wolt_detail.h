// The engine's conventions for detail codes, shared by its sources: a null
// detail pointer is replaced by a local one, and an engine error is result
// 100 with its number in the detail.
#pragma once

#include "wolt_record.h"

#include <stdint.h>

namespace wolt
{

inline uint32_t *or_local(uint32_t *detail, uint32_t &local)
{
    return detail ? detail : &local;
}

inline uint32_t engine_error(uint32_t code, uint32_t *detail)
{
    *detail = code;
    return WOLT_ERROR;
}

} // namespace wolt
