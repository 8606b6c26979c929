// The pseudo devices listed by name on a booted default machine: every
// multipath volume once, and a short array filled as far as it goes while
// the count tells them all.
#include "pn_machine.h"

#include "pn/oxazarpn.h"

#include <algorithm>
#include <set>

namespace pn_volumes_e2e_test
{

namespace
{

class VolumeList : public pnmachine::PnMachine
{
protected:
    static void SetUpTestSuite() { BootDefault("PNVOLHOST"); }
};

TEST_F(VolumeList, EveryVolumeIsNamedOnceAndAShortArrayKeepsTheFullCount)
{
    ASSERT_GE(Disks(3).size(), 3u);
    // A volume is named by its pseudo disk once it has one (until then its
    // number is -1, "c32767t255d255").
    char names[64][OXAV_PN_VOLUME_NAME_BYTES] = {};
    int count = 0;
    ASSERT_TRUE(machinefix::Eventually([&] {
        count = 64;
        if (qvListVolumes(&count, names) != 0 || count < 3)
            return false;
        for (int i = 0; i < count; i++)
            if (std::string(names[i]).rfind("\\\\.\\PHYSICALDRIVE", 0) != 0)
                return false;
        return true;
    })) << count
        << " volumes, the first " << names[0];
    std::set<std::string> unique(&names[0], &names[count]);
    EXPECT_EQ(unique.size(), static_cast<size_t>(count));

    char two[3][OXAV_PN_VOLUME_NAME_BYTES] = {};
    strcpy(two[2], "untouched");
    int capacity = 2;
    ASSERT_EQ(qvListVolumes(&capacity, two), 0);
    EXPECT_EQ(capacity, count);
    EXPECT_STREQ(two[0], names[0]);
    EXPECT_STREQ(two[1], names[1]);
    EXPECT_STREQ(two[2], "untouched");
}

TEST_F(VolumeList, AnOutsideClientLoadsTheLibraryFromTheInstallDirectory)
{
    HMODULE library = LoadLibraryA("C:\\Program Files\\OXA\\Quorvanel\\OxaZarPN21.dll");
    ASSERT_NE(library, nullptr) << GetLastError();
    auto list = reinterpret_cast<int (*)(int *, char(*)[OXAV_PN_VOLUME_NAME_BYTES])>(
        GetProcAddress(library, "qvListVolumes"));
    ASSERT_NE(list, nullptr);
    for (const char *name : {"oxavPnSuspendDevs", "oxavPnResumeDevs", "qvGetVersion", "oxavPnIocmd"})
        EXPECT_NE(GetProcAddress(library, name), nullptr) << name;
    int count = 0;
    EXPECT_EQ(list(&count, nullptr), 0);
    EXPECT_GE(count, 3);
    FreeLibrary(library);
    EXPECT_EQ(GetFileAttributesA("C:\\Program Files\\OXA\\Quorvanel\\zarvomt.exe"), FILE_ATTRIBUTE_NORMAL)
        << "the administration tool beside it";
}

} // namespace

} // namespace pn_volumes_e2e_test
