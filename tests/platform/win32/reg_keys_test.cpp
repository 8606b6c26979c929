/*
 * Checks key operations through the Win32 calls: create, open, enumerate, query information and
 * delete, the volatile and 32-bit rules, and the rights of a user other than root. Fixture tests
 * make most keys with create, which records the handle for TearDown to close; handles that a test
 * opens itself are added to opened by hand. The non-administrator check spans two processes: a
 * parent test prepares and flushes a key, runs this program again as another user for the disabled
 * child test, then confirms that the data is unchanged. The last test needs a machine directory
 * that does not exist, so it uses no fixture.
 */
#include "qvwin/windows.h"

#include "../registry/temp_machine.h"
#include "../unprivileged.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

class Win32RegistryKeys : public ::testing::Test
{
protected:
    // Runs before the members are destroyed, so the handles are closed while the machine still
    // exists. The close result is not checked, since some tests delete the keys behind these
    // handles.
    void TearDown() override
    {
        for (HKEY k : opened)
            RegCloseKey(k);
    }
    // Makes the key with any missing keys on the path and records the handle, so callers must not
    // close it themselves. It uses EXPECT because a gtest ASSERT cannot stand in a function that
    // returns a value.
    HKEY create(HKEY base, const char *path, DWORD options = 0, REGSAM sam = KEY_ALL_ACCESS)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(base, path, 0, nullptr, options, sam, nullptr, &key, nullptr),
                  ERROR_SUCCESS)
            << path;
        opened.push_back(key);
        return key;
    }
    // Lists the direct subkeys by asking for index 0, 1, 2 and so on until a call does not
    // succeed. The key must not gain or lose subkeys meanwhile, or the indexes would shift.
    std::vector<std::string> subkeys(HKEY key)
    {
        std::vector<std::string> names;
        char name[256];
        for (DWORD i = 0;; ++i) {
            // cch goes in as the buffer's capacity and comes back as the name's length, so it has
            // to be set again for each call.
            DWORD cch = sizeof name;
            if (RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            names.emplace_back(name, cch);
        }
        return names;
    }

    TempMachine machine;
    std::vector<HKEY> opened;
};

TEST_F(Win32RegistryKeys, CreatedKeyOpensInAnyCaseAndEnumeratesInItsOwn)
{
    DWORD disposition = 0;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Oxa\\Quorvanel", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    opened.push_back(key);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));

    HKEY again = nullptr;
    // Same key in other letter case: the lookup must ignore case while the stored spelling stays
    // as it was created.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OXA\\QUORVANEL", 0, KEY_READ, &again),
              ERROR_SUCCESS);
    opened.push_back(again);
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software", 0, KEY_READ, &software), ERROR_SUCCESS);
    opened.push_back(software);
    auto names = subkeys(software);
    // The list must hold "Oxa", the spelling used at creation, although the key has since been
    // opened as "OXA".
    EXPECT_NE(std::find(names.begin(), names.end(), "Oxa"), names.end());

    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\oxa\\quorvanel", 0, nullptr, 0, KEY_READ,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    opened.push_back(key);
    // A third spelling, "oxa\quorvanel", must also find the existing key; were case significant,
    // this would report a new key.
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
}

TEST_F(Win32RegistryKeys, ErrorCodes)
{
    HKEY parent = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors");
    HKEY child = create(parent, "Child");
    HKEY readonly = nullptr;
    // A second handle to the same key with fewer rights, so the refusals below come from the
    // handle and not from the key.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors", 0, KEY_READ, &readonly), ERROR_SUCCESS);
    opened.push_back(readonly);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(child, "v", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4), ERROR_SUCCESS);

    HKEY out = nullptr;
    char name[4];
    DWORD cch;
    BYTE small[2];
    DWORD cb;
    // The calls run while the table is being built, and a braced list is evaluated left to right,
    // so the rows execute in the order written. The comma expressions set cb or cch just before
    // the call that uses it. The loop afterwards only compares stored results, so a row that
    // changes the keys affects the rows below it.
    struct Case {
        const char *what;
        LSTATUS got, want;
    } cases[] = {
        {"open a missing key", RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Absent", 0, KEY_READ, &out),
         ERROR_FILE_NOT_FOUND},
        // A missing key along the path is the same error, not ERROR_PATH_NOT_FOUND.
        {"open below a missing key",
         RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Absent\\Sub", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND},
        {"query a missing value", RegQueryValueExA(parent, "absent", nullptr, nullptr, nullptr, nullptr),
         ERROR_FILE_NOT_FOUND},
        {"delete a missing value", RegDeleteValueA(parent, "absent"), ERROR_FILE_NOT_FOUND},
        {"delete a missing key", RegDeleteKeyA(parent, "Absent"), ERROR_FILE_NOT_FOUND},
        {"query into a short buffer",
         (cb = sizeof small, RegQueryValueExA(child, "v", nullptr, nullptr, small, &cb)), ERROR_MORE_DATA},
        {"enumerate into a short name buffer",
         (cch = 2, RegEnumKeyExA(parent, 0, name, &cch, nullptr, nullptr, nullptr, nullptr)),
         ERROR_MORE_DATA},
        {"enumerate keys past the end",
         (cch = sizeof name, RegEnumKeyExA(parent, 1, name, &cch, nullptr, nullptr, nullptr, nullptr)),
         ERROR_NO_MORE_ITEMS},
        {"enumerate values past the end",
         (cch = sizeof name, RegEnumValueA(child, 1, name, &cch, nullptr, nullptr, nullptr, nullptr)),
         ERROR_NO_MORE_ITEMS},
        {"delete a key that has subkeys", RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors"),
         ERROR_ACCESS_DENIED},
        {"write through a read-only handle", RegSetValueExA(readonly, "v", 0, REG_DWORD, (BYTE *)&one, 4),
         ERROR_ACCESS_DENIED},
        {"create below a read-only handle",
         RegCreateKeyExA(readonly, "New", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
         ERROR_ACCESS_DENIED},
        {"a handle that was never opened", RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE},
        {"a path with an empty component",
         RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\x", 0, KEY_READ, &out), ERROR_BAD_PATHNAME},
        {"no result pointer", RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr),
         ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // cb went in as 2, the size of small, and the DWORD needs 4. No later row touches cb, so it
    // still holds that answer here.
    EXPECT_EQ(cb, 4u) << "the size needed comes back with ERROR_MORE_DATA";
    // None of the failed opens and creates that were given this pointer may leave a handle in it.
    EXPECT_EQ(out, nullptr);
}

TEST_F(Win32RegistryKeys, DeleteRemovesLeafKeysAndItsHandlesSeeIt)
{
    HKEY parent = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree");
    HKEY child = create(parent, "Leaf");
    // The deletion goes through although child is still open, and "LEAF" matches the key created
    // as "Leaf".
    EXPECT_EQ(RegDeleteKeyA(parent, "LEAF"), ERROR_SUCCESS);
    DWORD type;
    // The handle itself is still known, so the error is ERROR_KEY_DELETED and not
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegQueryValueExA(child, "x", nullptr, &type, nullptr, nullptr), ERROR_KEY_DELETED);
    // Tree has no subkeys once Leaf is gone, so the plain delete accepts it; with Leaf present it
    // would be refused, as the ErrorCodes test shows.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"), ERROR_SUCCESS);
    HKEY out;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32RegistryKeys, DeleteTreeRemovesAKeyWithEverythingBelowIt)
{
    HKEY parent = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree");
    // Set and Property do not exist yet; creating the deep path makes them on the way. The handles
    // stay open while the tree is deleted.
    create(parent, "Set\\Property\\Rec00000");
    create(parent, "Set\\Property\\Rec00001");
    create(parent, "Set\\Other");
    create(parent, "Kept\\Below");
    EXPECT_EQ(RegDeleteTreeA(parent, "Set"), ERROR_SUCCESS);
    // Only the named subtree may go: Kept, a sibling of Set, has to survive with its own subkey.
    EXPECT_EQ(subkeys(parent), std::vector<std::string>{"Kept"});
    // A second deletion reports that nothing is there, so removing an absent tree does not count
    // as success.
    EXPECT_EQ(RegDeleteTreeA(parent, "Set"), ERROR_FILE_NOT_FOUND);
    // Without a name the keys below go and the key stays.
    EXPECT_EQ(RegDeleteTreeA(parent, nullptr), ERROR_SUCCESS);
    // The handle parent still enumerates successfully as an empty key; Kept went together with the
    // key below it.
    EXPECT_TRUE(subkeys(parent).empty());
}

TEST_F(Win32RegistryKeys, EnumerationAndInformationInBothWidths)
{
    HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Info");
    HKEY sub = nullptr;
    char cls[] = "Kind";
    // The narrow calls take UTF-8, so this name is five bytes for three characters, which lets the
    // two widths report different lengths below.
    ASSERT_EQ(RegCreateKeyExA(key, "\xC3\xA9t\xC3\xA9", 0, cls, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS); // "été"
    opened.push_back(sub);
    const char text[] = "\xC3\xA9\xC3\xA9"; // two characters, four bytes in UTF-8
    ASSERT_EQ(RegSetValueExA(key, "Text", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
              ERROR_SUCCESS);

    DWORD subkeys, max_sub, max_class, values, max_name, max_data;
    FILETIME written{};
    // The wide query counts names in UTF-16 units without the terminator: 3 for the subkey, 4 for
    // "Kind" and 4 for "Text". Data is counted in bytes with the terminator: two characters and a
    // zero at 2 bytes each make 6.
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &max_sub, &max_class, &values,
                               &max_name, &max_data, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 1u);
    EXPECT_EQ(max_sub, 3u); // UTF-16 units
    EXPECT_EQ(max_class, 4u);
    EXPECT_EQ(values, 1u);
    EXPECT_EQ(max_name, 4u);
    EXPECT_EQ(max_data, 6u); // "éé" and its terminator in UTF-16
    // The high word of a FILETIME advances about every 429 seconds counted from 1601, so a real
    // present-day time cannot have zero there.
    EXPECT_NE(written.dwHighDateTime, 0u);
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, nullptr, nullptr,
                               &max_data, nullptr, nullptr),
              ERROR_SUCCESS);
    // Each accented letter takes two bytes and the t takes one: 2 + 1 + 2 = 5.
    EXPECT_EQ(max_sub, 5u);  // UTF-8 bytes
    // The same stored data measured for a narrow reader: 4 bytes of text and 1 for the terminator,
    // against 6 in the wide query.
    EXPECT_EQ(max_data, 5u); // "éé" and its terminator in UTF-8

    WCHAR wname[8], wcls[8];
    // Both go in as capacities in characters, with room for the terminator, and come back as
    // lengths without it: 3 and 4.
    DWORD cch = 8, cchClass = 8;
    ASSERT_EQ(RegEnumKeyExW(key, 0, wname, &cch, nullptr, wcls, &cchClass, &written), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wname, cch), u"\u00E9t\u00E9");
    EXPECT_EQ(std::u16string(wcls, cchClass), u"Kind");
    // The terminator is written just after the counted characters, although cch does not include
    // it.
    EXPECT_EQ(wname[cch], 0);
}

TEST_F(Win32RegistryKeys, VolatileKeysAndPredefinedRoots)
{
    HKEY vol = create(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\Vol", REG_OPTION_VOLATILE);
    HKEY out = nullptr;
    // Options of 0 ask for a key that is kept, which may not live below a volatile parent that
    // disappears.
    EXPECT_EQ(RegCreateKeyExA(vol, "Plain", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(RegCreateKeyExA(vol, "Link", 0, nullptr, REG_OPTION_CREATE_LINK, KEY_ALL_ACCESS, nullptr, &out,
                              nullptr),
              ERROR_NOT_SUPPORTED);

    // HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes; HKEY_CURRENT_USER the user's hive.
    HKEY clsid = create(HKEY_CLASSES_ROOT, "CLSID");
    HKEY via_machine = nullptr;
    // The key was created through HKEY_CLASSES_ROOT; finding it by its full path under the machine
    // root proves that both names lead to one place.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID", 0, KEY_READ, &via_machine),
              ERROR_SUCCESS);
    opened.push_back(via_machine);
    (void)clsid;
    HKEY user = create(HKEY_CURRENT_USER, "Software\\Oxa");
    (void)user;
    HKEY users = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, ".DEFAULT", 0, KEY_READ, &users), ERROR_SUCCESS);
    opened.push_back(users);
    // Closing a predefined root succeeds without ending its use: the flush that follows uses the
    // same root.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Win32RegistryKeys, TheThirtyTwoBitViewRedirectsSoftware)
{
    // The two creates name the same path and differ only in the view flag, yet must give two
    // separate keys. Different data is written to each so that later reads can tell them apart.
    HKEY native = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\OXA\\Quorvanel\\OxaZarUpdate", 0,
                         KEY_ALL_ACCESS | KEY_WOW64_64KEY);
    HKEY wow = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\OXA\\Quorvanel\\OxaZarUpdate", 0,
                      KEY_ALL_ACCESS | KEY_WOW64_32KEY);
    const char on[] = "TRUE", off[] = "FALSE";
    ASSERT_EQ(RegSetValueExA(native, "ClassDriverUpdate", 0, REG_SZ, (const BYTE *)on, sizeof on),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(wow, "ClassDriverUpdate", 0, REG_SZ, (const BYTE *)off, sizeof off),
              ERROR_SUCCESS);

    HKEY explicit_path = nullptr;
    // Naming Wow6432Node directly must reach the key that the 32-bit flag reached, without passing
    // a view flag.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Wow6432Node\\OXA\\Quorvanel\\OxaZarUpdate", 0,
                            KEY_READ, &explicit_path),
              ERROR_SUCCESS);
    opened.push_back(explicit_path);
    char data[16];
    DWORD cb = sizeof data;
    ASSERT_EQ(RegQueryValueExA(explicit_path, "ClassDriverUpdate", nullptr, nullptr, (BYTE *)data, &cb),
              ERROR_SUCCESS);
    EXPECT_STREQ(data, "FALSE");
    // The previous query left cb at the size of "FALSE" with its terminator, 6, so the full
    // capacity is put back.
    cb = sizeof data;
    ASSERT_EQ(RegQueryValueExA(native, "ClassDriverUpdate", nullptr, nullptr, (BYTE *)data, &cb),
              ERROR_SUCCESS);
    EXPECT_STREQ(data, "TRUE");

    // A 32-bit process sees the redirected view by default.
    QvSetWow64Process(TRUE);
    HKEY as32 = nullptr;
    LSTATUS st =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OXA\\Quorvanel\\OxaZarUpdate", 0, KEY_READ, &as32);
    // The switch is put back before the status is checked; an ASSERT that failed first would leave
    // later tests in this process running with the 32-bit view.
    QvSetWow64Process(FALSE);
    ASSERT_EQ(st, ERROR_SUCCESS);
    opened.push_back(as32);
    cb = sizeof data;
    // The process is back to the 64-bit view by now, yet the handle still reads "FALSE": the view
    // is settled at the open, not at the query.
    ASSERT_EQ(RegQueryValueExA(as32, "ClassDriverUpdate", nullptr, nullptr, (BYTE *)data, &cb),
              ERROR_SUCCESS);
    EXPECT_STREQ(data, "FALSE");
}

// A user who is not an administrator on a machine whose registry only the
// administrator changes: the parent (root) makes the keys, a child that
// became uid 65534 runs the checks in a fresh process of this program (a
// forked process must exec before it uses the registry). The checks are
// disabled in an ordinary run.
constexpr const char *kGuarded = "SOFTWARE\\Guarded";

TEST(Win32RegistryNonAdministrator, DISABLED_ChildChecks)
{
    // Root would be granted the rights that this test expects to be refused, so a run as root
    // stops here.
    ASSERT_NE(geteuid(), 0u) << "runs only as the child of IsRefusedWriteAccessAtTheOpenAndStillReads";
    struct Case {
        const char *what;
        REGSAM sam;
        LSTATUS expected;
    };
    // A single write right is enough to refuse the whole open, as KEY_READ | KEY_SET_VALUE shows:
    // the readable part is not granted alone. MAXIMUM_ALLOWED succeeds because it asks for
    // whatever the user may have, and the loop then checks that this does not include writing.
    const Case opens[] = {
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {"KEY_SET_VALUE", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED},
        {"KEY_CREATE_LINK", KEY_CREATE_LINK, ERROR_ACCESS_DENIED},
        {"KEY_WRITE", KEY_WRITE, ERROR_ACCESS_DENIED},
        {"KEY_READ | KEY_SET_VALUE", KEY_READ | KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {"DELETE", DELETE, ERROR_ACCESS_DENIED},
        {"WRITE_DAC", WRITE_DAC, ERROR_ACCESS_DENIED},
        {"WRITE_OWNER", WRITE_OWNER, ERROR_ACCESS_DENIED},
        {"GENERIC_WRITE", GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {"GENERIC_ALL", GENERIC_ALL, ERROR_ACCESS_DENIED},
        {"KEY_READ", KEY_READ, ERROR_SUCCESS},
        {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, ERROR_SUCCESS},
        {"GENERIC_READ", GENERIC_READ, ERROR_SUCCESS},
        {"KEY_READ | KEY_WOW64_64KEY", KEY_READ | KEY_WOW64_64KEY, ERROR_SUCCESS},
        {"MAXIMUM_ALLOWED", MAXIMUM_ALLOWED, ERROR_SUCCESS},
    };
    const BYTE one[4] = {1, 0, 0, 0};
    for (const Case &c : opens) {
        // Starts as a non-null value, so that finding null after a refused open proves the call
        // cleared it.
        HKEY key = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGuarded, 0, c.sam, &key), c.expected) << c.what;
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_EQ(key, nullptr) << c.what;
            continue;
        }
        // What it opened reads, and refuses every change with the right's
        // own error.
        DWORD value = 0, cb = sizeof value;
        EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &cb),
                  ERROR_SUCCESS)
            << c.what;
        // The parent test stored 7 before it started this process; 0 would mean that the query
        // left the variable untouched.
        EXPECT_EQ(value, 7u) << c.what;
        // This covers MAXIMUM_ALLOWED too: its open succeeded, but the handle must carry no write
        // right.
        EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_DWORD, one, 4), ERROR_ACCESS_DENIED) << c.what;
        RegCloseKey(key);
    }

    // Create opens an existing key as open does, and makes no new one.
    HKEY key = nullptr;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGuarded, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              &disposition),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGuarded, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
        ERROR_ACCESS_DENIED);
    // With read rights alone, create acts as an open of the key that is there, which the
    // disposition confirms.
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kGuarded, 0, nullptr, 0, KEY_READ, nullptr, &key, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));
    HKEY made = nullptr;
    // Refused by way of an open read handle here, and by the full path from the root in the next
    // attempt.
    EXPECT_EQ(RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr),
              ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded\\New", 0, nullptr, 0, KEY_READ, nullptr,
                              &made, nullptr),
              ERROR_ACCESS_DENIED);

    // The predefined root holds no write right either; a missing key is
    // still not found.
    EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_DWORD, one, 4), ERROR_ACCESS_DENIED);
    // Child exists, so the missing right decides the result. Missing does not exist, and then the
    // absence is reported instead of the refusal.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded\\Child"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded\\Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_ALL_ACCESS, &key),
              ERROR_FILE_NOT_FOUND);
}

TEST(Win32RegistryNonAdministrator, IsRefusedWriteAccessAtTheOpenAndStillReads)
{
    // The link is resolved here, in the parent, to get the real path of this program, which the
    // child process later executes.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    QV_REQUIRE_OTHER_USER_REACHES(self);
    TempMachine machine;
    // Mode 0755 lets other users list and enter the directory but not write in it.
    ASSERT_EQ(::chmod(machine.dir().c_str(), 0755), 0);
    HKEY child = nullptr;
    // Creating Child also creates Guarded above it, which is why the next open can expect to find
    // it.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Guarded\\Child", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &child, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(child);
    HKEY guarded = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kGuarded, 0, KEY_ALL_ACCESS, &guarded), ERROR_SUCCESS);
    // The bytes of a DWORD 7 in little-endian order, the value that the child process looks for.
    const BYTE seven[4] = {7, 0, 0, 0};
    ASSERT_EQ(RegSetValueExA(guarded, "v", 0, REG_DWORD, seven, 4), ERROR_SUCCESS);
    // The child is a separate process that reads the registry from the machine directory, so the
    // value has to be written out before it starts.
    ASSERT_EQ(RegFlushKey(guarded), ERROR_SUCCESS);

    std::string dir = machine.dir();
    // The callback ends in execl, which returns only when it fails, so 127 means that the program
    // could not be started. On success the exit code is that of the new test run, 0 if its checks
    // passed.
    int code = unprivileged::run([&] {
        // The exec replaces the process memory, so the choice of machine directory has to travel
        // in the environment.
        setenv("QV_MACHINE", dir.c_str(), 1);
        // The filter picks the one child test, and the second option is needed because gtest skips
        // names beginning with DISABLED_.
        execl(self.c_str(), self.c_str(), "--gtest_filter=Win32RegistryNonAdministrator.DISABLED_ChildChecks",
              "--gtest_also_run_disabled_tests", static_cast<char *>(nullptr));
        return 127;
    });
    EXPECT_EQ(code, 0)
        << "100: cannot become another user; 127: not started; else the child's failures above";

    // Nothing changed, and the administrator goes on writing.
    DWORD value = 0, cb = sizeof value;
    // Uses the handle opened before the child ran, so the parent's own access must have survived
    // the child's attempts.
    EXPECT_EQ(RegQueryValueExA(guarded, "v", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(RegOpenKeyExA(guarded, "New", 0, KEY_READ, &child), ERROR_FILE_NOT_FOUND);
    // The same deletion was refused to the child; success here shows both that Child is still
    // there and that root keeps the right.
    EXPECT_EQ(RegDeleteKeyA(guarded, "Child"), ERROR_SUCCESS);
    RegCloseKey(guarded);
}

TEST(Win32RegistryNoMachine, PredefinedKeysNeedAMachine)
{
    // Nothing here puts an earlier directory back, so a test that runs later in this process has
    // to set its own machine.
    qv::set_machine_dir("/nonexistent/qv-machine");
    HKEY out = nullptr;
    // The machine cannot be opened at all, which is reported differently from a missing key,
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &out), ERROR_CANTOPEN);
}

} // namespace
