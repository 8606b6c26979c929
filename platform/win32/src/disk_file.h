// Files on the machine's drives, as handles of the process's table.
#pragma once

#include "qvwin/minwinbase.h"
#include "qvwin/wintypes.h"

#include <string_view>

namespace qvwin
{

HANDLE disk_file_open(std::string_view drivePath, DWORD access, DWORD disposition, DWORD flags);
// ReadFile and WriteFile of a disk file; false in *handled when the handle is
// not one.
BOOL disk_file_read_write(HANDLE handle, bool write, void *buffer, DWORD length, LPDWORD transferred,
                          LPOVERLAPPED ov, bool *handled);
// The descriptor of an open disk file, or -1.
int disk_file_descriptor(HANDLE handle);

} // namespace qvwin
