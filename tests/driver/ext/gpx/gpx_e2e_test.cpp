// The generic extension on a booted default machine, as an administrator's
// program reaches it through "\\.\Zarvo2": it recognises every base device at
// boot, answers the packet commands of module "GPX" that name no manager or
// are malformed, refuses named-module commands, admits administrators only,
// and leaves no pool at shutdown. simsan and simhost go down with the suite.
#include "../../base/windows/machine_fixture.h"

#include "oxav_mpapi/gpx_iocmd.h"

#include <cstring>
#include <sstream>

namespace gpx_e2e_test
{
namespace
{

constexpr const char *kHost = "GPXHOST";

class GpxMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        // Every event bit of module "GPX", so that its debug lines show.
        options.registry = [](qv::reg::Registry &r) {
            return machinefix::SetParameter(r, "GpxLogMask", 0xFF);
        };
        Boot(kHost, std::move(options));
    }
    static void TearDownTestSuite() { Halt(); }

    uint32_t Packets(uint32_t command, std::vector<IocmdPacket> packets)
    {
        return machinefix::PacketIocmd(control_, GPX_MODULE_NAME, command, packets);
    }
};

using machinefix::Packet;

size_t Count(const std::string &text, const std::string &what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        count++;
    return count;
}

TEST_F(GpxMachine, RecognisesEveryBaseDeviceAtBoot)
{
    // The base offers GPX (level 9) the device of every identity it
    // configured; the extension list names GPX at level 9 only.
    std::vector<uint8_t> list(4 + 8 * sizeof(ExtensionListEntry), 0);
    ASSERT_EQ(
        machinefix::Iocmd(control_, "oxav", OXS_IOCMD_LIST_EXTENSIONS, list.data(), (int32_t)list.size()),
        0u);
    uint32_t count = 0;
    memcpy(&count, list.data(), sizeof count);
    ASSERT_EQ(count, 1u);
    ExtensionListEntry entry;
    memcpy(&entry, list.data() + 4, sizeof entry);
    EXPECT_STREQ(entry.name, "GPX");
    EXPECT_EQ(entry.level, 9);

    std::vector<machinefix::PseudoDisk> disks = machinefix::PseudoDisks(control_);
    ASSERT_FALSE(disks.empty());
    std::string log = DebugLog();
    EXPECT_EQ(Count(log, "GpxRecognize."), disks.size()) << log;
}

TEST_F(GpxMachine, CommandsWithoutAManagerAreAnswered)
{
    struct Case {
        const char *what;
        uint32_t command;
        const char *manager;
        uint32_t headerLength;
        uint32_t answer;
    };
    const Case cases[] = {
        {"packet command 3", 3, "DM", 12, OXS_STATUS_UNKNOWN_COMMAND},
        {"manager XX", GPX_PKT_MANAGER_IOCMD, "XX", 12, OXS_STATUS_UNAVAILABLE},
        {"descriptor 0 of 16 bytes", GPX_PKT_MANAGER_IOCMD, "XX", 16, OXS_STATUS_INVALID_ARGUMENT},
        {"manager XX, packet form", GPX_PKT_MANAGER_PACKET_IOCMD, "XX", 12, OXS_STATUS_UNAVAILABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char header[16] = {};
        memcpy(header, c.manager, strlen(c.manager));
        unsigned char buffer[16] = {};
        EXPECT_EQ(Packets(c.command, {Packet(IOCMD_PACKET_INPUT, header, c.headerLength),
                                      Packet(IOCMD_PACKET_INOUT, buffer, sizeof buffer)}),
                  c.answer);
    }
    // A named-module command to "GPX" is no manager's.
    uint32_t word = 0;
    EXPECT_EQ(machinefix::Iocmd(control_, "GPX", 1, &word, sizeof word), OXS_STATUS_UNKNOWN_COMMAND);
    EXPECT_NE(DebugLog().find("GpxIocmd: cmd 0x1."), std::string::npos);
}

TEST_F(GpxMachine, AnotherUserGetsNoHandle)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        HANDLE other =
            CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        _exit(other == INVALID_HANDLE_VALUE ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot change user, 3: opened";
}

// Last: the machine goes down, the extension's levels stopped by the base
// before it unloads, with no pool left.
TEST_F(GpxMachine, ShutsDownLeavingNoPool)
{
    ShutDownClean();
    std::string log = DebugLog();
    EXPECT_NE(log.find("GpxUnrecognize."), std::string::npos) << log;
    EXPECT_EQ(log.find("_fini GpxUninstall failed."), std::string::npos) << log;
    EXPECT_NE(log.find("loader: unloaded OxavGpx"), std::string::npos) << log;
}

} // namespace
} // namespace gpx_e2e_test
