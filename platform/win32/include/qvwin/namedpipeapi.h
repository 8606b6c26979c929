// Anonymous pipes: two handles that ReadFile and WriteFile take, and that
// CreateProcessA passes as a child's standard handles. Reading past the end
// of data once every write end is closed fails with ERROR_BROKEN_PIPE;
// writing with no read end left fails with ERROR_NO_DATA.
#pragma once

#include "qvwin/minwinbase.h"
#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// `size` is advisory (0: the default). The ends are not inherited by
// children except as their standard handles.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);

#ifdef __cplusplus
}
#endif
