/*
 * Tests which product versions the library accepts, what the migration handler answers on and off
 * the migration node, and how hex text becomes a device identity. Input reaches the code through a
 * registry value or a resource's properties, and the tests then compare return codes, out
 * parameters and logged lines. The handler is called between DavoLock and DavoUnlock, after the
 * properties it depends on are set.
 */
#include "davo_harness.h"

#include "oxav_mpapi/device_id.h"
#include "qvwin/winreg.h"

#include <cstring>

namespace davo_migstate_test
{
namespace
{

using davo_harness::Davo;

TEST_F(Davo, OnlyTheProductVersionsOfTheFamilyAreSupported)
{
    DavoResourceEntry *e = Open(u"DAVO Version");
    ASSERT_NE(e, nullptr);
    // No key: the library's own version counts.
    EXPECT_EQ(DavoCheckProductVersion(e), 0);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\OXA\\Quorvanel", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The second member is the expected return, 1 for refused. The rule is no plain minimum: 5.7.0
    // is refused and 5.7.1 accepted, while 6.4 passes and the later 6.5 does not.
    const std::pair<const char *, int> cases[] = {
        {"6.5.0.0.0.1", 1},   {"5.7.0.0.0.1", 1}, {"5.7.1.0.0.1", 0},
        {"6.4.0.0.0.220", 0}, {"4.9.0.0.0.0", 1}, {"7.0.0.0.0.0", 0},
    };
    for (const auto &[version, refused] : cases) {
        ASSERT_EQ(RegSetValueExA(key, "FullVersion", 0, REG_SZ, reinterpret_cast<const BYTE *>(version),
                                 DWORD(std::strlen(version) + 1)),
                  ERROR_SUCCESS);
        EXPECT_EQ(DavoCheckProductVersion(e), refused) << version;
    }
    RegCloseKey(key);
    EXPECT_TRUE(Logged(u"Not supported version of Quorvanel was found: %1!u!.%2!u!.%3!u!"));
}

struct DispatchCase {
    DWORD migType;
    int online;
    uint32_t result, detail;
};

TEST_F(Davo, OnTheMigrationNodeTheDispatcherGoesByMigType)
{
    DavoResourceEntry *e = Open(u"DAVO Dispatch");
    ASSERT_NE(e, nullptr);
    // A state change seen by the worker on the migration node (online 0)
    // changes nothing for a cluster disk; an unknown kind is refused.
    const DispatchCase cases[] = {{1, 0, 0, 0}, {7, 0, 100, 95}, {0, 1, 100, 95}};
    SetText(e, u"mig_node_id", u"2");
    for (const DispatchCase &c : cases) {
        SetDword(e, u"mig_type", c.migType);
        DavoLock();
        uint32_t detail = 0;
        EXPECT_EQ(DavoHandleMigrationState(e, c.online, &detail), c.result) << c.migType;
        EXPECT_EQ(detail, c.detail) << c.migType;
        DavoUnlock();
    }
}

TEST_F(Davo, AnotherNodeDoesNothingWhenTheMigrationNodeCannotBeAsked)
{
    DavoResourceEntry *e = Open(u"DAVO Other");
    ASSERT_NE(e, nullptr);
    SetText(e, u"mig_node_id", u"1");
    SetDword(e, u"mig_type", 7);
    DavoLock();
    // Starts at 5 so that the 0 expected below proves the handler wrote it.
    uint32_t detail = 5;
    EXPECT_EQ(DavoHandleMigrationState(e, 1, &detail), 0u);
    EXPECT_EQ(detail, 0u);
    DavoUnlock();
    EXPECT_TRUE(Logged(u"Migration node has old DAVO dll version.\n"));
}

TEST_F(Davo, HexTextBecomesTheIdentityByteForByte)
{
    std::string text;
    for (int i = 0; i < 64; ++i) {
        char two[3];
        // Odd positions are written in lower case and even ones in upper, so both must parse: i =
        // 4 gives "0C", i = 5 gives "0f". The largest value is 63 * 3 = 189, which still fits a
        // byte.
        std::snprintf(two, sizeof two, i % 2 ? "%02x" : "%02X", i * 3 & 0xFF);
        text += two;
    }
    OxsDevIdUnion identity{};
    WoltClus_HexToDeviceId(text.c_str(), &identity);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&identity);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(bytes[i], uint8_t(i * 3)) << i;
}

} // namespace
} // namespace davo_migstate_test
