/*
 * Exercises the Zw key calls (create, open, enumerate, query, delete, flush, close) and checks the
 * exact status of refusals as well as the results. Fixture tests build keys below SOFTWARE or
 * HARDWARE on a TempMachine and hold them in KeyHandle objects, which close what they hold before
 * taking a new handle and again at scope end. Query results land in 8-aligned byte buffers that
 * are then read as the KEY_..._INFORMATION structures, so a later query into the same buffer
 * replaces what an earlier pointer showed. The last test stands outside the fixture because its
 * calls must kill the process.
 */
#include "nt/kernel.h"
#include "nt/qvk.h"

#include "../registry/temp_machine.h"
#include "registry_test_util.h"

#include <cstring>
#include <string>
#include <vector>

namespace registry_keys_test
{

using namespace regtest;

namespace
{

constexpr const char16_t *software = u"\\Registry\\Machine\\SOFTWARE";

class KernelRegistryKeys : public ::testing::Test
{
protected:
    // Google Test builds a new fixture object for each test, so no key carries over. The
    // KeyHandles local to a test body are closed before this member is destroyed.
    TempMachine machine;
};

// NameLength counts bytes and the name is not taken to be terminated, so the length must be
// divided: 10 bytes make the five characters of "Child".
std::u16string name_of(const KEY_BASIC_INFORMATION *info)
{
    return std::u16string(info->Name, info->NameLength / sizeof(WCHAR));
}

// Walks the indices from 0 and stops at the first status other than STATUS_SUCCESS. The end of the
// list and a name too long for the buffer therefore look alike: the names gathered so far are
// returned.
std::vector<std::u16string> subkeys(HANDLE key)
{
    std::vector<std::u16string> names;
    alignas(8) UCHAR buffer[600];
    ULONG length = 0;
    for (ULONG i = 0;
         ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof buffer, &length) == STATUS_SUCCESS; ++i)
        names.push_back(name_of(reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)));
    return names;
}

TEST_F(KernelRegistryKeys, CreateDoesNotMakeMissingParents)
{
    KeyHandle key;
    ULONG disposition = 0;
    // Two components are missing here, and a create makes just the last one, so Oxa has to be
    // created on its own first.
    EXPECT_EQ(create_key(key, u"\\Registry\\Machine\\SOFTWARE\\Oxa\\Quorvanel"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(create_key(key, u"\\Registry\\Machine\\SOFTWARE\\Oxa", nullptr, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    // Passing the same KeyHandle closes the first handle before the call, so this create has to
    // find Oxa again by its path.
    ASSERT_EQ(create_key(key, u"\\Registry\\Machine\\SOFTWARE\\Oxa", nullptr, 0, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    KeyHandle sub;
    ASSERT_EQ(create_key(sub, u"Quorvanel", key.get(), 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
}

TEST_F(KernelRegistryKeys, OpensInAnyCaseAndEnumeratesInTheOriginalOne)
{
    KeyHandle oxa, product;
    ASSERT_EQ(create_key(oxa, u"\\Registry\\Machine\\Software\\Oxa"), STATUS_SUCCESS);
    ASSERT_EQ(create_key(product, u"Quorvanel", oxa.get()), STATUS_SUCCESS);

    KeyHandle upper;
    ASSERT_EQ(open_key(upper, u"\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\QUORVANEL"), STATUS_SUCCESS);
    KeyHandle relative;
    ASSERT_EQ(open_key(relative, u"quorvanel", oxa.get()), STATUS_SUCCESS);

    alignas(8) UCHAR buffer[256];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryKey(upper.get(), KeyBasicInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(name_of(reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)), u"Quorvanel");
    // The path comes back in the stored spelling of each component: SOFTWARE in capitals although
    // the create said "Software", Oxa as created although the open said "OXA".
    ASSERT_EQ(ZwQueryKey(upper.get(), KeyNameInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    auto *name = reinterpret_cast<PKEY_NAME_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(name->Name, name->NameLength / 2),
              u"\\REGISTRY\\MACHINE\\SOFTWARE\\Oxa\\Quorvanel");

    KeyHandle sw;
    ASSERT_EQ(open_key(sw, software), STATUS_SUCCESS);
    auto names = subkeys(sw.get());
    // Checks membership alone, so other subkeys of SOFTWARE do not matter.
    EXPECT_NE(std::find(names.begin(), names.end(), u"Oxa"), names.end());
}

TEST_F(KernelRegistryKeys, NamesThatCannotBeOpened)
{
    KeyHandle sw;
    ASSERT_EQ(open_key(sw, software), STATUS_SUCCESS);
    // The status tells the kinds of failure apart: a well-formed name that is absent, a path
    // outside \Registry, a leading backslash that is missing or out of place for the root given,
    // and an empty component between two backslashes.
    struct Case {
        const char16_t *name;
        bool relative;
        NTSTATUS status;
    } cases[] = {
        {u"\\Registry\\Machine\\SOFTWARE\\Absent", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Registry\\Machine\\SOFTWARE\\Absent\\Deeper", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\Quorv", false, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Classes", true, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"a\\\\b", true, STATUS_OBJECT_NAME_INVALID},
    };
    for (const auto &c : cases) {
        KeyHandle key;
        EXPECT_EQ(open_key(key, c.name, c.relative ? sw.get() : nullptr), c.status)
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    }
    // An odd byte count cannot be UTF-16.
    UNICODE_STRING odd = ustr(u"\\Registry\\Machine");
    // Length is in bytes, so 3 ends in the middle of the second character. The literal behind it
    // stays as it was.
    odd.Length = 3;
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &odd, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, &attrs), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(ZwOpenKey(&h, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(KernelRegistryKeys, EnumerateKeyReportsEachInformationClass)
{
    KeyHandle parent, child, grandchild;
    ASSERT_EQ(create_key(parent, u"\\Registry\\Machine\\SOFTWARE\\Enum"), STATUS_SUCCESS);
    UNICODE_STRING cls = ustr(u"Cls");
    // Child gets a class, one subkey and two values, so that the counts checked below differ from
    // one another.
    ASSERT_EQ(create_key(child, u"Child", parent.get(), 0, nullptr, &cls), STATUS_SUCCESS);
    ASSERT_EQ(create_key(grandchild, u"LongerName", child.get()), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(child.get(), u"Value", 7), STATUS_SUCCESS);
    ASSERT_EQ(set_sz(child.get(), u"LongValueName", u"abc"), STATUS_SUCCESS);

    alignas(8) UCHAR buffer[512];
    ULONG length = 0;
    ASSERT_EQ(ZwEnumerateKey(parent.get(), 0, KeyNodeInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    auto *node = reinterpret_cast<PKEY_NODE_INFORMATION>(buffer);
    EXPECT_EQ(std::u16string(node->Name, node->NameLength / 2), u"Child");
    ASSERT_EQ(node->ClassLength, 6u);
    EXPECT_EQ(std::memcmp(buffer + node->ClassOffset, u"Cls", 6), 0);
    // The length is the fixed part plus 10 bytes for "Child" and 6 for "Cls", with no terminators
    // and no padding.
    EXPECT_EQ(length, offsetof(KEY_NODE_INFORMATION, Name) + 10 + 6);
    EXPECT_GT(node->LastWriteTime.QuadPart, 0);

    ASSERT_EQ(ZwEnumerateKey(parent.get(), 0, KeyFullInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    auto *full = reinterpret_cast<PKEY_FULL_INFORMATION>(buffer);
    // These figures describe Child, the key at index 0, and not the parent whose handle is passed.
    EXPECT_EQ(full->SubKeys, 1u);
    EXPECT_EQ(full->MaxNameLen, 20u); // "LongerName" in bytes
    EXPECT_EQ(full->Values, 2u);
    // "LongValueName" is 13 characters, hence 26 bytes. The longest data below is "abc" with its
    // terminator, 8 bytes, which beats the 4 of the DWORD.
    EXPECT_EQ(full->MaxValueNameLen, 26u);
    EXPECT_EQ(full->MaxValueDataLen, 8u);
    EXPECT_EQ(full->ClassLength, 6u);

    EXPECT_EQ(ZwEnumerateKey(parent.get(), 1, KeyBasicInformation, buffer, sizeof buffer, &length),
              STATUS_NO_MORE_ENTRIES);
    // ZwQueryKey accepts this class, as an earlier test shows, but enumeration refuses it.
    EXPECT_EQ(ZwEnumerateKey(parent.get(), 0, KeyNameInformation, buffer, sizeof buffer, &length),
              STATUS_INVALID_PARAMETER);
}

TEST_F(KernelRegistryKeys, ShortBuffersReportTheLengthNeeded)
{
    KeyHandle parent, child;
    ASSERT_EQ(create_key(parent, u"\\Registry\\Machine\\SOFTWARE\\Sizes"), STATUS_SUCCESS);
    ASSERT_EQ(create_key(child, u"Eight888", parent.get()), STATUS_SUCCESS);
    // "Eight888" is eight characters, so the name adds 16 bytes to the fixed part.
    const ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name), whole = fixed + 16;
    // There are two degrees of shortage. Below the fixed part nothing can be returned and the
    // status is TOO_SMALL; from there up to one byte short of the whole, the status is OVERFLOW
    // and the fixed fields are filled in.
    struct Case {
        ULONG length;
        NTSTATUS status;
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL},    {fixed - 1, STATUS_BUFFER_TOO_SMALL},
        {fixed, STATUS_BUFFER_OVERFLOW}, {whole - 1, STATUS_BUFFER_OVERFLOW},
        {whole, STATUS_SUCCESS},
    };
    for (const auto &c : cases) {
        alignas(8) UCHAR buffer[64];
        std::memset(buffer, 0xCC, sizeof buffer);
        ULONG length = 0;
        // A length of 0 goes with a null buffer, the usual way to ask for the size, so the call
        // has to report the length without touching the output.
        EXPECT_EQ(ZwEnumerateKey(parent.get(), 0, KeyBasicInformation, c.length ? buffer : nullptr, c.length,
                                 &length),
                  c.status)
            << c.length;
        EXPECT_EQ(length, whole) << c.length;
        // NameLength gives the full 16 bytes even when the name itself was cut off.
        if (c.status != STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)->NameLength, 16u);
        }
        // The first byte beyond the length passed must still hold the fill pattern; for length 0
        // that is buffer[0].
        EXPECT_EQ(buffer[c.length], 0xCC) << "wrote past the buffer at " << c.length;
    }
}

TEST_F(KernelRegistryKeys, DeleteRefusesAKeyWithSubkeys)
{
    KeyHandle parent, child;
    ASSERT_EQ(create_key(parent, u"\\Registry\\Machine\\SOFTWARE\\Doomed"), STATUS_SUCCESS);
    ASSERT_EQ(create_key(child, u"Child", parent.get()), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(parent.get()), STATUS_CANNOT_DELETE);
    ASSERT_EQ(ZwDeleteKey(child.get()), STATUS_SUCCESS);
    ULONG length;
    alignas(8) UCHAR buffer[128];
    // The handle outlives its key: calls through it report a deleted key, not an invalid handle,
    // and KeyHandle still expects ZwClose to succeed on it.
    EXPECT_EQ(ZwQueryKey(child.get(), KeyBasicInformation, buffer, sizeof buffer, &length),
              STATUS_KEY_DELETED);
    EXPECT_EQ(set_dword(child.get(), u"v", 1), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwFlushKey(child.get()), STATUS_KEY_DELETED);
    ASSERT_EQ(ZwDeleteKey(parent.get()), STATUS_SUCCESS);
    KeyHandle gone;
    EXPECT_EQ(open_key(gone, u"\\Registry\\Machine\\SOFTWARE\\Doomed"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(KernelRegistryKeys, VolatileKeysTakeOnlyVolatileChildren)
{
    KeyHandle scsi, port, plain;
    // Relies on HARDWARE\DEVICEMAP being there already, since a create does not make parents.
    ASSERT_EQ(
        create_key(scsi, u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\Scsi", nullptr, REG_OPTION_VOLATILE),
        STATUS_SUCCESS);
    EXPECT_EQ(create_key(plain, u"Port 0", scsi.get()), STATUS_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(create_key(port, u"Port 0", scsi.get(), REG_OPTION_VOLATILE), STATUS_SUCCESS);
    // The volatile bit satisfies the parent's rule, so the refusal comes from the link option.
    EXPECT_EQ(create_key(plain, u"Link", scsi.get(), REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(create_key(plain, u"Bad", scsi.get(), 0x100), STATUS_INVALID_PARAMETER);
}

TEST_F(KernelRegistryKeys, HandlesAreKernelHandlesClosedWithZwClose)
{
    // Counts are compared with this starting value, so handles that are already open do not
    // matter. A plain HANDLE is used because the test closes it itself and then needs the stale
    // value.
    ULONG before = QvkHandleCount();
    HANDLE h = nullptr;
    UNICODE_STRING name = ustr(software);
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(ZwOpenKey(&h, KEY_READ, &attrs), STATUS_SUCCESS);
    EXPECT_EQ(QvkHandleKind(h), ULONG(QVK_HANDLE_REGISTRY_KEY));
    EXPECT_EQ(QvkHandleCount(), before + 1);
    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(QvkHandleCount(), before);
    ULONG length;
    alignas(8) UCHAR buffer[64];
    // h still holds the closed value, and nothing has been opened since that could have reused it.
    EXPECT_EQ(ZwQueryKey(h, KeyBasicInformation, buffer, sizeof buffer, &length), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwFlushKey(nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(KernelRegistryKeys, FlushSucceedsOnAnOpenKey)
{
    KeyHandle key;
    ASSERT_EQ(create_key(key, u"\\Registry\\Machine\\SOFTWARE\\Flush"), STATUS_SUCCESS);
    ASSERT_EQ(set_dword(key.get(), u"v", 1), STATUS_SUCCESS);
    EXPECT_EQ(ZwFlushKey(key.get()), STATUS_SUCCESS);
}

TEST(KernelRegistryIrqlDeathTest, RegistryAtDispatchLevelBugChecks)
{
    // In this style the child process runs the test binary afresh instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, so the raised IRQL does not reach other tests. The text is
    // matched against the child's error output, which ties the death to the IRQL check and not to
    // some other crash.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeyHandle key;
            open_key(key, software);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
}

} // namespace
} // namespace registry_keys_test
