/*
 * Calls DAVO's resource and resource type control functions directly and checks their result
 * codes, the byte counts they report and what they leave behind. Each test opens its own resource
 * through the Davo fixture and passes the entry to DavoResourceControl. Changes are looked for in
 * two places, the entry's props in memory and the resource's parameters key. Some answers depend
 * on state that a test sets first, such as lastState or mig_type. Property lists come from
 * OxavUtilClus_BuildPropList, and the test frees them with LocalFree.
 */
#include "davo_harness.h"
#include "oxav_util_clus.h"

#include <cstring>

namespace davo_control_test
{
namespace
{

using davo_harness::Davo;
using davo_harness::recorded;

struct SizeCase {
    DWORD code;
    DWORD inSize;
    DWORD outSize;
    DWORD want;
    DWORD bytes; // BytesReturned, when checked
};

TEST_F(Davo, CustomCodesCheckTheirBufferSizes)
{
    DavoResourceEntry *e = Open(u"DAVO Sizes");
    ASSERT_NE(e, nullptr);
    // A wanted count of 0xEEEE means the call leaves BytesReturned alone, as that is its starting
    // value. The ERROR_MORE_DATA rows want the size needed instead: 28 for the version, which is
    // 13 characters and a terminator at two bytes each. DAVO_IS_TGT_READABLE is refused with 8
    // bytes offered and 4 reported, so a larger buffer does not do either.
    const SizeCase cases[] = {
        {DAVO_GET_VERSION, 0, 4, ERROR_MORE_DATA, 28},
        {DAVO_IS_TGT_READABLE, 0, 8, ERROR_MORE_DATA, 4},
        {DAVO_CHECK_MIG_HANDLE, 2, 4, ERROR_INVALID_PARAMETER, 0xEEEE},
        {DAVO_CHECK_MIG_HANDLE, 4, 2, ERROR_MORE_DATA, 4},
        {0x80215999, 0, 4, ERROR_INVALID_FUNCTION, 0xEEEE},
        {CLUSCTL_RESOURCE_UNKNOWN, 0, 0, 0, 0},
    };
    for (const SizeCase &c : cases) {
        uint8_t in[8] = {}, out[32];
        // The fill makes a write to the first output byte visible, which a zeroed buffer would
        // hide if the answer were zero.
        std::memset(out, 0xAB, sizeof out);
        DWORD bytes = 0xEEEE;
        EXPECT_EQ(DavoResourceControl(e, c.code, in, c.inSize, out, c.outSize, &bytes), c.want)
            << std::hex << c.code;
        EXPECT_EQ(bytes, c.bytes) << std::hex << c.code;
        EXPECT_EQ(out[0], 0xAB) << "nothing written for " << std::hex << c.code;
    }
    DWORD bytes = 0;
    EXPECT_EQ(DavoResourceControl(nullptr, DAVO_GET_VERSION, nullptr, 0, nullptr, 0, &bytes),
              (DWORD)ERROR_RESOURCE_NOT_FOUND);
}

TEST_F(Davo, GetVersionAnswersTheLibrarysVersion)
{
    DavoResourceEntry *e = Open(u"DAVO Version");
    ASSERT_NE(e, nullptr);
    // Exactly the 28 bytes the size check asks for, so this also covers the smallest buffer that
    // succeeds.
    char16_t out[14];
    DWORD bytes = 0;
    ASSERT_EQ(DavoResourceControl(e, DAVO_GET_VERSION, nullptr, 0, out, sizeof out, &bytes), 0u);
    EXPECT_EQ(bytes, 28u);
    EXPECT_EQ(std::u16string(out), u"6.4.0.0.0.220");
}

TEST_F(Davo, SetOfAnOnlineResourceIsStoredAndAppliedAtOnce)
{
    DavoResourceEntry *e = Open(u"DAVO Set");
    ASSERT_NE(e, nullptr);
    // Set by hand, because the result of a set depends on it: ERROR_RESOURCE_PROPERTIES_STORED
    // while online, plain 0 once it is offline below.
    e->lastState = ClusterResourceOnline;
    OxavUtilClusProp props[] = {{u"mig_state", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 3, nullptr},
                                {u"mig_handle", CLUSPROP_SYNTAX_LIST_VALUE_SZ, 0, u"17"}};
    PVOID list = nullptr;
    DWORD size = 0;
    ASSERT_EQ(OxavUtilClus_BuildPropList(props, 2, &list, &size), 0u);
    DWORD bytes = 0;
    EXPECT_EQ(DavoResourceControl(e, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list, size, nullptr, 0, &bytes),
              (DWORD)ERROR_RESOURCE_PROPERTIES_STORED);
    // The entry's properties are read with the DAVO lock held, and the lock is released before the
    // next control call.
    DavoLock();
    EXPECT_EQ(e->props.mig_state, 3u);
    EXPECT_EQ(std::u16string(e->props.mig_handle), u"17");
    DavoUnlock();
    DWORD stored = 0, type = 0, cb = 4;
    EXPECT_EQ(
        ClusterRegQueryValue(e->parameters, u"mig_state", &type, reinterpret_cast<BYTE *>(&stored), &cb), 0);
    EXPECT_EQ(stored, 3u);
    // Validating the same list gives 0 even while online, unlike the set above.
    EXPECT_EQ(
        DavoResourceControl(e, CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES, list, size, nullptr, 0, &bytes),
        0u);
    // The list has to be freed before the variable is reused for the offline case.
    LocalFree(list);
    // Offline: stored, plain success; too short: refused and nothing applied.
    e->lastState = ClusterResourceOffline;
    OxavUtilClusProp one{u"mig_state", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 1, nullptr};
    list = nullptr;
    ASSERT_EQ(OxavUtilClus_BuildPropList(&one, 1, &list, &size), 0u);
    EXPECT_EQ(DavoResourceControl(e, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list, size, nullptr, 0, &bytes),
              0u);
    // Two bytes cannot even hold the DWORD property count that a property list begins with.
    EXPECT_EQ(DavoResourceControl(e, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list, 2, nullptr, 0, &bytes),
              (DWORD)ERROR_INVALID_DATA);
    EXPECT_EQ(
        DavoResourceControl(e, CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES, nullptr, 0, nullptr, 0, &bytes),
        (DWORD)ERROR_INVALID_DATA);
    LocalFree(list);
}

TEST_F(Davo, GetAndEnumGiveTheSizeTheyNeed)
{
    DavoResourceEntry *e = Open(u"DAVO Get");
    ASSERT_NE(e, nullptr);
    // Both codes follow the usual two calls: a buffer that is too small yields the needed size,
    // and a buffer of exactly that size then succeeds and reports the same count.
    for (DWORD code : {CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES}) {
        DWORD bytes = 0;
        uint8_t small[4];
        ASSERT_EQ(DavoResourceControl(e, code, nullptr, 0, small, sizeof small, &bytes),
                  (DWORD)ERROR_MORE_DATA);
        std::vector<uint8_t> out(bytes);
        DWORD got = 0;
        EXPECT_EQ(DavoResourceControl(e, code, nullptr, 0, out.data(), bytes, &got), 0u);
        EXPECT_EQ(got, bytes);
    }
    DWORD bytes = 0;
    std::vector<char16_t> names(2048);
    // The output size is given in bytes, so 2048 characters are passed as 4096.
    ASSERT_EQ(DavoResourceTypeControl(u"davo", CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES, nullptr, 0,
                                      names.data(), DWORD(names.size() * 2), &bytes),
              0u);
    // The comparison stops at the first terminator, so it checks the first name in the returned
    // list.
    EXPECT_EQ(std::u16string(names.data()), u"mig_type");
    EXPECT_EQ(DavoResourceTypeControl(u"davo", CLUSCTL_RESOURCE_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, &bytes),
              0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(DavoResourceTypeControl(u"davo", 0x02000111, nullptr, 0, nullptr, 0, &bytes),
              (DWORD)ERROR_INVALID_FUNCTION);
}

TEST_F(Davo, InstallNodeOfAClusterDiskMigrationChangesNothing)
{
    DavoResourceEntry *e = Open(u"DAVO Install");
    ASSERT_NE(e, nullptr);
    DWORD bytes = 0;
    static const char16_t node[] = u"NODEC";
    EXPECT_EQ(DavoResourceControl(e, CLUSCTL_RESOURCE_INSTALL_NODE, const_cast<char16_t *>(node), sizeof node,
                                  nullptr, 0, &bytes),
              0u);
    DWORD fault = 0, type = 0, cb = 4;
    // The query has to fail here: a dev_fault value that can be read would mean that the install
    // had recorded a fault.
    EXPECT_NE(ClusterRegQueryValue(e->parameters, u"dev_fault", &type, reinterpret_cast<BYTE *>(&fault), &cb),
              0);
    // A shared-volume migration records a target fault.
    SetDword(e, u"mig_type", 2);
    EXPECT_EQ(DavoResourceControl(e, CLUSCTL_RESOURCE_EVICT_NODE, const_cast<char16_t *>(node), sizeof node,
                                  nullptr, 0, &bytes),
              0u);
    // The query uses cb for both the buffer size and the size returned, so it is set again before
    // each use.
    cb = 4;
    EXPECT_EQ(ClusterRegQueryValue(e->parameters, u"dev_fault", &type, reinterpret_cast<BYTE *>(&fault), &cb),
              0);
    EXPECT_EQ(fault, 2u);
}

} // namespace
} // namespace davo_control_test
