// The host id: a stored "HostId" wins, its absence gives the FNV-1 hash of
// the computer name's UTF-16 bytes without the zero bytes.
#include <gtest/gtest.h>

#include <memory>

#include "nt/kernel.h"
#include "nt/qvk.h"

#include "../../platform/registry/temp_machine.h"
#include "host_id.h"
#include "zarvo_log.h"

namespace host_id_test
{

namespace
{

// Gives a test its own registry with the keys the host id is read from, captures the log, and
// checks at the end that the calls left no pool memory behind.
class HostIdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"OxaQuorvanel")),
                  STATUS_SUCCESS);
        // The parent key is created before the child of the same name below it.
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"ComputerName")),
                  STATUS_SUCCESS);
        ASSERT_EQ(
            RtlCreateRegistryKey(RTL_REGISTRY_CONTROL, const_cast<PWSTR>(u"ComputerName\\ComputerName")),
            STATUS_SUCCESS);
        ZarvoLogInit(nullptr);
        zxPlatformLogHooks = {};
        zxPlatformLogHooks.textArgs = ZxLogLineWriter;
        zarvoBaseLogSettings.level = ZX_LOG_DEBUG;
        QvkDebugLogClear();
        // Taken last, so blocks allocated by the set-up itself do not count as leaks in TearDown.
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
        zxPlatformLogHooks = {};
    }
    void ComputerName(const std::u16string &name)
    {
        // The size is in bytes and includes the terminator: "AB" is stored as (2 + 1) * 2 = 6
        // bytes.
        ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"ComputerName\\ComputerName", u"ComputerName",
                                        REG_SZ, const_cast<char16_t *>(name.c_str()),
                                        (ULONG)(name.size() + 1) * 2),
                  STATUS_SUCCESS);
    }
    // Type and length are passed separately, so a test can store the same id as a number or as raw
    // bytes.
    static void HostId(ULONG type, const void *data, ULONG bytes)
    {
        ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"OxaQuorvanel", u"HostId", type,
                                        const_cast<void *>(data), bytes),
                  STATUS_SUCCESS);
    }
    // gtest builds a new fixture for each test, so a name or id stored by one test is absent in
    // the next.
    TempMachine machine;
    ULONGLONG mark = 0;
};

// FNV-1 multiplies before it XORs; the other order would be FNV-1a and give other ids. The product
// wraps at 32 bits.
uint32_t Fnv1(std::initializer_list<uint8_t> bytes)
{
    uint32_t hash = 0x811C9DC5u;
    for (uint8_t b : bytes)
        hash = (hash * 16777619u) ^ b;
    return hash;
}

TEST_F(HostIdTest, WithoutAStoredValueTheComputerNameIsHashedWithoutItsZeroBytes)
{
    // In UTF-16 this is 41 00 42 00, and just 41 and 42 enter the hash. The status looked for in
    // the log is the one for a name that does not exist.
    ComputerName(u"AB");
    EXPECT_EQ(OxsPlatformGetDefaultHostId(), Fnv1({0x41, 0x42}));
    EXPECT_EQ(OxsPlatformGetHostId(), Fnv1({0x41, 0x42}));
    EXPECT_NE(QvkDebugLogText().find("ZwQueryValueKey failed on Host Id value, status=0xc0000034"),
              std::string::npos)
        << QvkDebugLogText();
}

TEST_F(HostIdTest, ANameThatHashesToZeroGivesOne)
{
    // Checks the premise first: this name really hashes to 0. The host id then becomes 1, so 0
    // stays distinct as the answer for a missing name.
    ASSERT_EQ(Fnv1({'H', 'H', 'Y', 'S', 'L', 'E'}), 0u);
    ComputerName(u"HHYSLE");
    EXPECT_EQ(OxsPlatformGetHostId(), 1u);
}

TEST_F(HostIdTest, AStoredValueWinsWhateverItsType)
{
    ComputerName(u"AB");
    uint32_t stored = 0x12345678;
    HostId(REG_DWORD, &stored, 4);
    EXPECT_EQ(OxsPlatformGetHostId(), 0x12345678u);
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    // Four of the five bytes are stored, and they are read as a little-endian number: 01 02 03 04
    // gives 0x04030201.
    HostId(REG_BINARY, bytes, 4);
    EXPECT_EQ(OxsPlatformGetHostId(), 0x04030201u);
}

TEST_F(HostIdTest, NoComputerNameGivesZero)
{
    EXPECT_EQ(OxsPlatformGetDefaultHostId(), 0u);
    EXPECT_NE(QvkDebugLogText().find("OxsPlatformGetDefaultHostId: ComputerName registry value is absent"),
              std::string::npos);
}

} // namespace
} // namespace host_id_test
