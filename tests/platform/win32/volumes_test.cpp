// The volume walk of a machine, which carries no file-system volumes.
#include "qvwin/volumes.h"

#include "qvwin/windows.h"

#include <gtest/gtest.h>

namespace volumes_test
{

namespace
{

TEST(Volumes, TheWalkIsEmptyAndNamesNoVolume)
{
    // Both buffers start as "x", so the empty strings checked after the failing calls show that
    // the calls cleared them and did not leave them alone.
    char name[260] = "x";
    // Cleared first, so that the error read after FindFirstVolumeA can only come from that call.
    SetLastError(0);
    EXPECT_EQ(FindFirstVolumeA(name, sizeof name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(FindVolumeClose(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetDriveTypeA("C:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    char fileSystem[32] = "x";
    EXPECT_FALSE(
        GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, sizeof fileSystem));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_STREQ(fileSystem, "");
}

} // namespace

} // namespace volumes_test
