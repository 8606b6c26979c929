// OxaZarMon: the tray monitor ("rebootPending": the restart reminder).
#include "zarmon.h"

int main(int argc, char **argv)
{
    return MonitorMain(argc, argv, nullptr);
}
