// The base commands of a booted default machine as a user program sends
// them to "\\.\Zarvo2": the extension list, the refused configuration, the
// change of the debug level, forwarding to the absent multipath driver, the
// kernel/user lock and the packet commands through the user-packet copy.
// simsan and simhost go down with the suite.
#include "machine_fixture.h"

#include "oxav_mpapi/base_iocmd.h"
#include "qv/registry.h"

#include <cstring>

namespace win_iocmd_e2e_test
{

namespace
{

constexpr const char *kHost = "CMDHOST";
const std::string kControlKey = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel";

class BaseCommandsMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot(kHost); }
    static void TearDownTestSuite() { Halt(); }

    // A named-module command: its status word, or 0xFFFFFFFF when the
    // device control itself failed.
    uint32_t Command(const char *module, uint32_t command, void *data, int32_t length)
    {
        return machinefix::Iocmd(control_, module, command, data, length);
    }

    uint32_t Packets(const char *module, uint32_t command, std::vector<IocmdPacket> packets)
    {
        return machinefix::PacketIocmd(control_, module, command, packets);
    }
};

using machinefix::Packet;

TEST_F(BaseCommandsMachine, BaseCommandsAnswer)
{
    // The extension list of the default machine: the generic extension
    // alone, one entry written; with room for the count only, the count.
    std::vector<uint8_t> list(4 + 4 * sizeof(ExtensionListEntry), 0x55);
    ASSERT_EQ(Command("oxav", OXS_IOCMD_LIST_EXTENSIONS, list.data(), (int32_t)list.size()), 0u);
    uint32_t count = 0xFFFF;
    memcpy(&count, list.data(), 4);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(list.data() + 4)), "GPX");
    EXPECT_EQ(list[4 + sizeof(ExtensionListEntry)], 0x55);
    uint32_t only = 0xFFFF;
    ASSERT_EQ(Command("oxav", OXS_IOCMD_LIST_EXTENSIONS, &only, 4), 0u);
    EXPECT_EQ(only, 1u);

    OxsDevIdUnion identity{};
    strcpy(identity.owner, "oxav");
    EXPECT_EQ(Command("oxav", OXS_IOCMD_WIN_CONFIG_DEVICE_ID, &identity, sizeof identity),
              OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(Command("oxav", OXS_IOCMD_PLATFORM_191, nullptr, 0), OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(Command("oxav", 4711, nullptr, 0), OXS_STATUS_UNKNOWN_COMMAND);
    // The multipath driver's modules are forwarded to it; other names are
    // nobody's.
    const std::pair<const char *, uint32_t> modules[] = {{"Mpx", OXS_STATUS_BAD_SIZE},
                                                         {"mpio", OXS_STATUS_UNKNOWN_COMMAND},
                                                         {"mpi", OXS_STATUS_UNAVAILABLE},
                                                         {"oxavx", OXS_STATUS_UNAVAILABLE}};
    for (const auto &[module, answer] : modules)
        EXPECT_EQ(Command(module, 1, nullptr, 0), answer) << module;
}

TEST_F(BaseCommandsMachine, CommandsOnlyDriversMaySendAreRefusedToAUserProgram)
{
    // Refused before any forwarding (a forwarded command reaches the
    // multipath driver: 100 without its record answers OXS_STATUS_BAD_SIZE),
    // directly and inside a batch.
    OxsDsmSwapTopRecord swap{};
    EXPECT_EQ(Command("mpio", OXS_IOCMD_WIN_DSM_SWAP_TOP, &swap, sizeof swap), OXS_STATUS_NOT_ALLOWED);
    uint8_t volume[40] = {};
    EXPECT_EQ(Command("mpio", OXS_IOCMD_WIN_DSM_VOLUME_EXISTS, volume, sizeof volume),
              OXS_STATUS_NOT_ALLOWED);
    struct {
        BatchHeader header;
        OxsDsmSwapTopRecord record;
    } batch{};
    strcpy(batch.header.module, "mpio");
    batch.header.command = OXS_IOCMD_WIN_DSM_SWAP_TOP;
    batch.header.recordSize = sizeof batch.record;
    batch.header.count = 1;
    ASSERT_EQ(Command("oxav", OXS_IOCMD_BATCH, &batch, sizeof batch), 0u);
    EXPECT_EQ(batch.header.status, OXS_STATUS_NOT_ALLOWED);
    EXPECT_EQ(batch.header.count, 0);
    EXPECT_EQ(Command("mpio", 100, nullptr, 0), OXS_STATUS_BAD_SIZE);
}

TEST_F(BaseCommandsMachine, ChangingTheDebugLevelShowsInTheDebugLog)
{
    LogLevelsRecord record{};
    ASSERT_EQ(Command("oxav", OXS_IOCMD_WIN_LOG_LEVELS, &record, sizeof record), 0u);
    uint32_t before = record.level;
    record.operation = ZARVO_WIN_LOG_LEVELS_SET;
    record.level = before == 4 ? 3 : 4;
    ASSERT_EQ(Command("oxav", OXS_IOCMD_WIN_LOG_LEVELS, &record, sizeof record), 0u);
    std::string expected = "NOTICE - Changing debug output level from " + std::to_string(before) + " to " +
                           std::to_string(record.level);
    EXPECT_TRUE(machinefix::Eventually([&] { return DebugLog().find(expected) != std::string::npos; }))
        << DebugLog();
    record.level = before;
    EXPECT_EQ(Command("oxav", OXS_IOCMD_WIN_LOG_LEVELS, &record, sizeof record), 0u);
}

TEST_F(BaseCommandsMachine, KernelUserLockIsTakenAndReleasedByItsHolder)
{
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    std::string name;
    ASSERT_EQ(r->get_string(kControlKey, "KmdLock", name), qv::reg::Status::ok);
    KuLockName lock{};
    strncpy(lock.name, name.c_str(), sizeof lock.name - 1);
    EXPECT_EQ(Command("oxav", OXS_IOCMD_KULOCK_ACQUIRE, &lock, 31), OXS_STATUS_BAD_SIZE);
    ASSERT_EQ(Command("oxav", OXS_IOCMD_KULOCK_ACQUIRE, &lock, sizeof lock), 0u);
    EXPECT_EQ(Command("oxav", OXS_IOCMD_KULOCK_RELEASE, &lock, sizeof lock), 0u);
    // Nothing held any more: a second release is refused.
    EXPECT_EQ(Command("oxav", OXS_IOCMD_KULOCK_RELEASE, &lock, sizeof lock), OXS_STATUS_NOT_ALLOWED);
    KuLockName unknown = {"NoSuchLock"};
    EXPECT_EQ(Command("oxav", OXS_IOCMD_KULOCK_ACQUIRE, &unknown, sizeof unknown), OXS_STATUS_NO_OBJECT);
}

TEST_F(BaseCommandsMachine, UserPacketsAreCheckedAndTheDeviceControlIsConfined)
{
    OxsDevIdUnion identity{};
    uint32_t code = 0x4D014; // SCSI pass-through direct
    uint8_t in[16] = {}, out[16] = {};
    uint8_t result[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    std::vector<IocmdPacket> packets = {Packet(1, &identity, sizeof identity), Packet(1, &code, 4),
                                        Packet(1, in, sizeof in), Packet(2, out, sizeof out),
                                        Packet(2, result, sizeof result)};
    EXPECT_EQ(Packets("oxav", OXS_PKT_WIN_DEVICE_CONTROL, packets), OXS_STATUS_NOT_ALLOWED);
    code = 0x2D1400; // storage property query: passed, but no disk has that identity
    EXPECT_EQ(Packets("oxav", OXS_PKT_WIN_DEVICE_CONTROL, packets), OXS_STATUS_NOT_FOUND);

    std::vector<IocmdPacket> bad = packets;
    bad[3].packetType = 4;
    EXPECT_EQ(Packets("oxav", OXS_PKT_WIN_DEVICE_CONTROL, bad), OXS_STATUS_INVALID_ARGUMENT);
    bad = packets;
    bad[2].length = 65537;
    EXPECT_EQ(Packets("oxav", OXS_PKT_WIN_DEVICE_CONTROL, bad), OXS_STATUS_INVALID_ARGUMENT);
    // An unreadable input buffer fails the copy and the command does not run.
    bad = packets;
    bad[2].address = 0x10;
    memset(result, 0x55, sizeof result);
    EXPECT_EQ(Packets("oxav", OXS_PKT_WIN_DEVICE_CONTROL, bad), OXS_STATUS_COPY_IN_FAILED);
    EXPECT_EQ(result[0], 0x55);
}

} // namespace
} // namespace win_iocmd_e2e_test
