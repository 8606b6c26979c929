// Registry scripts: keys and values written, kept or removed whole.
#include "qvcom/registrar.h"

#include "qvwin/windows.h"

#include "../registry/temp_machine.h"

#include <gtest/gtest.h>

namespace registrar_test
{

// Runs registry scripts through ComRegistrar and reads the outcome back with plain registry calls.
// The two helpers turn a failed lookup into a value a test can compare, so a missing key and a
// missing string stay distinguishable. The first test takes one script through its whole life:
// register, inspect, unregister, unregister again. The second checks the text expansion by itself,
// then that a script with an unknown name is refused. A TempMachine is made before keys are
// written and lives until the test ends.
std::string read(const char *path, const char *name)
{
    char text[512];
    DWORD size = sizeof text, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "<no key>";
    LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::string(text) : "<no value>";
}

bool exists(const char *path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The trailing true marks CLSID as a key to keep when the script is removed; the entries without
// it go together with whatever lies below them. Parents are listed before their children.
const std::vector<qvcom::ComRegistryKey> kScript = {
    {"CLSID", "", {}, true},
    {"CLSID\\{1A2B3C4D-0000-4000-8000-00000000AAAA}",
     "Echo Class",
     {{"AppID", "{1A2B3C4D-0000-4000-8000-00000000BBBB}"}}},
    {"CLSID\\{1A2B3C4D-0000-4000-8000-00000000AAAA}\\LocalServer32", "%MODULE%", {}},
    {"CLSID\\{1A2B3C4D-0000-4000-8000-00000000AAAA}\\Programmable", "", {}},
    {"Qvtest.Echo.1", "Echo Class", {}},
    {"Qvtest.Echo.1\\CLSID", "{1A2B3C4D-0000-4000-8000-00000000AAAA}", {}},
};

TEST(Registrar, WritesTheScriptAndRemovesAllButTheKeptKeys)
{
    TempMachine machine;
    qvcom::ComRegistrar registrar;
    registrar.add_replacement("MODULE", "C:\\Program Files\\Qvtest\\echo.exe");
    ASSERT_EQ(registrar.register_keys(kScript), S_OK);
    struct Case {
        // A null name reads the key's default string. The lower-case row shows that lookup ignores
        // case, and Programmable must exist without a default string, since a missing key would
        // read as "<no key>".
        const char *path, *name, *value;
    } cases[] = {
        {"CLSID\\{1A2B3C4D-0000-4000-8000-00000000AAAA}", nullptr, "Echo Class"},
        {"clsid\\{1a2b3c4d-0000-4000-8000-00000000aaaa}", "AppID", "{1A2B3C4D-0000-4000-8000-00000000BBBB}"},
        {"CLSID\\{1A2B3C4D-0000-4000-8000-00000000AAAA}\\LocalServer32", nullptr,
         "C:\\Program Files\\Qvtest\\echo.exe"},
        {"CLSID\\{1A2B3C4D-0000-4000-8000-00000000AAAA}\\Programmable", nullptr, "<no value>"},
        {"Qvtest.Echo.1\\CLSID", nullptr, "{1A2B3C4D-0000-4000-8000-00000000AAAA}"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read(c.path, c.name), c.value) << c.path;

    // A subkey nobody listed goes with its class key.
    HKEY extra = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT,
                              "CLSID\\{1A2B3C4D-0000-4000-8000-00000000AAAA}\\Extra\\Deeper", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &extra, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(extra);
    ASSERT_EQ(registrar.unregister_keys(kScript), S_OK);
    EXPECT_TRUE(exists("CLSID"));
    EXPECT_FALSE(exists("CLSID\\{1A2B3C4D-0000-4000-8000-00000000AAAA}"));
    EXPECT_FALSE(exists("Qvtest.Echo.1"));
    EXPECT_EQ(registrar.unregister_keys(kScript), S_OK); // again: nothing left to remove
}

TEST(Registrar, ExpandsOnlyNamesItWasGiven)
{
    qvcom::ComRegistrar registrar;
    registrar.add_replacement("MODULE", "C:\\x.exe");
    struct Case {
        const char *text;
        HRESULT hr;
        const char *out;
    } cases[] = {{"%MODULE%", S_OK, "C:\\x.exe"},
                 {"\"%MODULE%\" -Embedding", S_OK, "\"C:\\x.exe\" -Embedding"},
                 {"plain", S_OK, "plain"},
                 {"%OTHER%", E_INVALIDARG, ""},
                 {"%MODULE", E_INVALIDARG, ""}};
    // A name that was never given and a percent sign without its partner both fail the whole
    // expansion. The output text is compared on success alone, so nothing is promised about it
    // after a failure.
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(registrar.expand(c.text, out), c.hr) << c.text;
        if (c.hr == S_OK) {
            EXPECT_EQ(out, c.out);
        }
    }
    TempMachine machine;
    EXPECT_EQ(registrar.register_keys({{"Qvtest.Bad", "%OTHER%", {}}}), E_INVALIDARG);
}

} // namespace registrar_test
