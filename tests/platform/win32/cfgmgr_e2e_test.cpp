// The configuration manager on a booted machine: a root test bus with its
// children, a device without a driver, a phantom, disabling and enabling,
// and a driver chosen again with CONFIGFLAG_REINSTALL.
#include "../sim/machine_harness.h"

#include "qvwin/cfgmgr32.h"
#include "qvwin/synchapi.h"

namespace
{

// Fills a registry with test devices, starts a machine on it and checks what the configuration
// manager calls report about them. The devices are written before the start, and the tests then
// look them up by instance ID and read their status, relations and registry values. The machine is
// started once for the suite, so a test that changes a device has to put it back. Some checks open
// the machine's registry directly to see what a call or the start left there.
const std::string kCcs = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";
const char *const kBus = "Root\\QVTESTBUS\\0000";

// Writes the three values of a service key and stops at the first that fails, so true means that
// all were stored.
bool service(qv::reg::Registry &r, const std::string &name, const std::string &image)
{
    const std::string key = kCcs + "\\Services\\" + name;
    return r.set_dword(key, "Type", 1) == qv::reg::Status::ok &&
           r.set_dword(key, "Start", 3) == qv::reg::Status::ok &&
           r.set_string(key, "ImagePath", image) == qv::reg::Status::ok;
}

// The test bus (three children, each driven by qvtestdrv), a root device no
// driver serves, a phantom and a device whose driver is chosen again.
bool devices(qv::reg::Registry &r)
{
    const std::string bus = kCcs + "\\Enum\\Root\\QVTESTBUS\\0000";
    // A registry key name cannot hold a backslash, so the database writes the hardware ID
    // QVTEST\Child with a # in its place.
    const std::string child = kCcs + "\\Control\\CriticalDeviceDatabase\\QVTEST#Child";
    const std::string lonely = kCcs + "\\Enum\\Root\\QVNODRIVER\\0000";
    const std::string reinstall = kCcs + "\\Enum\\Root\\QVREINSTALL\\0000";
    using qv::reg::Status;
    // The chain ends at the first failed write and returns false. The Ghost device gets a bare key
    // without values, which makes it known to the registry but not present. QVREINSTALL starts
    // with a service that is not set up here and with ConfigFlags 0x20, CONFIGFLAG_REINSTALL, so
    // its driver has to be chosen anew from the database entry.
    return service(r, "qvtestbus", QVTESTBUS_PATH) && service(r, "qvtestdrv", QVTESTDRV_PATH) &&
           r.set_multi_string(bus, "HardwareID", {"Root\\QVTESTBUS"}) == Status::ok &&
           r.set_string(bus, "Service", "qvtestbus") == Status::ok &&
           r.set_string(bus, "ClassGUID", "{4D36E97D-E325-11CE-BFC1-08002BE10318}") == Status::ok &&
           r.set_string(child, "Service", "qvtestdrv") == Status::ok &&
           r.set_string(child, "ClassGUID", "{6F1C2A43-5D3E-4B8A-9E21-33107AC45B03}") == Status::ok &&
           r.set_multi_string(lonely, "HardwareID", {"Root\\QVNODRIVER"}) == Status::ok &&
           r.create_key_path(kCcs + "\\Enum\\QVTEST\\Ghost\\0000") == Status::ok &&
           r.set_multi_string(reinstall, "HardwareID", {"Root\\QVREINSTALL"}) == Status::ok &&
           r.set_string(reinstall, "Service", "qvmissing") == Status::ok &&
           r.set_dword(reinstall, "ConfigFlags", 0x20) == Status::ok &&
           r.set_string(kCcs + "\\Control\\CriticalDeviceDatabase\\Root#QVREINSTALL", "Service", "") ==
               Status::ok;
}

// Starts the machine with the devices above and wraps the calls the tests repeat. The helpers use
// EXPECT, as they return values, so a failed call is recorded and the test goes on with whatever
// the helper returns.
class ConfigurationManager : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.registry = devices}); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("a machine's devices change for administrators only");
        e2e::SuiteMachine::SetUp();
    }
    static DEVINST locate(const char *id, ULONG flags = 0)
    {
        DEVINST d = 0;
        EXPECT_EQ(CM_Locate_DevNodeA(&d, const_cast<char *>(id), flags), static_cast<CONFIGRET>(CR_SUCCESS))
            << id;
        return d;
    }
    // The size call counts the characters without the terminator, which is why it is compared with
    // strlen.
    static std::string id(DEVINST d)
    {
        char text[256] = {};
        ULONG size = 0;
        EXPECT_EQ(CM_Get_Device_ID_Size(&size, d, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        EXPECT_EQ(CM_Get_Device_IDA(d, text, sizeof text, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        EXPECT_EQ(size, std::strlen(text));
        return text;
    }
    // The first value holds the DN_ status flags, the second the problem number, 0 when there is
    // none.
    static std::pair<ULONG, ULONG> status(DEVINST d)
    {
        ULONG s = 0, p = 0;
        EXPECT_EQ(CM_Get_DevNode_Status(&s, &p, d, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        return {s, p};
    }
    // Asks for the size and then for the list, with the same filter and flags so that the two
    // agree. The text is a run of zero-terminated IDs closed by an empty one: for A, zero, B,
    // zero, zero the loop takes A, steps over its terminator, takes B and stops at the empty
    // string.
    static std::vector<std::string> list(const char *filter, ULONG flags)
    {
        ULONG size = 0;
        EXPECT_EQ(CM_Get_Device_ID_List_SizeA(&size, filter, flags), static_cast<CONFIGRET>(CR_SUCCESS));
        std::vector<char> text(size);
        EXPECT_EQ(CM_Get_Device_ID_ListA(filter, text.data(), size, flags),
                  static_cast<CONFIGRET>(CR_SUCCESS));
        std::vector<std::string> ids;
        for (const char *p = text.data(); p < text.data() + size && *p; p += std::strlen(p) + 1)
            ids.emplace_back(p);
        return ids;
    }
};

TEST_F(ConfigurationManager, TheBusAndItsChildren)
{
    DEVINST bus = locate(kBus);
    EXPECT_EQ(id(bus), kBus);
    auto [s, p] = status(bus);
    // DN_HAS_PROBLEM is in the mask but not in the expected value, so it must be clear while the
    // other three are set.
    EXPECT_EQ(s & (DN_STARTED | DN_DRIVER_LOADED | DN_ROOT_ENUMERATED | DN_HAS_PROBLEM),
              static_cast<ULONG>(DN_STARTED | DN_DRIVER_LOADED | DN_ROOT_ENUMERATED));
    EXPECT_EQ(p, 0u);
    DEVINST child = 0, parent = 0;
    ASSERT_EQ(CM_Get_Child(&child, bus, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    std::vector<std::string> children{id(child)};
    // The walk moves child along until no sibling is left, so the parent and status checks below
    // look at the last child, not the first.
    for (DEVINST next; CM_Get_Sibling(&next, child, 0) == CR_SUCCESS; child = next)
        children.push_back(id(next));
    EXPECT_EQ(children.size(), 3u);
    // Compares the order too: the sibling walk and the bus relations list must name the children
    // in the same sequence.
    EXPECT_EQ(children, list(kBus, CM_GETIDLIST_FILTER_BUSRELATIONS));
    EXPECT_EQ(CM_Get_Parent(&parent, child, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(parent, bus);
    EXPECT_EQ(status(child).first & DN_STARTED, static_cast<ULONG>(DN_STARTED));
    EXPECT_EQ(list("qvtestbus", CM_GETIDLIST_FILTER_SERVICE), std::vector<std::string>{kBus});
    std::vector<std::string> root = list("Root", CM_GETIDLIST_FILTER_ENUMERATOR);
    EXPECT_NE(std::find(root.begin(), root.end(), kBus), root.end());
    // The enumerator is the first part of an instance ID, so the bus is listed under Root while
    // its children are not, although they hang below it.
    EXPECT_EQ(std::find(root.begin(), root.end(), children[0]), root.end());
    EXPECT_EQ(CMP_WaitNoPendingInstallEvents(INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(ConfigurationManager, ADeviceWithoutDriverAndAPhantom)
{
    auto [s, p] = status(locate("Root\\QVNODRIVER\\0000"));
    EXPECT_EQ(s & (DN_HAS_PROBLEM | DN_STARTED), static_cast<ULONG>(DN_HAS_PROBLEM));
    EXPECT_EQ(p, static_cast<ULONG>(CM_PROB_FAILED_INSTALL));
    DEVINST ghost = 0;
    EXPECT_EQ(CM_Locate_DevNodeA(&ghost, const_cast<char *>("QVTEST\\Ghost\\0000"), 0),
              static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
    // Only the phantom flag makes the absent device locatable. The node it gives has an ID but no
    // status, as the next calls show.
    ghost = locate("QVTEST\\Ghost\\0000", CM_LOCATE_DEVNODE_PHANTOM);
    EXPECT_EQ(id(ghost), "QVTEST\\Ghost\\0000");
    ULONG st = 0, pr = 0;
    EXPECT_EQ(CM_Get_DevNode_Status(&st, &pr, ghost, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVINST));
    std::vector<std::string> all = list(nullptr, CM_GETIDLIST_FILTER_NONE);
    EXPECT_NE(std::find(all.begin(), all.end(), "QVTEST\\Ghost\\0000"), all.end());
    std::vector<std::string> present = list(nullptr, CM_GETIDLIST_FILTER_PRESENT);
    EXPECT_EQ(std::find(present.begin(), present.end(), "QVTEST\\Ghost\\0000"), present.end());
}

TEST_F(ConfigurationManager, AReinstalledDeviceGetsItsDriverAgainOnce)
{
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    const std::string key = kCcs + "\\Enum\\Root\\QVREINSTALL\\0000";
    // Starts at 1 so that the 0 expected below must have come from the registry.
    uint32_t flags = 1;
    EXPECT_EQ(r->get_dword(key, "ConfigFlags", flags), qv::reg::Status::ok);
    EXPECT_EQ(flags, 0u);
    std::string service;
    // The old service name, qvmissing, must be gone, and the device must still have started.
    EXPECT_EQ(r->get_string(key, "Service", service), qv::reg::Status::not_found) << service;
    EXPECT_EQ(status(locate("Root\\QVREINSTALL\\0000")).first & DN_STARTED, static_cast<ULONG>(DN_STARTED));
}

TEST_F(ConfigurationManager, DisablingKeepsTheNodeWithoutItsStackUntilEnabled)
{
    DEVINST bus = locate(kBus);
    ASSERT_EQ(CM_Disable_DevNode(bus, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    auto [s, p] = status(bus);
    EXPECT_EQ(s & (DN_HAS_PROBLEM | DN_STARTED), static_cast<ULONG>(DN_HAS_PROBLEM));
    EXPECT_EQ(p, static_cast<ULONG>(CM_PROB_DISABLED));
    DEVINST child = 0;
    // The bus node can still be located and asked for its status, but its children went away with
    // its stack.
    EXPECT_EQ(CM_Get_Child(&child, bus, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    uint32_t flags = 0;
    EXPECT_EQ(r->get_dword(kCcs + "\\Enum\\Root\\QVTESTBUS\\0000", "ConfigFlags", flags),
              qv::reg::Status::ok);
    // Bit 0 records the disabling in the registry; it is set here and must be clear again after
    // the device is enabled.
    EXPECT_EQ(flags & 1, 1u);

    // Enabling also restores the shared machine for the other tests, which expect a started bus
    // with three children.
    ASSERT_EQ(CM_Enable_DevNode(bus, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    // The problem number must be back at 0; the started flag is checked on the next line.
    EXPECT_EQ(status(bus), (std::pair<ULONG, ULONG>{status(bus).first, 0}));
    EXPECT_EQ(status(bus).first & DN_STARTED, static_cast<ULONG>(DN_STARTED));
    EXPECT_EQ(list(kBus, CM_GETIDLIST_FILTER_BUSRELATIONS).size(), 3u);
    EXPECT_EQ(r->get_dword(kCcs + "\\Enum\\Root\\QVTESTBUS\\0000", "ConfigFlags", flags),
              qv::reg::Status::ok);
    EXPECT_EQ(flags & 1, 0u);
}

TEST_F(ConfigurationManager, OnlyAnAdministratorChangesADevice)
{
    DEVINST bus = locate(kBus);
    pid_t child = fork();
    // The child drops root for good, so it has to be a separate process. It leaves through _exit
    // so that it does not run the test program's own exit handlers. Status 2 means it could not
    // drop root, 1 that the call was not denied, and 0 that it was.
    if (child == 0) {
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        _exit(CM_Disable_DevNode(bus, 0) == CR_ACCESS_DENIED ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // Asked again as root: the denied call must not have stopped the bus.
    EXPECT_EQ(status(bus).first & DN_STARTED, static_cast<ULONG>(DN_STARTED));
}

} // namespace
