// The control device's WMI provider, in process: the control device is
// created on a fake root node and registered with the kernel's WMI service,
// whose query service reads its five blocks. Volumes of the test module
// carry 40 and 1 paths.
#include "objects_fixture.h"
#include "qvtest/regex.h"

#include "dsm_control_device.h"
#include "dsm_driver_extension.h"
#include "dsm_register.h"
#include "dsm_wmi.h"

#include <fstream>
#include <map>

// Queries the provider through the WMI service and decodes the raw blocks at fixed byte offsets.
// One driver object is created for the whole process, while each test adds and registers a control
// device over a new root node and removes both afterwards. Tests put paths into the engine, fetch
// a block by its index in the GUID table, check its size and then read numbers and counted strings
// from it. The last test compares the provider's class table with the MOF text and needs no
// device.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_wmi_provider_test
{
namespace
{

using namespace objfix;

// QVMP_Volumes, QVMP_BusPorts, QVMP_StorageArrays, QVMP_HBAs, QVMP_MPxInfo.
const GUID kBlocks[5] = {
    {0xA3E02039, 0xBE9B, 0x425A, {0x89, 0x87, 0x53, 0xEA, 0x81, 0x1A, 0xD1, 0x07}},
    {0xA3E05292, 0xCB8A, 0x628B, {0x35, 0x74, 0x43, 0xAC, 0x11, 0x8B, 0xC1, 0x07}},
    {0xA3B39893, 0xBE34, 0x982C, {0x08, 0x23, 0x32, 0xDA, 0x49, 0x8D, 0xB9, 0x82}},
    {0xA3F25373, 0x983B, 0x59B3, {0x09, 0x73, 0x23, 0xBD, 0x43, 0x7A, 0xF1, 0x02}},
    {0xA3C44386, 0x2394, 0x1293, {0x08, 0x59, 0x43, 0xCA, 0x59, 0x6D, 0xA4, 0x31}},
};

// Set by the entry routine while IoCreateDriver runs, and used as the sign that the driver already
// exists.
PDRIVER_OBJECT mpxDriver = nullptr;

NTSTATUS MpxTestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    mpxDriver = driver;
    ZxDsmInstallControlDevice(driver);
    return STATUS_SUCCESS;
}

// Copies the four bytes because a field may be unaligned. There is no bounds check, so tests
// assert the block size before they read.
uint32_t U32(const std::vector<UCHAR> &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A WMI string as ASCII.
std::string Text(const std::vector<UCHAR> &b, size_t at)
{
    // A string is a 16-bit byte count followed by two-byte characters, of which the low byte is
    // kept. The text testlam therefore has a count of 14.
    uint16_t bytes;
    std::memcpy(&bytes, b.data() + at, 2);
    std::string out;
    for (size_t i = 0; i < bytes / 2u; i++)
        out += (char)b[at + 2 + 2 * i];
    return out;
}

class ProviderTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        // The driver and its extension outlive every test: made before the
        // pool mark.
        if (mpxDriver == nullptr) {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Driver\\OxavMpxWmiTest");
            ASSERT_EQ(IoCreateDriver(&name, MpxTestEntry), STATUS_SUCCESS);
            PVOID extension = nullptr;
            ASSERT_EQ(
                IoAllocateDriverObjectExtension(mpxDriver, mpxDriver, sizeof(DsmDriverExtension), &extension),
                STATUS_SUCCESS);
            // The extension is stored under the driver object itself as its key, and is looked up
            // with the same key when a display name is set.
            std::memset(extension, 0, sizeof(DsmDriverExtension));
        }
        ObjectsTest::SetUp();
        root = NewPathDevice();
        // This creates the control device above the root node and leaves it in zxDsmControlDevice,
        // which has to exist before WMI registration.
        ASSERT_EQ(ZxDsmAddDevice(mpxDriver, root), STATUS_SUCCESS);
        ASSERT_NE(zxDsmControlDevice, nullptr);
        // The provider's log lines that the volume test looks for are written under this mask bit.
        dsmMpioLogSettings.logMask = PLATFORM_LOG_WMI;
        ASSERT_EQ(MpxWinWmiRegistration(zxDsmControlDevice), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // A local copy, because the global is cleared before the device is deleted.
        DEVICE_OBJECT *control = zxDsmControlDevice;
        // WMI registration ends while the device still exists; then come the symbolic link, the
        // detach from the root node and the deletion of both devices.
        EXPECT_EQ(MpxWinWmiDeRegistration(control), STATUS_SUCCESS);
        auto *ext = static_cast<ZxDsmControlExtension *>(control->DeviceExtension);
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\??\\OxavDsm");
        IoDeleteSymbolicLink(&link);
        IoDetachDevice(ext->lower);
        zxDsmControlDevice = nullptr;
        IoDeleteDevice(control);
        IoDeleteDevice(root);
        ObjectsTest::TearDown();
    }
    std::vector<UCHAR> Block(int index)
    {
        std::vector<QVK_WMI_INSTANCE> instances;
        EXPECT_EQ(QvkWmiQueryAllData(kBlocks[index], instances), STATUS_SUCCESS);
        EXPECT_EQ(instances.size(), 1u);
        // The checks above don't stop the test, so a query without instances returns an empty
        // block instead of reading a missing element.
        return instances.empty() ? std::vector<UCHAR>{} : instances[0].Data;
    }
    DEVICE_OBJECT *root = nullptr;
};

TEST_F(ProviderTest, VolumesListTheirPathsAtMostThirtyTwoEach)
{
    for (uint32_t i = 0; i < 40; i++)
        ASSERT_NE(AddAlivePath(i), nullptr) << i;
    // A path in another frame forms a second volume, and it is made standby with reason 2 so that
    // those fields have distinct values.
    MpxDevice *lone = Add(50, 7, Inq("FRAME2", 50), 2);
    ASSERT_NE(lone, nullptr);
    lone->dead = 0;
    lone->standby = 1;
    lone->standbyReason = 2;
    std::vector<UCHAR> data = Block(0);
    // The block is an 8-byte header, 288 bytes for each volume and 56 for each listed path: 8 +
    // (288 + 1792) + (288 + 56) = 2432. Eight of the 40 paths are left out.
    ASSERT_EQ(data.size(), 8u + (288 + 32 * 56) + (288 + 56));
    EXPECT_EQ(U32(data, 0), 2u);
    // Newest volume first: the lone path's volume, then the one with 40.
    size_t second = 8 + 288 + 56;
    EXPECT_EQ(Text(data, 8), lone->vol->idName);
    EXPECT_EQ(Text(data, 8 + 128), "testlam");
    EXPECT_EQ(U32(data, 8 + 280), 1u);
    const size_t path = 8 + 288;
    // The path's name shows the numbers that are checked again as single bytes: 50 at offset 40
    // and 7 at offset 43.
    EXPECT_EQ(Text(data, path), "c50t0d7");
    EXPECT_EQ(data[path + 40], 50);
    EXPECT_EQ(data[path + 43], 7);
    EXPECT_EQ(data[path + 44], 1);
    EXPECT_EQ(data[path + 46], 2);
    EXPECT_EQ(data[path + 48], 1); // alive
    // The count gives the paths listed, not the 40 the volume has, so a reader can step to the end
    // of the entry with it.
    EXPECT_EQ(U32(data, second + 280), 32u);
    EXPECT_TRUE(LogHas("MpxWinWmiQueryRegInfo: Query Registrion Info on device(0x"));
    EXPECT_TRUE(LogHas("ZxDsmCustomSystemControl: Wmi request on device(0x"));
    EXPECT_TRUE(LogHas("MpxWinWmiRegistration: Register WMI for device(0x"));
}

TEST_F(ProviderTest, BusesArraysHbasAndModules)
{
    MpxDevice *a = AddAlivePath(0);
    MpxDevice *b = Add(2, 1, Inq("FRAME2", 9), 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<UCHAR> buses = Block(1);
    // Two paths from different frames give two entries in each of the bus, array and adapter
    // blocks.
    ASSERT_EQ(buses.size(), 8u + 2 * 144);
    EXPECT_EQ(U32(buses, 0), 2u);
    std::vector<std::string> serials = {Text(buses, 8 + 16), Text(buses, 8 + 144 + 16)};
    // Sorted because the test doesn't depend on the order in which the engine reports them; the
    // adapter names below are treated the same way.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"FRAME1", "FRAME2"}));

    std::vector<UCHAR> arrays = Block(2);
    ASSERT_EQ(arrays.size(), 8u + 2 * 256);
    EXPECT_EQ(Text(arrays, 8), "TESTFRAME");

    std::vector<UCHAR> hbas = Block(3);
    ASSERT_EQ(hbas.size(), 8u + 2 * 840);
    std::vector<std::string> names = {Text(hbas, 8), Text(hbas, 8 + 840)};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"\\DosDevices\\Scsi1:", "\\DosDevices\\Scsi2:"}));

    std::vector<UCHAR> modules = Block(4);
    // The module count is at offset 24 and the entries of 200 bytes start at 28. The total is 32 +
    // 200 * count, so four bytes follow the last entry.
    uint32_t count = U32(modules, 24);
    ASSERT_GE(count, 1u);
    ASSERT_EQ(modules.size(), 32u + 200 * count);
    EXPECT_EQ(U32(modules, 0), 6u);
    EXPECT_EQ(U32(modules, 4), 4u);
    EXPECT_EQ(U32(modules, 12), 217u);
    bool found = false;
    // Other modules may be loaded too, so the entry is found by name and not by position.
    for (uint32_t i = 0; i < count; i++) {
        size_t at = 28 + 200 * i;
        if (Text(modules, at + 4) == "testlam") {
            found = true;
            EXPECT_EQ(U32(modules, at), 1u);
            EXPECT_EQ(modules[at + 68], 1);
            EXPECT_EQ(Text(modules, at + 70), ""); // no DSM lists it
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(ProviderTest, AModuleListedByARegisteredDsmCarriesTheDsmsDisplayName)
{
    auto *extension = static_cast<DsmDriverExtension *>(IoGetDriverObjectExtension(mpxDriver, mpxDriver));
    ASSERT_NE(extension, nullptr);
    // The extension outlives the test, so this name stays set. It shows up just for modules that a
    // registered DSM lists.
    std::strcpy(extension->displayName, DSM_EXTENSION_DISPLAY_NAME);
    auto registration = std::make_unique<DsmRegistration>();
    DsmLamEntry entry{};
    entry.lam = lam;
    // The entry links to itself in both directions, which makes a circular list with one module.
    entry.next = entry.previous = &entry;
    registration->lams = &entry;
    registration->dsmDriver = mpxDriver;
    // Uses the last slot, so the lookup has to go through the whole table to find it.
    DsmRegistrationTable[DSM_REGISTRATION_SLOTS - 1] = registration.get();
    std::vector<UCHAR> modules = Block(4);
    // The slot is emptied right after the query, since the registration and its list entry are
    // local to this test.
    DsmRegistrationTable[DSM_REGISTRATION_SLOTS - 1] = nullptr;
    bool found = false;
    for (uint32_t i = 0; i < U32(modules, 24); i++)
        if (Text(modules, 28 + 200 * i + 4) == "testlam") {
            found = true;
            EXPECT_EQ(Text(modules, 28 + 200 * i + 70), "Harlo OXA Quorvanel DSM");
        }
    EXPECT_TRUE(found);
}

TEST_F(ProviderTest, AnEmptyEngineAnswersItsHeaders)
{
    // Without volumes or paths, a query still succeeds and returns the 8-byte header alone.
    EXPECT_EQ(Block(0).size(), 8u);
    EXPECT_EQ(Block(1).size(), 8u);
    std::vector<UCHAR> none;
    std::vector<QVK_WMI_INSTANCE> instances;
    GUID unknown = kBlocks[0];
    // Flipping one bit gives a GUID that matches none of the five blocks.
    unknown.Data1 ^= 1;
    EXPECT_EQ(QvkWmiQueryAllData(unknown, instances), STATUS_WMI_GUID_NOT_FOUND);
}

// The MOF binds every class the provider names to its GUID, and nothing else.
TEST(ProviderClasses, EveryClassOfTheMofHasTheGuidOfTheProvidersTable)
{
    std::ifstream in(OXAVMPX_MOF);
    ASSERT_TRUE(in) << OXAVMPX_MOF;
    std::string mof((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Captures the GUID and then the class name. The class has to follow directly after the
    // bracket that closes its qualifiers, so guid must be the last qualifier.
    static const std::string declared(R"re(guid\("\{([0-9A-Fa-f-]{36})\}"\)\]\s*class\s+(\w+))re");
    std::map<std::string, std::string> classes; // name, GUID
    for (const qvtest::Match &m : qvtest::regex_all(mof, declared))
        classes[m[2]] = m[1];
    // The equal count, together with finding every table name below, shows that the MOF has no
    // further class.
    ASSERT_EQ(classes.size(), (size_t)DSM_WMI_PROVIDER_CLASSES);
    for (size_t i = 0; i < DSM_WMI_PROVIDER_CLASSES; i++) {
        const DsmWmiClass &c = dsmWmiProviderClasses[i];
        const GUID &g = c.guid;
        char text[40];
        // Written in upper case, and compared exactly, so the MOF must use upper-case digits
        // although the pattern accepts lower case. The 36 characters and the terminator fit into
        // 40.
        snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned)g.Data1,
                 (unsigned)g.Data2, (unsigned)g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                 g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
        ASSERT_TRUE(classes.count(c.name)) << c.name;
        EXPECT_EQ(classes[c.name], text) << c.name;
        // The first entries of the provider's table are the data blocks, and they must keep the
        // order of the test's own GUID list.
        if (i < DSM_WMI_PROVIDER_BLOCKS) {
            EXPECT_EQ(std::memcmp(&g, &kBlocks[i], sizeof g), 0) << c.name;
        }
    }
}

} // namespace
} // namespace dsm_wmi_provider_test
