// String allocation for this library's own decoders.
#pragma once

#include "qvcom/oleauto.h"

#include <cstdint>

namespace qvcom::detail
{

// A string of `length` units whose units are left unset (the terminator is
// set), for a caller that writes every unit at once; null when it cannot be
// made. Freed with SysFreeString.
BSTR alloc_string_unset(uint32_t length);

} // namespace qvcom::detail
