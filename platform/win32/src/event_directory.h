// The process's event directory (qv/ksock.h EventDirectory), through which
// the kernel finds the events a driver references by handle.
#pragma once

#include "qv/ksock.h"

#include <cstdint>

namespace qvwin
{

// Its address in this process, sent with the hello of the main connection.
uint64_t event_directory_address();

} // namespace qvwin
