// The registry exports: the core's helpers under their exported names and
// the multi-string read.
#include "mpx_fixture.h"

#include "dsm_exports.h"

// Writes values under the driver's Parameters key and reads them back through the exports. Both
// readers take a flag that decides what an absent value means: with 0 the call succeeds, with 1 it
// reports that the name was not found.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_registry_test
{
namespace
{

using namespace mpxfix;

const WCHAR kKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\OxavMpx\\Parameters";

// The size comes from the string object and not from a terminator, so embedded zeros are written
// too. A failed ASSERT_EQ leaves only this helper; the calling test goes on.
void WriteMulti(const WCHAR *name, const std::u16string &value)
{
    CreateKeyPath(kKey);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kKey, name, REG_MULTI_SZ, (PVOID)value.data(),
                                    (ULONG)(value.size() * sizeof(WCHAR))),
              STATUS_SUCCESS);
}

TEST_F(MpxTest, IntegerWrittenIsReadBackThroughTheExports)
{
    CreateKeyPath(kKey);
    uint32_t value = 7;
    ASSERT_EQ(MpxWinSetRegistryInteger(kKey, u"LamSupportPnP", &value), STATUS_SUCCESS);
    uint32_t read = 0;
    EXPECT_EQ(MpxWinGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, kKey, u"LamSupportPnP", 1, &read),
              STATUS_SUCCESS);
    EXPECT_EQ(read, 7u);
    // An absent optional value leaves the caller's number as it was, so 9 serves as the default.
    uint32_t fallback = 9;
    EXPECT_EQ(MpxWinGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, kKey, u"Absent", 0, &fallback), STATUS_SUCCESS);
    EXPECT_EQ(fallback, 9u);
    EXPECT_EQ(MpxWinGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, kKey, u"Absent", 1, &fallback),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MpxTest, MultiStringIsReadWholeAndAbsentOptionalIsEmpty)
{
    // The length is given because the literal contains zeros: 12 + 1 + 12 + 2 makes 27 characters.
    std::u16string value(u"KLD     SYMM\0QRT     RAID\0\0", 27);
    WriteMulti(u"Devices", value);
    UNICODE_STRING out{};
    ASSERT_EQ(MpxWinGetRegistryMultiString(RTL_REGISTRY_ABSOLUTE, kKey, u"Devices", 1, &out), STATUS_SUCCESS);
    ASSERT_NE(out.Buffer, nullptr);
    std::u16string read(out.Buffer, out.Length / sizeof(WCHAR));
    // Trailing zeros are stripped so the test does not depend on how many terminators Length
    // covers; 25 characters remain, with the separator between the elements intact.
    while (!read.empty() && read.back() == 0)
        read.pop_back();
    EXPECT_EQ(read, std::u16string(u"KLD     SYMM\0QRT     RAID", 25));
    RtlFreeUnicodeString(&out);

    UNICODE_STRING empty{};
    EXPECT_EQ(MpxWinGetRegistryMultiString(RTL_REGISTRY_ABSOLUTE, kKey, u"None", 0, &empty), STATUS_SUCCESS);
    // An empty result may be a null buffer or an empty string; callers must accept both.
    EXPECT_TRUE(empty.Buffer == nullptr || empty.Buffer[0] == 0);
    RtlFreeUnicodeString(&empty);
    UNICODE_STRING required{};
    EXPECT_EQ(MpxWinGetRegistryMultiString(RTL_REGISTRY_ABSOLUTE, kKey, u"None", 1, &required),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

} // namespace
} // namespace dsm_registry_test
