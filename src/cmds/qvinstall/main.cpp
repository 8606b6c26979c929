// qvinstall: installs, updates and removes the product's driver packages and
// device nodes and keeps the supported-device lists.
#include "qvinstall.h"

int main(int argc, char **argv)
{
    return QvInstallMain(argc, argv);
}
