// Opening a device by its NT name over the kernel socket (CreateFile of
// "\\.\NAME" and NtOpenFile both come here).
#pragma once

#include "qvwin/winternl.h"
#include "qvwin/wintypes.h"

#include <cstdint>
#include <string>

namespace qvwin
{

// True with the new handle; false with the kernel's status (error 0) or, when
// the kernel could not be reached, the Win32 error.
bool nt_open_device(const std::string &ntName, DWORD access, DWORD share, uint32_t ntDisposition,
                    uint32_t ntOptions, bool overlapped, HANDLE &handle, NTSTATUS &status, DWORD &error);

} // namespace qvwin
