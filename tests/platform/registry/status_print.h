// Lets test failures name registry statuses ("not_found") instead of bytes.
#pragma once

#include "qv/registry.h"

#include <ostream>

namespace qv::reg
{
inline void PrintTo(Status status, std::ostream *os)
{
    *os << status_name(status);
}
} // namespace qv::reg
