// oxavhostid: shows, sets and checks host ids.
#include "oxavhostid.h"

int main(int argc, char **argv)
{
    return HostIdMain(argc, argv);
}
