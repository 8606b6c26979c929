// The host facts over a machine directory whose registry the test writes:
// the product names by version and build, the edition with its service
// pack, the system block, the host id and its default, the computer name's
// hash, the binding-order override over scripted adapters and the WMI
// caches.
#include "oxav_mpapi/host_info.h"

#include "machine_values.h"

#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace host_info_test
{

namespace
{

using machinevalues::kNameKey;
using machinevalues::kVersionKey;

// A machine directory with the values the facts come from.
class HostFacts : public testing::Test
{
protected:
    // The order counts: the directory must be set before the registry values are written into it,
    // and the caches are cleared because they outlive a test and would hand its facts to the next
    // one.
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-hostinfo-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        qv::set_machine_dir(dir);
        OxavUtilClearHostCaches();
        machinevalues::server_2019("AB");
    }
    void TearDown() override
    {
        // The query pointer is global, so a test that replaced it must not leave its script behind
        // for the others.
        OxavUtilAdaptersQuery = GetAdaptersAddresses;
        OxavUtilClearHostCaches();
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

// The expected hash, computed apart from the library. This is FNV-1, which multiplies before the
// XOR; the FNV-1a order would give other values.
uint32_t fnv1(std::initializer_list<uint8_t> bytes)
{
    uint32_t h = 0x811C9DC5u;
    for (uint8_t b : bytes)
        h = (h * 16777619u) ^ b;
    return h;
}

OSVERSIONINFOEXA version(DWORD major, DWORD minor, DWORD build, BYTE type, const char *pack = "")
{
    OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    v.dwBuildNumber = build;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    v.wProductType = type;
    // Truncates a pack name that is too long and still terminates it; the default is no service
    // pack.
    std::snprintf(v.szCSDVersion, sizeof v.szCSDVersion, "%s", pack);
    return v;
}

TEST_F(HostFacts, ProductNamesFollowTheVersionAndBuild)
{
    struct Row {
        DWORD major, minor, build;
        BYTE type;
        int result;
        const char *name; // "kept": the caller's text stays
    };
    // The server rows sit around a build limit: 17763 is still "Windows Server 2019" and 17764 is
    // already "vNext". Version 6.4 succeeds without writing a name, so a result of 1 does not
    // promise one, while 5.2 fails and leaves the edition alone too.
    const Row rows[] = {
        {10, 0, 17622, VER_NT_SERVER, 1, "Windows Server 2016"},
        {10, 0, 17763, VER_NT_SERVER, 1, "Windows Server 2019"},
        {10, 0, 17764, VER_NT_SERVER, 1, "Windows Server vNext"},
        {10, 0, 19041, VER_NT_WORKSTATION, 1, "Windows 10.0"},
        {6, 3, 9600, VER_NT_SERVER, 1, "Windows Server 2012 R2"},
        {6, 1, 7601, VER_NT_WORKSTATION, 1, "Windows 7"},
        {6, 4, 9800, VER_NT_SERVER, 1, "kept"},
        {7, 1, 1, VER_NT_SERVER, 1, "Windows 7.1"},
        {5, 2, 3790, VER_NT_SERVER, 0, "kept"},
    };
    for (const Row &row : rows) {
        OSVERSIONINFOEXA v = version(row.major, row.minor, row.build, row.type);
        // The buffers start with known texts so that one the call did not touch can be recognised.
        char name[60] = "kept", edition[60] = "old", build[60] = "old";
        EXPECT_EQ(OxavUtilGetOsName(name, edition, build, &v), row.result) << row.major << "." << row.minor;
        EXPECT_STREQ(name, row.name) << row.major << "." << row.minor << " build " << row.build;
        if (row.result == 1) {
            // The edition comes from the registry and not from the product type in v, so the
            // workstation rows read "Datacenter" as well.
            EXPECT_STREQ(edition, "Datacenter");
            EXPECT_EQ(std::string(build), "Build " + std::to_string(row.build));
        } else {
            EXPECT_STREQ(edition, "old");
        }
    }
}

TEST_F(HostFacts, TheEditionCarriesTheServicePackAndAnUnknownTypeIsEmpty)
{
    machinevalues::set_string(kVersionKey, "EditionID", "ServerStandard");
    OSVERSIONINFOEXA v = version(10, 0, 17763, VER_NT_SERVER, "Service Pack 1");
    char name[60], edition[60], build[60];
    ASSERT_EQ(OxavUtilGetOsName(name, edition, build, &v), 1);
    // "ServerStandard" is shown as "Standard", with the service pack added in brackets.
    EXPECT_STREQ(edition, "Standard (Service Pack 1)");
    machinevalues::set_string(kVersionKey, "EditionID", "BusinessN"); // product type 5
    v = version(10, 0, 17763, VER_NT_SERVER);
    ASSERT_EQ(OxavUtilGetOsName(name, edition, build, &v), 1);
    // The buffer still held the text of the first call, so the empty result shows that it was
    // cleared and not just skipped.
    EXPECT_STREQ(edition, "");
}

TEST_F(HostFacts, TheSystemBlockHoldsTheMachinesFactsInOneAllocation)
{
    OxavUtilSystemInfo *info = nullptr;
    uint32_t errNo = 99;
    ASSERT_EQ(OxavUtilGetSystemInfo(&info, &errNo), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(errNo, 0u);
    EXPECT_STREQ(info->hostName, "AB");
    EXPECT_STREQ(info->osName, "Windows Server 2019");
    EXPECT_STREQ(info->osEdition, "Datacenter");
    EXPECT_STREQ(info->osBuild, "Build 17763");
    // No host id is stored in this registry, so the hash of the computer name "AB" stands in for
    // it.
    EXPECT_EQ(info->hostId, fnv1({0x41, 0x42}));
    // The texts lie behind the fixed fields, in order.
    EXPECT_EQ(info->hostName, reinterpret_cast<char *>(info + 1));
    // Each text starts right after the terminator of the one before it. Since they share the block
    // with the fixed fields, the single free below releases everything.
    EXPECT_EQ(info->osBuild, info->osEdition + strlen(info->osEdition) + 1);
    free(info);

    // Takes the registry away to show that the call then fails with -2 and the library's own error
    // number.
    std::filesystem::remove(dir + "/registry.db");
    EXPECT_EQ(OxavUtilGetSystemInfo(&info, &errNo), -2);
    EXPECT_EQ(errNo, 0x0EBAD000u);
}

TEST_F(HostFacts, TheHostIdIsTheStoredValueElseTheNamesHash)
{
    uint64_t id = 7;
    uint32_t err = 0;
    // "AB" is hashed over its two non-zero bytes only.
    ASSERT_EQ(OxavUtilGetHostId(&id, &err), 0u);
    EXPECT_EQ(id, fnv1({0x41, 0x42}));
    // A stored zero counts as a value: the id becomes 0 and does not fall back to the hash.
    machinevalues::set_dword(QuorvanelControlKey, "HostId", 0);
    ASSERT_EQ(OxavUtilGetHostId(&id, &err), 0u);
    EXPECT_EQ(id, 0u);
    machinevalues::set_dword(QuorvanelControlKey, "HostId", 0xFEEDBEEF);
    ASSERT_EQ(OxavUtilGetHostId(&id, &err), 0u);
    EXPECT_EQ(id, 0xFEEDBEEFu);

    WCHAR *name = nullptr;
    ASSERT_EQ(OxavUtilGetComputerName(HKEY_LOCAL_MACHINE, &name, &err), 0u);
    ASSERT_NE(name, nullptr);
    // Checked before the hash call, because that call frees the name and the pointer is dead
    // afterwards.
    EXPECT_EQ(std::u16string(name), u"AB");
    uint32_t hash = 0;
    EXPECT_EQ(OxavUtilHashComputerName(&hash, name), 0u); // frees the name
    EXPECT_EQ(hash, fnv1({0x41, 0x42}));
    // A name longer than the first buffer is read whole.
    std::string longName(100, 'Q');
    machinevalues::set_string(kNameKey, "ComputerName", longName);
    ASSERT_EQ(OxavUtilGetComputerName(HKEY_LOCAL_MACHINE, &name, &err), 0u);
    EXPECT_EQ(std::u16string(name).size(), 100u);
    // This name was not passed to the hash function, so it still belongs to the caller and has to
    // be freed here.
    free(name);
    // Closing a null key or a predefined root is accepted and reports success, so callers need no
    // test of their own.
    EXPECT_EQ(OxavUtilRegCloseKey(nullptr), 0u);
    EXPECT_EQ(OxavUtilRegCloseKey(HKEY_LOCAL_MACHINE), 0u);
}

// Two adapters: the first (in binding order) with an IPv6 address only.
ULONG ScriptedAdapters(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES list, PULONG size)
{
    // The list, the addresses and the socket structures share the caller's one buffer, because the
    // entries point at each other and must live as long as the list does.
    struct Block {
        IP_ADAPTER_ADDRESSES adapters[2];
        IP_ADAPTER_UNICAST_ADDRESS unicast[2];
        sockaddr_in6 v6;
        sockaddr_in v4;
    };
    // Follows the rule of the real GetAdaptersAddresses: report the size needed and let the caller
    // try again with a larger buffer.
    if (*size < sizeof(Block)) {
        *size = sizeof(Block);
        return ERROR_BUFFER_OVERFLOW;
    }
    auto *b = reinterpret_cast<Block *>(list);
    // Zeroing also ends the lists, as the second adapter and both unicast entries keep a null
    // Next.
    std::memset(b, 0, sizeof *b);
    b->v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::5", &b->v6.sin6_addr);
    b->v4.sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.8.7", &b->v4.sin_addr);
    b->unicast[0].Address = {reinterpret_cast<sockaddr *>(&b->v6), sizeof b->v6};
    b->unicast[1].Address = {reinterpret_cast<sockaddr *>(&b->v4), sizeof b->v4};
    b->adapters[0].FirstUnicastAddress = &b->unicast[0];
    b->adapters[0].Next = &b->adapters[1];
    b->adapters[1].FirstUnicastAddress = &b->unicast[1];
    return ERROR_SUCCESS;
}

TEST_F(HostFacts, TheFirstAdapterInBindingOrderReplacesOnlyTheFamiliesItHas)
{
    machinevalues::set_string(kNameKey, "ComputerName", "localhost"); // resolves to 127.0.0.1 by name
    OxavUtilAdaptersQuery = ScriptedAdapters;
    OxavHostAddrInfo record{};
    // The script is already installed, but with no UseBindingOrder value the addresses come from
    // resolving the name.
    ASSERT_EQ(OxavUtilGetHostAddresses(&record), 0u);
    EXPECT_STREQ(record.ipv4, "127.0.0.1"); // the override is off
    OxavUtilFreeHostAddrInfo(&record);

    machinevalues::set_dword(QuorvanelSoftwareKey, "UseBindingOrder", 1);
    ASSERT_EQ(OxavUtilGetHostAddresses(&record), 0u);
    EXPECT_STREQ(record.shortName, "localhost");
    EXPECT_STREQ(record.ipv4, "127.0.0.1");
    EXPECT_STREQ(record.ipv6, "fd00::5");
    OxavUtilFreeHostAddrInfo(&record);

    // An adapter list that stays too big for three attempts fails.
    OxavUtilAdaptersQuery = [](ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG size) -> ULONG {
        *size += 1;
        return ERROR_BUFFER_OVERFLOW;
    };
    // The script asks for one byte more than it is offered each time, so no retry can satisfy it
    // and the call gives up with an error.
    EXPECT_EQ(OxavUtilGetHostAddresses(&record), 0x0EBAD000u);
    // The record is released after a failed call too.
    OxavUtilFreeHostAddrInfo(&record);
}

TEST_F(HostFacts, TheHardwareIdentityIsCachedAndNoClusterLeavesItsCacheEmpty)
{
    // Empty until the query below fills the cache; the clearing in SetUp keeps this true whichever
    // test ran before.
    EXPECT_STREQ(OxavUtilSystemUuid(), "");
    EXPECT_EQ(OxavUtilGetComputerSystemProduct(), 0);
    std::string uuid = OxavUtilSystemUuid();
    // A UUID in text form has 32 hex digits and 4 hyphens.
    EXPECT_EQ(uuid.size(), 36u) << uuid;
    EXPECT_STRNE(OxavUtilSystemVendor(), "");
    // Without a cluster the result is 1 and both caches stay empty strings.
    EXPECT_EQ(OxavUtilGetClusterName(), 1);
    EXPECT_STREQ(OxavUtilClusterNameCache(), "");
    EXPECT_STREQ(OxavUtilClusterServerCache(), "");
}

} // namespace
} // namespace host_info_test
