// tracectl: the drivers' log levels, masks and trace sessions.
#include "tracectl.h"

int main(int argc, char **argv)
{
    return TracectlMain(argc, argv);
}
