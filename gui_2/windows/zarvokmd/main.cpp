// zarvokmd: shows and removes the persistent device mappings.
#include "zarvokmd.h"

int main(int argc, char **argv)
{
    return KmdMain(argc, argv);
}
