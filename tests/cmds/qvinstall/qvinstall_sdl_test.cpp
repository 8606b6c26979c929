// The supported-device list commands against a machine's registry: register,
// unregister, display, and the checks before the driver is asked to reload.
#include "qvinstall_fixture.h"

#include "qvwin/winerror.h"
#include "qvwin/winreg.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Runs the list commands in this process and compares the registry values byte for byte with what
// they should leave behind. `set` and `get` write and read raw values, `multi` builds the expected
// bytes, and `command` parses a command line, calls the function for its first word and catches
// its output. Each test starts from a fresh machine, so a list that it does not set is absent.
class Sdl : public QvInstallRun
{
protected:
    // Each entry gets its null and one more null ends the list. No entries give a single null
    // byte, the form of an emptied list.
    static std::string multi(const std::vector<std::string> &entries)
    {
        std::string out;
        for (const std::string &e : entries)
            out += e + '\0';
        return out + '\0';
    }
    void set(const char *key, const char *value, DWORD type, const std::string &data)
    {
        HKEY k = nullptr;
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
        // The size is taken from the data and no null is added, so a caller has to include the
        // terminators itself.
        ASSERT_EQ(RegSetValueExA(k, value, 0, type, reinterpret_cast<const BYTE *>(data.data()),
                                 static_cast<DWORD>(data.size())),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // The value's bytes, or "<none>".
    std::string get(const char *key, const char *value, DWORD *type = nullptr)
    {
        char buffer[QVI_SDL_BYTES];
        DWORD size = sizeof buffer, t = 0;
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
            return "<none>";
        LONG status = RegQueryValueExA(k, value, nullptr, &t, reinterpret_cast<BYTE *>(buffer), &size);
        RegCloseKey(k);
        if (type)
            *type = t;
        return status == ERROR_SUCCESS ? std::string(buffer, size) : "<none>";
    }
    int command(const std::vector<std::string> &words, std::string *out = nullptr)
    {
        EXPECT_EQ(parse(words), 0);
        int result = -1;
        std::string text = captured(
            [&] {
                // Any word other than these three runs the update, so a new command needs its own
                // branch here.
                const std::string &w = words[0];
                return w == "registersdl"     ? QvInstallRegisterSdl(1)
                       : w == "unregistersdl" ? QvInstallRegisterSdl(0)
                       : w == "displaysdl"    ? QvInstallDisplaySdl()
                                              : QvInstallUpdateSdl();
            },
            &result);
        if (out)
            *out = text;
        return result;
    }
    // The size is passed because the lists contain nulls; built from the pointer alone, the string
    // would end after the first entry.
    const std::string classic = std::string(BuiltinClassicSdl, BuiltinClassicSdlSize);
    const std::string mpdev = std::string(BuiltinMpdevSdl, BuiltinMpdevSdlSize);
};

TEST_F(Sdl, RegisterWritesBothListsOnceAndKeepsForeignEntriesFirst)
{
    set(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE, REG_MULTI_SZ,
        multi({"ACME\\Box\\\\4", "oxa\\kalderion\\\\5"}));
    ASSERT_EQ(command({"registersdl"}), 0);
    std::string after = get(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE);
    // The foreign entries first; the built-in one equal but for case is not added again.
    const std::string foreign = multi({"ACME\\Box\\\\4", "oxa\\kalderion\\\\5"});
    // The foreign list without its closing null has to be the start of the new value, which shows
    // that order and spelling were kept.
    EXPECT_EQ(after.rfind(foreign.substr(0, foreign.size() - 1), 0), 0u);
    // Two lists become one, so one closing null goes, and so does the entry already there, 16
    // characters and its null: 30 + 562 - 1 - 16 - 1 = 574 bytes.
    EXPECT_EQ(after.size(),
              foreign.size() + BuiltinClassicSdlSize - 1 - std::strlen("OXA\\KALDERION\\\\5") - 1);
    // There was no MPDEV value before, so the result is exactly the built-in list.
    EXPECT_EQ(get(QVI_MPDEV_SDL_KEY, QVI_MPDEV_SDL_VALUE), mpdev);
    // Again: nothing is missing, so nothing is written (a key open for
    // reading alone would refuse a write).
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, QVI_MPDEV_SDL_KEY, 0, KEY_QUERY_VALUE, &readOnly),
              ERROR_SUCCESS);
    EXPECT_EQ(QvInstallMultiSzAppend(readOnly, QVI_MPDEV_SDL_VALUE, BuiltinMpdevSdl, BuiltinMpdevSdlSize),
              ERROR_SUCCESS);
    RegCloseKey(readOnly);
    // The list word is accepted in capitals too, and this further registration changes nothing.
    ASSERT_EQ(command({"registersdl", "-sdl", "CLASSIC"}), 0);
    EXPECT_EQ(get(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE), after);
}

TEST_F(Sdl, ASingleStringValueIsRefusedAndKept)
{
    set(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE, REG_SZ, std::string("OXA\\X\\\\5", 9));
    std::string out;
    // The value has the wrong type for appending. 0x57 in the message below is the Windows code
    // for an invalid parameter, while the command itself ends with 2.
    EXPECT_EQ(command({"registersdl", "-verbose"}, &out), 2);
    EXPECT_NE(out.find("Failed to append multiSz registry value \"" QVI_CLASSIC_SDL_KEY
                       "\\" QVI_CLASSIC_SDL_VALUE "\" (0x57).\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Register Classic SDL failed.\n"), std::string::npos);
    DWORD type = 0;
    // Nine bytes are eight characters and the null, so the comparison also covers the terminator.
    EXPECT_EQ(get(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE, &type), std::string("OXA\\X\\\\5", 9));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(get(QVI_MPDEV_SDL_KEY, QVI_MPDEV_SDL_VALUE), "<none>"); // classic first: MPDEV untouched
}

TEST_F(Sdl, UnregisterRemovesOnlyBuiltInEntriesInOrder)
{
    set(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE, REG_MULTI_SZ,
        multi({"ACME\\Box\\\\4", "HP\\HSV210\\\\5", "Zed\\Q\\\\1"}));
    set(QVI_MPDEV_SDL_KEY, QVI_MPDEV_SDL_VALUE, REG_MULTI_SZ, multi({"QRT     DISK            "}));
    ASSERT_EQ(command({"unregistersdl"}), 0);
    // HP\HSV210 is a built-in entry and goes; the two foreign ones around it stay in their order.
    EXPECT_EQ(get(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE), multi({"ACME\\Box\\\\4", "Zed\\Q\\\\1"}));
    // Removing the only entry leaves the value in place as an empty list of one null byte; the
    // value is not deleted.
    EXPECT_EQ(get(QVI_MPDEV_SDL_KEY, QVI_MPDEV_SDL_VALUE), std::string(1, '\0'));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, QVI_MPDEV_SDL_KEY, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    // Now the key exists but its value does not. That is a failure with 2, whereas a missing key,
    // in the next test, counts as nothing to do and succeeds.
    ASSERT_EQ(RegDeleteValueA(k, QVI_MPDEV_SDL_VALUE), ERROR_SUCCESS);
    RegCloseKey(k);
    std::string out;
    EXPECT_EQ(command({"unregistersdl", "-sdl", "mpdev"}, &out), 2);
    EXPECT_NE(out.find("Failed to delete multiSz registry value"), std::string::npos) << out;
}

TEST_F(Sdl, UnregisterAndDisplayOfAMissingKeySucceed)
{
    std::string out;
    EXPECT_EQ(command({"unregistersdl", "-verbose"}, &out), 0);
    EXPECT_NE(out.find("Registry key \"" QVI_CLASSIC_SDL_KEY "\" doesn't exist.\n"), std::string::npos)
        << out;
    EXPECT_EQ(command({"displaysdl"}, &out), 0);
    // Both headings and a count of zero are printed, so a missing key reads like an empty list.
    // The whole output is compared, which rules out any error text.
    EXPECT_EQ(out, "Classic SDL:\n  Number of devices: 0\nMPDEV SDL:\n  Number of devices: 0\n");
}

TEST_F(Sdl, DisplayListsEachEntryAndCountsThem)
{
    ASSERT_EQ(command({"registersdl"}), 0);
    std::string out;
    EXPECT_EQ(command({"displaysdl", "-sdl", "classic"}, &out), 0);
    EXPECT_EQ(out.rfind("Classic SDL:\n  OXA\\Tobrask iSCSI\\\\5\n", 0), 0u) << out;
    // The count line is the last one and is 24 characters long with its line end.
    EXPECT_EQ(out.substr(out.size() - 24), "  Number of devices: 35\n");
    EXPECT_EQ(out.find("MPDEV"), std::string::npos);
}

TEST_F(Sdl, AnotherListWordIsABadParameter)
{
    for (const char *command_word : {"registersdl", "unregistersdl", "displaysdl"})
        EXPECT_EQ(command({command_word, "-sdl", "foo"}), 3) << command_word;
    // The word is checked before anything is written, so the refused registration leaves no value
    // behind.
    EXPECT_EQ(get(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE), "<none>");
}

TEST_F(Sdl, UpdateRefusesAClassicListTheDriverWouldRefuse)
{
    // An entry has four fields divided by backslashes: a vendor of up to 8 characters, a product
    // and an exclusion of up to 16 each, and flags of up to 8 hexadecimal digits. The second case
    // fills each field to its limit and is still valid; the bad ones go one step over, use a
    // letter that is no hex digit or lack a field.
    struct Case {
        const char *entry;
        bool valid;
    } cases[] = {
        {"OXA\\KALDERION\\\\5", true},
        {"12345678\\1234567890123456\\1234567890123456\\8000000F", true},
        {"123456789\\P\\\\5", false},          // vendor of nine characters
        {"V\\12345678901234567\\\\5", false},  // product of seventeen
        {"V\\P\\12345678901234567\\5", false}, // exclusion of seventeen
        {"V\\P\\\\123456789", false},          // flags of nine digits
        {"V\\P\\\\5x", false},                 // flags not hexadecimal
        {"V\\P\\5", false},                    // three fields
    };
    // The tested entry comes second, after a valid one, so a check that looked at the first entry
    // alone would not pass.
    for (const Case &c : cases) {
        set(QVI_CLASSIC_SDL_KEY, QVI_CLASSIC_SDL_VALUE, REG_MULTI_SZ, multi({"OXA\\Tobrask\\\\5", c.entry}));
        std::string out;
        // The exit code is 2 for good and bad lists alike, so only the printed error code tells
        // them apart: 0xd, the Windows code for invalid data, stands for a refused list.
        EXPECT_EQ(command({"updatesdl"}, &out), 2) << c.entry;
        // No machine runs: a valid list reaches the device open, which fails.
        EXPECT_EQ(out == "Failed to update SDL (0xd).\n", !c.valid) << c.entry << ": " << out;
        EXPECT_EQ(out.rfind("Failed to update SDL (0x", 0), 0u) << out;
    }
}

} // namespace
