/*
 * Exercises the Rtl calls that write a value, check for a key or create one, given a base number
 * and a path instead of an open key. Written data is read back through ZwOpenKey and
 * ZwQueryValueKey, so the writer is not checked by its own reading. Where a key is missing, these
 * calls make the last component at most.
 */
#include "nt/kernel.h"

#include "../registry/temp_machine.h"
#include "registry_test_util.h"

#include <cstring>

namespace registry_rtl_test
{

using namespace regtest;

namespace
{

class KernelRegistryRtl : public ::testing::Test
{
protected:
    TempMachine machine;
};

TEST_F(KernelRegistryRtl, WriteCreatesTheKeyButNotItsParents)
{
    ULONG value = 0x1234;
    // Nothing has created OxaQuorvanel yet, so the write has to. The next call would need two new
    // levels and fails.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"OxaQuorvanel", u"HostId", REG_DWORD, &value,
                                    sizeof value),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"Missing\\Deeper", u"HostId", REG_DWORD, &value,
                                    sizeof value),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // Opening by full path also shows which key RTL_REGISTRY_CONTROL stands for.
    KeyHandle key;
    ASSERT_EQ(open_key(key, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\OxaQuorvanel"),
              STATUS_SUCCESS);
    UNICODE_STRING name = ustr(u"HostId");
    alignas(8) UCHAR buffer[32];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key.get(), &name, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, ULONG(REG_DWORD));
    ULONG read;
    std::memcpy(&read, info->Data, 4);
    EXPECT_EQ(read, 0x1234u);

    // Through a handle too.
    ULONG other = 5;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(key.get()), u"Other",
                                    REG_DWORD, &other, sizeof other),
              STATUS_SUCCESS);
    // A null pointer with a length of 4 is refused.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"OxaQuorvanel", u"Bad", REG_BINARY, nullptr, 4),
              STATUS_INVALID_PARAMETER);
}

TEST_F(KernelRegistryRtl, CheckAndCreateKeys)
{
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OxavMpx")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OxavMpx")), STATUS_SUCCESS);
    // Creating a key that already exists counts as success.
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"OxavMpx")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"oxavmpx")), STATUS_SUCCESS);
    // Fails because A does not exist.
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"A\\B")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A null path names the base key itself, so these bases have to exist from the start.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_WINDOWS_NT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_DEVICEMAP, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_USER, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(u"\\Registry\\User")),
              STATUS_SUCCESS);
}

} // namespace
} // namespace registry_rtl_test
