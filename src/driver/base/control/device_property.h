// The device-property query of a control device (DevicePropertyRequest):
// a Windows device registry property of the bottom device of the stack a
// name opens.
#pragma once

#include "nt/kernel.h"

// Validates the block, opens the name with a forced access check and
// answers the property of the bottom device of its stack: the property's
// status with information 288 plus its length (288 alone for
// STATUS_BUFFER_TOO_SMALL, the length field then holding the length
// needed); STATUS_INVALID_PARAMETER for a malformed block,
// STATUS_OBJECT_NAME_INVALID when the name cannot be opened. Completes the
// request. PASSIVE_LEVEL.
NTSTATUS ZarvoWinIoctlGetDeviceProperty(IRP *request);
