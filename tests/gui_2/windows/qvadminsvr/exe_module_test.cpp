/*
 * Checks how the server picks its registration switch from the command line and which registry
 * keys its scripts describe. Both are examined as plain data: the switch as an enum value and the
 * scripts as lists of keys, without a registry being written.
 */
#include "exe_module.h"

#include <gtest/gtest.h>

namespace exe_module_test
{

using qvadmin::Switch;

// Case is ignored and the whole rest of the line is compared: in "/RegServer /x" neither
// "RegServer /x" nor "x" is a switch, while in "/x /RegServer" the second try fits.
TEST(RegistrationSwitch, TheRestOfTheLineAfterADashOrSlashNamesIt)
{
    struct Case {
        const char *line;
        Switch expected;
    };
    const Case cases[] = {
        {"/RegServer", Switch::reg},
        {"-regserver", Switch::reg},
        {"-UNREGSERVER", Switch::unreg},
        {"/UnregServer", Switch::unreg},
        {"/RegServer /x", Switch::none}, // the rest must be the switch alone
        {"/x /RegServer", Switch::reg},  // the scan goes on to the next
        {"-Embedding", Switch::none},
        {"RegServer", Switch::none},
        {"", Switch::none},
        {"/", Switch::none},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvadmin::registration_switch(c.line), c.expected) << c.line;
}

TEST(RegistrationScripts, TheClassKeyNamesTheServerItsIdsAndItsLibrary)
{
    std::vector<qvcom::ComRegistryKey> keys = qvadmin::class_script();
    // Returns a pointer into keys, or null for an absent path.
    auto find = [&](const std::string &path) -> const qvcom::ComRegistryKey * {
        for (const auto &k : keys)
            if (k.path == path)
                return &k;
        return nullptr;
    };
    const std::string clsid = "CLSID\\{64335500-512B-4CCB-9C98-1534451B37A9}";
    ASSERT_NE(find(clsid + "\\LocalServer32"), nullptr);
    EXPECT_EQ(find(clsid + "\\LocalServer32")->defaultValue, "%MODULE%");
    EXPECT_EQ(find(clsid + "\\TypeLib")->defaultValue, "{0E7705C9-4409-4BB8-9ED7-074DC8A779FA}");
    EXPECT_EQ(find("Qvadminsvr.ZarvoAdmin\\CurVer")->defaultValue, "Qvadminsvr.ZarvoAdmin.1");
    // CLSID is the root shared by the machine's COM classes, hence its keep mark.
    EXPECT_TRUE(find("CLSID")->keep);
    std::vector<qvcom::ComRegistryKey> app = qvadmin::appid_script();
    // These keys are checked by position, so their order counts.
    EXPECT_TRUE(app[0].keep);
    EXPECT_EQ(app[1].defaultValue, "qvadminsvr");
    EXPECT_EQ(app[2].values.at(0).second, "{86795711-4722-426C-8817-65DE1F237C4E}");
}

} // namespace exe_module_test
