// Named pipes as handles of the process's table (see qvwin/namedpipeapi.h).
#pragma once

#include "qvwin/wintypes.h"

#include <string_view>

namespace qvwin
{

// CreateFileA of a pipe name: a client end.
HANDLE named_pipe_open(std::string_view name, DWORD access, DWORD flags);
// ReadFile and WriteFile of either end; false in *handled when the handle
// is no pipe end.
BOOL named_pipe_read_write(HANDLE handle, bool write, void *buffer, DWORD length, LPDWORD transferred,
                           bool *handled);

} // namespace qvwin
