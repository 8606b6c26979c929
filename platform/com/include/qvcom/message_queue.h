// Thread message queues, as a COM server's main thread pumps them: the
// user-interface layer's queues (a thread gets its queue with its first
// GetMessageA or PeekMessageA; another thread posts to it by thread id).
#pragma once

#include "qvwin/processthreadsapi.h"
#include "qvwin/winuser.h"
