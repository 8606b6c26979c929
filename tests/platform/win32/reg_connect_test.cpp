/*
 * Connects to the registry of another machine by name, where a machine is a directory and a hosts
 * table maps names to directories. The fixture lays out this machine, a peer and an empty
 * directory side by side, and the table also lists a path that does not exist. One test prepares
 * the peer's registry directly, then reads and writes it through a remote key and checks which
 * side changed. The other goes through names for this machine, unreachable names and bad
 * arguments.
 */
#include "qvwin/windows.h"

#include "qv/registry.h"

#include "../registry/temp_machine.h"

#include <filesystem>
#include <fstream>

namespace
{

class Win32RegistryConnect : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Two machines side by side: this one ("local") and a peer "nodeb".
        std::filesystem::create_directory(machine.dir() + "/local");
        std::filesystem::create_directory(machine.dir() + "/nodeb");
        // Only this directory becomes the current machine; the peer can be reached by its path or
        // through the hosts table.
        local = machine.dir() + "/local";
        qv::set_machine_dir(local);
        std::ofstream hosts(local + "/hosts");
        // Each entry is a name and a directory, after a comment and a blank line that must be
        // skipped. \"../nodeb\" is relative to this machine's directory, \"ghost\" has an absolute
        // path that is never created, and \"NodeB\" is looked up in lower case below.
        hosts << "# name directory\n\nNodeB ../nodeb\nghost " << machine.dir() << "/absent\nempty ../empty\n";
        std::filesystem::create_directory(machine.dir() + "/empty");
    }
    TempMachine machine;
    std::string local;
};

TEST_F(Win32RegistryConnect, ReachesAnotherMachineThroughTheHostsTable)
{
    std::shared_ptr<qv::reg::Registry> peer;
    // Opened by its path, without the hosts table, so the test has a view of the peer that does
    // not depend on the connection being tested.
    ASSERT_EQ(qv::reg::Registry::open(machine.dir() + "/nodeb", peer), qv::reg::Status::ok);
    ASSERT_EQ(peer->set_dword("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\OxaQuorvanel",
                              "HostId", 0xB0B),
              qv::reg::Status::ok);

    HKEY remote = nullptr;
    ASSERT_EQ(RegConnectRegistryA("\\\\nodeb", HKEY_LOCAL_MACHINE, &remote), ERROR_SUCCESS);
    HKEY control = nullptr;
    ASSERT_EQ(RegOpenKeyExA(remote, "System\\CurrentControlSet\\Control\\OxaQuorvanel", 0,
                            KEY_READ | KEY_SET_VALUE, &control),
              ERROR_SUCCESS);
    // cb goes in as the size of the buffer, 4 bytes, which is what a DWORD value needs.
    DWORD id = 0, cb = sizeof id;
    ASSERT_EQ(RegQueryValueExA(control, "HostId", nullptr, nullptr, reinterpret_cast<BYTE *>(&id), &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(id, 0xB0Bu);

    // Writes land on the peer, not here.
    DWORD mine = 7;
    ASSERT_EQ(RegSetValueExA(control, "Written", 0, REG_DWORD, reinterpret_cast<BYTE *>(&mine), 4),
              ERROR_SUCCESS);
    uint32_t back = 0;
    EXPECT_EQ(peer->get_dword("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\OxaQuorvanel",
                              "Written", back),
              qv::reg::Status::ok);
    HKEY here = nullptr;
    // The key was created on the peer alone, so finding it here would mean that the write or the
    // connection had used the local registry.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\OxaQuorvanel", 0,
                            KEY_READ, &here),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(control), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(remote), ERROR_SUCCESS);
    // A second close of the same handle must be refused, which shows that the first one really
    // ended it.
    EXPECT_EQ(RegCloseKey(remote), ERROR_INVALID_HANDLE);
}

TEST_F(Win32RegistryConnect, LocalNamesAndFailures)
{
    std::shared_ptr<qv::reg::Registry> reg;
    ASSERT_EQ(qv::reg::Registry::local(reg), qv::reg::Status::ok);
    // Gives this machine the name HOSTA, so that \"\\\\hosta\" in the cases refers to itself
    // without an entry in the hosts table.
    ASSERT_EQ(reg->set_string("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\"
                              "ActiveComputerName",
                              "ComputerName", "HOSTA"),
              qv::reg::Status::ok);

    HKEY out = nullptr;
    struct Case {
        const char *machine;
        HKEY root;
        LSTATUS status;
    } cases[] = {
        {nullptr, HKEY_LOCAL_MACHINE, ERROR_SUCCESS},
        {"", HKEY_USERS, ERROR_SUCCESS},
        {"\\\\hosta", HKEY_LOCAL_MACHINE, ERROR_SUCCESS}, // this machine by its own name
        {"\\\\nobody", HKEY_LOCAL_MACHINE, ERROR_BAD_NETPATH},
        {"ghost", HKEY_LOCAL_MACHINE, ERROR_BAD_NETPATH}, // listed, but no machine there
        {"empty", HKEY_LOCAL_MACHINE, ERROR_BAD_NETPATH}, // a directory without a registry
        {"nodeb", HKEY_CURRENT_USER, ERROR_INVALID_HANDLE},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RegConnectRegistryA(c.machine, c.root, &out), c.status)
            << (c.machine ? c.machine : "(null)");
        if (c.status == ERROR_SUCCESS) {
            HKEY sub = nullptr;
            // Opening a key known to lie under each root proves that the returned handle can be
            // used and leads to the root asked for.
            EXPECT_EQ(RegOpenKeyExA(out, c.root == HKEY_USERS ? ".DEFAULT" : "SOFTWARE", 0, KEY_READ, &sub),
                      ERROR_SUCCESS);
            RegCloseKey(sub);
            EXPECT_EQ(RegCloseKey(out), ERROR_SUCCESS);
        } else {
            // out still holds the closed handle of the last successful case when the first failure
            // runs, so null here means that the failing call cleared it.
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(RegConnectRegistryA("nodeb", HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
    // A failed connection must not leave a new registry behind in the directory it looked at.
    EXPECT_FALSE(std::filesystem::exists(machine.dir() + "/empty/registry.db"));
}

} // namespace
