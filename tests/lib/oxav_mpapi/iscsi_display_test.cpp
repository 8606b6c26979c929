// The iSCSI address display: the address rule over the iSCSI tool's output
// and a listing on a machine without iSCSI sessions.
#include "oxav_mpapi/oxav_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace iscsi_display_test
{

namespace
{

TEST(MpapiIscsiAddressFromOutput, TakesTheLastWordOfTheFirstLineNamingTheTarget)
{
    struct Case {
        const char *output;
        int found;
        const char *address;
    } cases[] = {
        {"Target Name : iqn.x\nAddress 10.0.0.5 : \"192.168.1.20\"\nAddress 10.0.0.5 : 10.9.9.9\n", 1,
         "192.168.1.20"},
        {"Portal 10.0.0.5 via 172.16.0.1\n", 1, "172.16.0.1"},
        {"10.0.0.5\n", 0, ""},                      // no blank on the line
        {"10.0.0.5 \"\"\"\n", 0, ""},               // nothing but quotes after it
        {"at 10.0.0.5 short\n", 0, ""},             // fewer than 7 characters
        {"other line\nsecond 10.0.0.6 x\n", 0, ""}, // the target is named nowhere
        {"10.0.0.5 has 0123456789012345678901234567890123456789012345\n", 1,
         "012345678901234567890123456789012345678"},
    };
    for (const Case &c : cases) {
        char address[MPAPI_ISCSI_ADDRESS_BYTES] = "";
        EXPECT_EQ(MpapiIscsiAddressFromOutput(c.output, "10.0.0.5", address), c.found) << c.output;
        if (c.found) {
            EXPECT_STREQ(address, c.address) << c.output;
        }
    }
}

TEST(MpapiIscsiPathAddress, DoesNothingUnlessSwitchedOn)
{
    unsetenv("OXAVMPAPI_ISCSI_DISPLAY");
    char name[32] = "port2\\path0\\tgt1\\lun0";
    MpapiIscsiPathAddress(2, 1, name, 1);
    EXPECT_STREQ(name, "port2\\path0\\tgt1\\lun0");
    MpapiIscsiSession a{}, b{};
    strcpy(a.address, "1.2.3.4");
    b = a;
    EXPECT_EQ(MpapiIscsiSessionCompare(&a, &b), 0);
    b.targetId = 1;
    EXPECT_EQ(MpapiIscsiSessionCompare(&a, &b), 1);
}

} // namespace
} // namespace iscsi_display_test
