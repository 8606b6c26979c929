// A buffer descriptor of a packet command (IocmdPacket, 24 bytes), defined
// with the command blocks it travels in.
#pragma once

#include "oxav_mpapi/iocmd.h"
