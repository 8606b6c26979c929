// The product status word of a command (OxsStatus and its codes), defined
// with the command blocks that carry it to user mode.
#pragma once

#include "oxav_mpapi/iocmd.h"
