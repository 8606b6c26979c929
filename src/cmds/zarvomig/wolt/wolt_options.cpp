/*
 * Holds the one option set the engine consults, all off until a build is selected; null clears it.
 */
#include "wolt_options.h"

WoltBuildOptions g_woltBuildOptions = {};

const WoltBuildOptions g_woltResourceLibraryBuild = {1, 1, 1, 1};

void Wolt_SelectBuild(const WoltBuildOptions *options)
{
    g_woltBuildOptions = options ? *options : WoltBuildOptions{};
}

int Wolt_SwapRecordsCheckOnly(int wanted)
{
    return g_woltBuildOptions.swapRecordsAlways ? 0 : wanted;
}
