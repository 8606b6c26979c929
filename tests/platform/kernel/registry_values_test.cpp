/*
 * Checks how values of a registry key are written, queried, enumerated and deleted through the Zw
 * calls. The fixture creates one key before a test body runs; the tests set values on it and read
 * them back into raw byte buffers, which they cast to the information structure they asked for.
 * Most of the checks concern the layout that comes back: type, lengths in bytes, position of the
 * data, and the length reported when the buffer is too short. The rest pin down the status codes
 * for absent values and bad arguments.
 */
#include "nt/kernel.h"

#include "../registry/temp_machine.h"
#include "registry_test_util.h"

#include <cstring>
#include <vector>

namespace registry_values_test
{

using namespace regtest;

namespace
{

// Members are destroyed in reverse order, so the key handle goes before the machine it was created
// on.
class KernelRegistryValues : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes the framework skip the test body, so the tests use key
        // without checking it again.
        ASSERT_EQ(create_key(key, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel"),
                  STATUS_SUCCESS);
    }
    TempMachine machine;
    KeyHandle key;
};

TEST_F(KernelRegistryValues, PartialInformationGivesTypeAndExactData)
{
    // The computer name the host id hashes: its UTF-16 bytes must come back as written.
    const UCHAR name_bytes[] = {0x41, 0x00, 0x42, 0x00, 0x00, 0x00};
    UNICODE_STRING name = ustr(u"ComputerName");
    ASSERT_EQ(ZwSetValueKey(key.get(), &name, 0, REG_SZ, const_cast<UCHAR *>(name_bytes), sizeof name_bytes),
              STATUS_SUCCESS);
    alignas(8) UCHAR buffer[64];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key.get(), &name, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, ULONG(REG_SZ));
    ASSERT_EQ(info->DataLength, sizeof name_bytes);
    EXPECT_EQ(std::memcmp(info->Data, name_bytes, sizeof name_bytes), 0);
    // The reported length is the fixed part plus the data, 12 + 6 = 18 bytes, without the tail
    // padding that sizeof the structure would include.
    EXPECT_EQ(length, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof name_bytes);
}

TEST_F(KernelRegistryValues, FullAndBasicInformationCarryTheName)
{
    ASSERT_EQ(set_dword(key.get(), u"HostId", 0x12345678), STATUS_SUCCESS);
    // The lookup ignores case, while the name handed back keeps the spelling it was stored with.
    UNICODE_STRING name = ustr(u"hostid");
    alignas(8) UCHAR buffer[64];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key.get(), &name, KeyValueFullInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    auto *full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2), u"HostId");
    EXPECT_EQ(full->DataLength, 4u);
    // DataOffset counts from the start of the structure, and the data must start on a multiple of
    // four behind the name. Here 20 fixed bytes and 12 bytes of name give 32, which needs no
    // padding.
    EXPECT_EQ(full->DataOffset % 4, 0u);
    EXPECT_GE(full->DataOffset, offsetof(KEY_VALUE_FULL_INFORMATION, Name) + full->NameLength);
    ULONG data;
    std::memcpy(&data, buffer + full->DataOffset, 4);
    EXPECT_EQ(data, 0x12345678u);
    EXPECT_EQ(length, full->DataOffset + 4);

    // This query overwrites the same buffer, so full must not be read from here on.
    ASSERT_EQ(ZwQueryValueKey(key.get(), &name, KeyValueBasicInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    auto *basic = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    EXPECT_EQ(basic->Type, ULONG(REG_DWORD));
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"HostId");
}

TEST_F(KernelRegistryValues, ShortBuffersReportTheLengthNeeded)
{
    ASSERT_EQ(set_dword(key.get(), u"HostId", 0xCAFE), STATUS_SUCCESS);
    UNICODE_STRING name = ustr(u"HostId");
    const ULONG partial_fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    const ULONG full_fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    // Worked out, (20 + 12 + 3) & ~3 is 32, where the data starts, and its four bytes make 36.
    const ULONG full_whole = ((full_fixed + 12 + 3) & ~3u) + 4; // name "HostId", aligned data
    // The status depends on two thresholds: below the fixed part it is STATUS_BUFFER_TOO_SMALL,
    // from there up to the whole size STATUS_BUFFER_OVERFLOW, and from the whole size on success.
    // The length needed is the whole size in every row, so a caller can allocate from it after
    // either failure.
    struct Case {
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG length;
        NTSTATUS status;
        ULONG needed;
    } cases[] = {
        {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, partial_fixed + 4},
        {KeyValuePartialInformation, partial_fixed - 1, STATUS_BUFFER_TOO_SMALL, partial_fixed + 4},
        {KeyValuePartialInformation, partial_fixed, STATUS_BUFFER_OVERFLOW, partial_fixed + 4},
        {KeyValuePartialInformation, partial_fixed + 4, STATUS_SUCCESS, partial_fixed + 4},
        // The host id read: a 24-byte first try holds the fixed part, not the name.
        {KeyValueFullInformation, 24, STATUS_BUFFER_OVERFLOW, full_whole},
        {KeyValueFullInformation, full_fixed - 1, STATUS_BUFFER_TOO_SMALL, full_whole},
        {KeyValueFullInformation, full_whole, STATUS_SUCCESS, full_whole},
    };
    for (const auto &c : cases) {
        alignas(8) UCHAR buffer[64];
        // The fill exposes a write to the first byte behind the given length. The longest case is
        // 36 bytes, so that index stays inside the 64-byte buffer.
        std::memset(buffer, 0xCC, sizeof buffer);
        ULONG length = 0;
        // A length of 0 goes with a null buffer, the usual way to ask only for the size.
        EXPECT_EQ(ZwQueryValueKey(key.get(), &name, c.cls, c.length ? buffer : nullptr, c.length, &length),
                  c.status)
            << c.cls << "/" << c.length;
        EXPECT_EQ(length, c.needed) << c.cls << "/" << c.length;
        EXPECT_EQ(buffer[c.length], 0xCC) << "wrote past the buffer at " << c.length;
        // On overflow the fixed fields must already be filled in, so a caller can learn the type
        // and lengths from a buffer that had no room for the rest.
        if (c.status == STATUS_BUFFER_OVERFLOW && c.cls == KeyValuePartialInformation) {
            auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
            EXPECT_EQ(info->Type, ULONG(REG_DWORD));
            EXPECT_EQ(info->DataLength, 4u);
        }
        if (c.status == STATUS_BUFFER_OVERFLOW && c.cls == KeyValueFullInformation) {
            auto *info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
            EXPECT_EQ(info->DataLength, 4u);
            EXPECT_EQ(info->NameLength, 12u);
        }
    }
}

TEST_F(KernelRegistryValues, AnAbsentValueIsNotFound)
{
    UNICODE_STRING name = ustr(u"Absent");
    alignas(8) UCHAR buffer[64];
    ULONG length = 0;
    EXPECT_EQ(ZwQueryValueKey(key.get(), &name, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwDeleteValueKey(key.get(), &name), STATUS_OBJECT_NAME_NOT_FOUND);
    // The name is still absent here, yet the unknown information class decides the status: the
    // class is judged before a missing value is reported.
    EXPECT_EQ(
        ZwQueryValueKey(key.get(), &name, (KEY_VALUE_INFORMATION_CLASS)7, buffer, sizeof buffer, &length),
        STATUS_INVALID_PARAMETER);
}

TEST_F(KernelRegistryValues, EnumerationFollowsCreationOrder)
{
    ASSERT_EQ(set_dword(key.get(), u"KmdCurrentControl", 0), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(key.get(), u"KmdSeqNo", 5), STATUS_SUCCESS);
    ASSERT_EQ(set_sz(key.get(), u"KmdLock", u"KULock1a2b"), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(key.get(), u"KmdSeqNo", 6), STATUS_SUCCESS); // rewritten in place
    std::vector<std::u16string> names;
    alignas(8) UCHAR buffer[256];
    ULONG length = 0, i = 0;
    NTSTATUS status;
    // The index is the only cursor: it rises from 0 until the call stops succeeding. The status is
    // kept outside the loop so that the reason for stopping can be checked.
    while ((status = ZwEnumerateValueKey(key.get(), i, KeyValueFullInformation, buffer, sizeof buffer,
                                         &length)) == STATUS_SUCCESS) {
        auto *info = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
        names.emplace_back(info->Name, info->NameLength / 2);
        ++i;
    }
    // Without this check, a loop ended early by some other error could pass for a complete
    // enumeration.
    EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"KmdCurrentControl", u"KmdSeqNo", u"KmdLock"}));
}

TEST_F(KernelRegistryValues, DefaultValueDeleteAndBadArguments)
{
    UNICODE_STRING empty = ustr(u"");
    ULONG v = 3;
    ASSERT_EQ(ZwSetValueKey(key.get(), &empty, 0, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    alignas(8) UCHAR buffer[64];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key.get(), &empty, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    // The default value is deleted like a named one, and the query after it proves that the value
    // is gone.
    EXPECT_EQ(ZwDeleteValueKey(key.get(), &empty), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryValueKey(key.get(), &empty, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);

    UNICODE_STRING name = ustr(u"x");
    EXPECT_EQ(ZwSetValueKey(key.get(), nullptr, 0, REG_DWORD, &v, sizeof v), STATUS_INVALID_PARAMETER);
    // Null data is refused only when the size claims there are bytes to read; the next call passes
    // null with size 0 and succeeds.
    EXPECT_EQ(ZwSetValueKey(key.get(), &name, 0, REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwSetValueKey(key.get(), &name, 0, REG_NONE, nullptr, 0), STATUS_SUCCESS);
    // A high surrogate with no low surrogate behind it is not valid UTF-16, so it cannot serve as
    // a value name. Both lengths are in bytes: 2 is one WCHAR.
    const WCHAR lone[] = {0xD800};
    UNICODE_STRING bad = {2, 2, const_cast<PWCHAR>(lone)};
    EXPECT_EQ(ZwSetValueKey(key.get(), &bad, 0, REG_DWORD, &v, sizeof v), STATUS_OBJECT_NAME_INVALID);
}

} // namespace
} // namespace registry_values_test
