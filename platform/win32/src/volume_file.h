// Volume handles: CreateFile on "\\?\Volume{GUID}" of a mounted basic
// volume, and the volume's disk extents.
#pragma once

#include "qvwin/wintypes.h"

#include <string_view>

namespace qvwin
{

// Whether the path names a volume by its GUID name.
bool is_volume_path(std::string_view path);
// A handle on the volume: ERROR_FILE_NOT_FOUND when no mounted volume has
// the name or its partition is on no disk, ERROR_ACCESS_DENIED when a disk
// refused the caller, ERROR_INVALID_PARAMETER for a disposition other than
// OPEN_EXISTING.
HANDLE volume_open(std::string_view path, DWORD disposition);
// DeviceIoControl on a volume handle; false in *handled when the handle is
// not one.
BOOL volume_ioctl(HANDLE handle, DWORD code, LPVOID out, DWORD outLength, LPDWORD returned, bool *handled);

} // namespace qvwin
