// Bringing the management console up from the monitor: mode 0 starts or
// restores it, mode 1 brings it up maximised. The console launcher (its
// thread, the console's command line and the message to a running
// console) is built with the console's options; until then a request is
// counted and nothing is started.
#include "zarmon.h"

std::atomic<int> g_consoleRequests[2];

void BringUpConsole(Monitor *, int mode)
{
    if (mode == 0 || mode == 1)
        g_consoleRequests[mode]++;
}
