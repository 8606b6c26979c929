/*
 * Tests registry values: how text is converted between the narrow and wide calls, how sizes and
 * short buffers are reported, and how values are enumerated and deleted. The fixture opens one
 * product key on a temporary machine, and the tests work through that handle. Two tests also go
 * through the qv::reg library to the same key by its \Registry\Machine path, writing by one route
 * and reading by the other, so both must agree on the stored bytes.
 */
#include "qvwin/windows.h"

#include "qv/registry.h"
#include "qv/regstring.h"

#include "../registry/temp_machine.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr const char *product = "SOFTWARE\\Oxa\\Quorvanel";

class Win32RegistryValues : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use key without
    // checking it.
    void SetUp() override
    {
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, product, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override { RegCloseKey(key); }
    TempMachine machine;
    HKEY key = nullptr;
};

TEST_F(Win32RegistryValues, KernelWrittenStringsReadBackInBothWidths)
{
    // What ZwSetValueKey stores for a REG_SZ: the caller's UTF-16 bytes with
    // the terminator, unchanged.
    const std::u16string text = u"C:\\Program Files\\OXA\\\u00E9\U0001F600";
    // Room for the text and its terminator at 2 bytes a unit. The text has 24 units, as the last
    // character takes a surrogate pair, so this is 50 bytes.
    std::vector<uint8_t> bytes((text.size() + 1) * 2);
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    std::shared_ptr<qv::reg::Registry> reg;
    ASSERT_EQ(qv::reg::Registry::local(reg), qv::reg::Status::ok);
    qv::reg::Key k;
    ASSERT_EQ(reg->open_key("\\Registry\\Machine\\SOFTWARE\\Oxa\\Quorvanel", k), qv::reg::Status::ok);
    ASSERT_EQ(reg->set_value(k, "InstallDir", REG_SZ, bytes), qv::reg::Status::ok);

    DWORD type = 0, cb = 0;
    // With no buffer the call succeeds and gives only the type and size, which is then used to
    // allocate for the second call.
    ASSERT_EQ(RegQueryValueExW(key, u"InstallDir", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    ASSERT_EQ(cb, bytes.size());
    std::vector<BYTE> wide(cb);
    ASSERT_EQ(RegQueryValueExW(key, u"InstallDir", nullptr, &type, wide.data(), &cb), ERROR_SUCCESS);
    // The wide read must return the stored bytes exactly, terminator included, with no conversion
    // on the way.
    EXPECT_EQ(std::vector<uint8_t>(wide.begin(), wide.end()), bytes);

    const std::string utf8 = qv::reg::to_utf8(text);
    cb = 0;
    ASSERT_EQ(RegQueryValueExA(key, "InstallDir", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    // The narrow size is that of the converted text, not of the stored bytes: 21 ASCII characters,
    // 2 bytes and 4 bytes make 27, and the terminator makes 28.
    EXPECT_EQ(cb, utf8.size() + 1);
    std::vector<char> narrow(cb);
    // The name is in lower case here although it was stored as "InstallDir": value names ignore
    // case as key names do.
    ASSERT_EQ(
        RegQueryValueExA(key, "installdir", nullptr, &type, reinterpret_cast<BYTE *>(narrow.data()), &cb),
        ERROR_SUCCESS);
    EXPECT_EQ(std::string(narrow.data()), utf8);
}

TEST_F(Win32RegistryValues, NarrowWritesAreStoredAsUtf16)
{
    const char text[] = "OxavBase\xC3\xA9";
    ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
              ERROR_SUCCESS);
    // The literal ends with one written zero, which closes "bc", and the compiler's own zero,
    // which closes the list. sizeof counts both, 6 bytes in all.
    const char multi[] = "a\0bc\0";
    ASSERT_EQ(
        RegSetValueExA(key, "List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(multi), sizeof multi),
        ERROR_SUCCESS);
    std::u16string wide(32, u'\0');
    DWORD cb = DWORD(wide.size() * 2);
    ASSERT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, reinterpret_cast<BYTE *>(wide.data()), &cb),
              ERROR_SUCCESS);
    // Eight ASCII letters, one accented letter and the terminator are 10 units, so 20 bytes,
    // against 11 bytes passed in.
    EXPECT_EQ(cb, 20u);
    EXPECT_EQ(std::u16string(wide.c_str()), u"OxavBase\u00E9");

    std::shared_ptr<qv::reg::Registry> reg;
    ASSERT_EQ(qv::reg::Registry::local(reg), qv::reg::Status::ok);
    std::vector<std::string> list;
    ASSERT_EQ(reg->get_multi_string("\\Registry\\Machine\\SOFTWARE\\Oxa\\Quorvanel", "List", list),
              qv::reg::Status::ok);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "bc"}));
}

TEST_F(Win32RegistryValues, SizesAndShortBuffers)
{
    const BYTE blob[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
    // The value has 5 bytes. Without a buffer the call succeeds and reports the size, with room
    // for 4 it reports ERROR_MORE_DATA, and with room for 5 or 9 it copies the data.
    struct Case {
        bool with_buffer;
        DWORD room;
        LSTATUS status;
    } cases[] = {{false, 0, ERROR_SUCCESS},
                 {true, 4, ERROR_MORE_DATA},
                 {true, 5, ERROR_SUCCESS},
                 {true, 9, ERROR_SUCCESS}};
    for (const auto &c : cases) {
        BYTE buffer[16] = {};
        DWORD cb = c.room, type = 0;
        EXPECT_EQ(RegQueryValueExA(key, "Blob", nullptr, &type, c.with_buffer ? buffer : nullptr, &cb),
                  c.status);
        // Checked for each row: cb comes back as the real size whether it went in too small, exact
        // or too large, and the type is given even when the data did not fit.
        EXPECT_EQ(cb, 5u);
        EXPECT_EQ(type, DWORD(REG_BINARY));
        if (c.status == ERROR_SUCCESS && c.with_buffer) {
            EXPECT_EQ(std::memcmp(buffer, blob, 5), 0);
        }
    }
    BYTE buffer[8];
    EXPECT_EQ(RegQueryValueExA(key, "Blob", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    DWORD reserved = 0, cb = 8;
    // The reserved argument must be a null pointer; pointing to a zero is not enough.
    EXPECT_EQ(RegQueryValueExA(key, "Blob", &reserved, nullptr, buffer, &cb), ERROR_INVALID_PARAMETER);
    // Null data is refused when a length is claimed, but is fine for an empty value of length 0.
    EXPECT_EQ(RegSetValueExA(key, "Null", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(key, "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
}

TEST_F(Win32RegistryValues, EnumValueInCreationOrderWithShortBuffers)
{
    DWORD one = 1;
    const char text[] = "text";
    // "Zed" is written before "Alpha", so an enumeration sorted by name would fail the check at
    // index 0.
    ASSERT_EQ(RegSetValueExA(key, "Zed", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Alpha", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
              ERROR_SUCCESS);

    char name[16];
    DWORD cch = sizeof name, type = 0;
    BYTE data[16];
    DWORD cb = sizeof data;
    ASSERT_EQ(RegEnumValueA(key, 0, name, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::string(name, cch), "Zed");
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(cb, 4u);

    WCHAR wname[16];
    cch = 16;
    cb = 3;
    EXPECT_EQ(RegEnumValueW(key, 1, wname, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
    // The name fits and only the data is short; the size needed still comes back, 5 units of 2
    // bytes.
    EXPECT_EQ(cb, 10u); // "text" and its terminator in UTF-16
    cch = 5;            // "Alpha" needs 6 with the terminator
    EXPECT_EQ(RegEnumValueW(key, 1, wname, &cch, nullptr, &type, nullptr, nullptr), ERROR_MORE_DATA);
    // Exactly enough: five letters and the terminator. On return cch is 5, the length without it.
    cch = 6;
    cb = sizeof data;
    ASSERT_EQ(RegEnumValueW(key, 1, wname, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(wname, cch), u"Alpha");
    cch = 16;
    EXPECT_EQ(RegEnumValueA(key, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(Win32RegistryValues, DeleteValueAndTheDefaultValue)
{
    const char text[] = "default";
    // A null name stands for the key's default value, which the query below reaches with an empty
    // name.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
              ERROR_SUCCESS);
    char out[16];
    DWORD cb = sizeof out;
    ASSERT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<BYTE *>(out), &cb), ERROR_SUCCESS);
    EXPECT_STREQ(out, "default");
    EXPECT_EQ(RegDeleteValueW(key, nullptr), ERROR_SUCCESS);
    // Both spellings mean the same value, so the deletion by null has already removed what the
    // empty name refers to.
    EXPECT_EQ(RegDeleteValueA(key, ""), ERROR_FILE_NOT_FOUND);
    // A high surrogate with no low one after it is not valid UTF-16, so the name is refused as a
    // bad parameter and not looked up as missing.
    const WCHAR lone[] = {0xD800, 0};
    EXPECT_EQ(RegDeleteValueW(key, lone), ERROR_INVALID_PARAMETER);
}

} // namespace
