// Array identification on a booted default machine: every multipath disk
// is named by its family from its own INQUIRY data, identified as the
// driver identifies it, and each of its paths gives the fabric's serial and
// WWN and a port name; the module state files mirror the driver's modules,
// generic devices and excluded devices. simsan runs as a child that dies
// with the test; simhost goes down with it too.
#include "../../../platform/sim/machine_harness.h"
#include "qvtest/regex.h"

#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpx_records.h"

#include "qvwin/windows.h"
#include "qvtest/require.h"

#include <map>
#include <memory>

namespace lam_e2e_test
{

namespace
{

// The status by which the driver reports a command it does not know; DriverListsModules tests for
// it.
constexpr uint32_t kUnknownCommand = 0x8120;

// Upper-case digits without separators, the form in which the WWN texts and the excluded entries
// are compared. The third char of the buffer is for the terminator that snprintf writes.
std::string Hex(const uint8_t *bytes, size_t count)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < count; i++) {
        snprintf(two, sizeof two, "%02X", bytes[i]);
        s += two;
    }
    return s;
}

// The machine is started once and shared by the tests of this suite. Whatever a test tells the
// driver stays in force for the next one, which is why the last test sends opposite requests when
// it has finished with a device.
class LamMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = "LAMHOST", .create = {"--mpio"}}); }
    // Runs before each test. The result of creating the directory is not checked, so a directory
    // that is already there is no failure.
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the multipath driver's control device admits administrators only");
        e2e::SuiteMachine::SetUp();
        // The common directory the installation provides.
        CreateDirectoryA("C:\\Program Files\\OXA\\Quorvanel\\ZarvoCommon", nullptr);
    }

    // Every volume of multipath command 1, once each has its four paths.
    static std::vector<std::unique_ptr<MpxVolInfoByInstance>> Volumes()
    {
        std::vector<std::unique_ptr<MpxVolInfoByInstance>> volumes;
        eventually(
            [&] {
                // Paths may still be arriving, so each attempt starts from an empty list and reads
                // all records again.
                volumes.clear();
                // Instances are asked for in turn until the command fails or reports status 3. Any
                // other nonzero status skips that instance only. The limit of 64 keeps the loop
                // finite.
                for (uint64_t instance = 0; instance < 64; instance++) {
                    auto v = std::make_unique<MpxVolInfoByInstance>();
                    memset(v.get(), 0, sizeof *v);
                    // The record is both request and answer: the instance and the class go in, the
                    // volume's data comes back.
                    v->instance = instance;
                    v->extensionClass = MPX_EXT_CLASS_ANY;
                    uint32_t status = 0;
                    if (!LamDsmExtensionCommand("Mpx", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, v.get(),
                                                sizeof *v, &status) ||
                        status == 3)
                        break;
                    if (status == 0)
                        volumes.push_back(std::move(v));
                }
                // The count is tested first because all_of is true for an empty list.
                return volumes.size() == 6 && std::all_of(volumes.begin(), volumes.end(),
                                                          [](auto &v) { return v->info.pathCount == 4; });
            },
            std::chrono::seconds(60));
        return volumes;
    }

    // The array of fabric.json a volume's NAA identifier belongs to.
    static const qv::san::ArrayConfig *ArrayOf(const uint8_t *naa, const qv::san::LunConfig **lun)
    {
        // Both loops use references, because the pointers handed out must lead into the harness's
        // topology and not to copies that end with the loop. They are valid as long as that
        // topology is. The caller's lun is set on a match only, so it should start as null.
        for (const auto &a : harness_->topology.arrays)
            for (const auto &l : a.luns)
                if (memcmp(l.naa.data(), naa, 16) == 0) {
                    *lun = &l;
                    return &a;
                }
        return nullptr;
    }

    // True when the multipath driver's control device is there to command.
    static bool DriverReachable()
    {
        HANDLE h = CreateFileA("\\\\.\\OxavDsm", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        // CreateFileA reports failure with INVALID_HANDLE_VALUE, not with null.
        if (h == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(h);
        return true;
    }

    // True when the driver knows command 61, which the state files need.
    static bool DriverListsModules()
    {
        uint8_t buffer[120] = {};
        uint32_t status = 0;
        // The command counts as known if it was delivered and came back with neither 0x8120 nor
        // 0x8100. Any other status, even an error, still shows that the driver recognised it.
        return LamDsmExtensionCommand("Mp", MP_IOCMD_GET_LAM_INFO, buffer, sizeof buffer, &status) &&
               status != kUnknownCommand && status != 0x8100;
    }
};

// Uses INQUIRY data and a lams file written by hand, and sends the driver no extension command.
// Each disk goes from its standard record to a module, then to that module's pages, texts and
// identity, which are compared with the topology the fabric was built from.
TEST_F(LamMachine, EveryDiskGivesItsArraysSerialAndWwnFromItsOwnPages)
{
    // The null pointer ends the list.
    const char *lines[] = {"managed:kald", "managed:vortagen", nullptr};
    ASSERT_EQ(LamWriteLamsFile(lines), 0u);
    LamModuleList *list = nullptr;
    uint32_t status = 0;
    ASSERT_EQ(LamLoadModules(&list, &status), 0);
    // The disks that an array module names, once all six LUNs have theirs.
    std::map<std::string, std::string> named; // disk, module
    eventually(
        [&] {
            // A disk may gain its name only in a later attempt, so the map is rebuilt each time.
            named.clear();
            // Tries harddisk0 to harddisk15. Numbers that do not answer and disks that no loaded
            // module names are passed over, so gaps do no harm.
            for (int n = 0; n < 16; n++) {
                char disk[32];
                snprintf(disk, sizeof disk, "harddisk%d", n);
                uint8_t r[LAM_INQUIRY_BYTES];
                char name[LAM_NAME_BYTES];
                if (OxavScsiStdInquiry(disk, r, &status) == 0 &&
                    OxavLamGetLamName(list, r, name, &status) == 0)
                    named[disk] = name;
            }
            // Six are enough to stop waiting. The exact count is checked after the loop, where a
            // seventh disk would fail the test.
            return named.size() >= 6;
        },
        std::chrono::seconds(60));
    std::map<std::string, int> families;
    for (const auto &[disk, module] : named) {
        // The standard inquiry has to come first: the module is chosen from r, and GetInquiryData
        // then adds its pages to the same buffer for the calls that follow.
        uint8_t r[LAM_INQUIRY_BYTES];
        ASSERT_EQ(OxavScsiStdInquiry(disk.c_str(), r, &status), 0) << disk;
        const char *name = module.c_str();
        families[name]++;
        LamModuleEntry *e = LamModuleForInquiry(list->first, r, &status);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->ops->GetInquiryData(e->ops->state, disk.c_str(), r, &status), 0)
            << disk << " " << status;
        const bool kald = strcmp(name, "Kalderion") == 0;
        const qv::san::LunConfig *lun = nullptr;
        // The two families keep the volume's 16-byte NAA identifier at different places in the
        // record, 160 for Kalderion and 132 for Vortagen. A wrong offset shows up as a volume that
        // belongs to no array.
        const qv::san::ArrayConfig *array = ArrayOf(kald ? r + 160 : r + 132, &lun);
        ASSERT_NE(array, nullptr) << disk;
        LamDeviceInfoStrings text;
        ASSERT_EQ(e->ops->GetDeviceInfoStrings(e->ops->state, r, nullptr, &text, &status), 0) << disk;
        EXPECT_EQ(std::string(text.arraySerial), array->serial) << disk;
        EXPECT_EQ(std::string(text.wwn), Hex(lun->naa.data(), 16)) << disk;
        // Port texts such as "FA  7e:04" and "SP A1" match. The array alone does not tell which
        // port a path uses, so only the form is checked.
        const char *port = kald ? R"(FA +\d+[a-z]:\d\d)" : R"(SP [AB][01])";
        EXPECT_TRUE(qvtest::regex_match(std::string(text.port), port)) << disk << " " << text.port;
        OxsDevIdUnion id;
        ASSERT_EQ(e->ops->GetExtensionData(e->ops->state, r, &id, &status), 0);
        EXPECT_STREQ(id.owner, kald ? "Mp" : "Mpc");
        uint32_t type = 0;
        OxsDevIdUnion vendor;
        ASSERT_EQ(OxavGetDevIdUnion(disk.c_str(), &type, &vendor, &status), 0) << disk;
        // The vendor command must agree with the pages. A Vortagen disk returns the NAA identifier
        // itself as kind 5, while a Kalderion disk returns a packed number, of which only kind and
        // owner are checked.
        if (kald) {
            EXPECT_EQ(vendor.kind, 2u);
            EXPECT_STREQ(vendor.owner, "oxav");
        } else {
            EXPECT_EQ(vendor.kind, 5u);
            EXPECT_EQ(Hex(vendor.value, 16), Hex(lun->naa.data(), 16));
        }
    }
    EXPECT_EQ(named.size(), 6u);
    EXPECT_GT(families["Kalderion"], 0);
    EXPECT_GT(families["Vortagen"], 0);
    // Unloading needs the list, so the list itself is freed afterwards, with free.
    LamUnloadModules(list, &status);
    free(list);
}

// Starts from the driver's volume records instead of disk names, and checks that the identity
// worked out in user mode is the one the driver holds.
TEST_F(LamMachine, EveryDiskIsNamedAndIdentifiedByItsFamily)
{
    // These two checks come first so that a driver that is absent or does not know the command
    // fails at once, with a message, before any waiting for volumes.
    ASSERT_TRUE(DriverReachable()) << "the multipath driver's control device";
    ASSERT_TRUE(DriverListsModules()) << "the multipath driver lists its array modules (command 61)";
    // The lams file comes from the driver here, not from a list in the test, and is written before
    // the modules are loaded.
    ASSERT_EQ(LamSaveLamsFile(), 0u);
    auto volumes = Volumes();
    ASSERT_EQ(volumes.size(), 6u) << "the volumes with their four paths";
    LamModuleList *list = nullptr;
    uint32_t status = 0;
    ASSERT_EQ(LamLoadModules(&list, &status), 0);
    int kalderion = 0, vortagen = 0;
    for (auto &v : volumes) {
        const MpxVolInfo &info = v->info;
        char disk[32];
        // The driver's record gives the number of the disk that user mode opens, which ties the
        // two views of a volume together.
        snprintf(disk, sizeof disk, "harddisk%d", info.pseudoUserDevice);
        uint8_t r[LAM_INQUIRY_BYTES];
        ASSERT_EQ(OxavScsiStdInquiry(disk, r, &status), 0) << disk << " " << status;
        char name[LAM_NAME_BYTES];
        ASSERT_EQ(OxavLamGetLamName(list, r, name, &status), 0) << disk;
        const bool kald = strcmp(name, "Kalderion") == 0;
        EXPECT_TRUE(kald || strcmp(name, "Vortagen") == 0) << name;
        (kald ? kalderion : vortagen)++;
        LamModuleEntry *e = LamModuleForInquiry(list->first, r, &status);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->ops->GetInquiryData(e->ops->state, disk, r, &status), 0) << disk << " " << status;
        OxsDevIdUnion id;
        ASSERT_EQ(e->ops->GetExtensionData(e->ops->state, r, &id, &status), 0);
        EXPECT_STREQ(id.owner, kald ? "Mp" : "Mpc");
        // The driver's volume record names the module's array class as its
        // owner; version and volume id are the module's.
        EXPECT_STREQ(info.identity.owner, id.owner) << disk;
        // Compares bytes 20 to 63, from the version to the end of the 64-byte identity. The owner
        // in bytes 4 to 19 was compared as a string above, because bytes after its terminator may
        // differ.
        EXPECT_EQ(Hex(reinterpret_cast<uint8_t *>(&id) + 20, 44),
                  Hex(reinterpret_cast<const uint8_t *>(&info.identity) + 20, 44))
            << disk;
        uint32_t type = 0;
        OxsDevIdUnion vendor;
        ASSERT_EQ(OxavGetDevIdUnion(disk, &type, &vendor, &status), 0) << disk;
        const uint8_t *naa = kald ? r + 160 : r + 132;
        const qv::san::LunConfig *lun = nullptr;
        const qv::san::ArrayConfig *array = ArrayOf(naa, &lun);
        ASSERT_NE(array, nullptr) << disk << " " << Hex(naa, 16);
        if (kald) {
            EXPECT_EQ(vendor.kind, 2u);
            EXPECT_STREQ(vendor.owner, "oxav");
        } else {
            EXPECT_EQ(vendor.kind, 5u);
            EXPECT_EQ(Hex(vendor.value, 16), Hex(lun->naa.data(), 16));
        }
        // Each path's record as the driver keeps it gives the array's serial,
        // the volume's WWN and the port's name.
        const char *port = kald ? R"(FA +\d+[a-z]:\d\d)" : R"(SP [AB][01])";
        for (int32_t p = 0; p < info.pathCount; p++) {
            uint8_t record[LAM_INQUIRY_BYTES];
            // The call gets a copy, so the driver's record in the volume stays as it was received.
            memcpy(record, info.paths[p].inquiry, sizeof record);
            LamDeviceInfoStrings text;
            // This call finds the module from the list by itself, and no GetInquiryData comes
            // before it: the path's record must already hold the pages the texts are made from.
            ASSERT_EQ(OxavLamGetDeviceInfoStringsFromInquiry(list, record, nullptr, &text, &status), 0)
                << disk << " path " << p << " " << status;
            EXPECT_EQ(std::string(text.arraySerial), array->serial) << disk;
            EXPECT_EQ(std::string(text.wwn), Hex(lun->naa.data(), 16)) << disk;
            EXPECT_TRUE(qvtest::regex_match(std::string(text.port), port)) << text.port;
        }
    }
    EXPECT_GT(kalderion, 0);
    EXPECT_GT(vortagen, 0);
    LamUnloadModules(list, &status);
    free(list);
}

// Each part changes the driver's state, saves the file and reads it back: first the modules, then
// a generic device, then an excluded volume.
TEST_F(LamMachine, TheStateFilesMirrorTheDriversModulesAndExcludedDevices)
{
    ASSERT_TRUE(DriverListsModules()) << "the multipath driver lists its array modules (command 61)";
    ASSERT_EQ(LamSaveLamsFile(), 0u);
    // Reads the file from the host's side, through the directory that holds the machine's drive C,
    // and so without the library under test.
    std::ifstream in(machine_ + "/fs/C/Program Files/OXA/Quorvanel/ZarvoCommon/mpaa.lams");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // By extension class, each class in the driver's registry order.
    EXPECT_EQ(text.rfind("global:version:6.4.0\nmanaged:kald\n", 0), 0u) << text;
    // The newline in front makes this match a whole line; "unmanaged:vortagen" would otherwise
    // pass as well.
    EXPECT_NE(text.find("\nmanaged:vortagen\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("generic"), std::string::npos) << text;
    // The file is left read-only, yet the save further down has to replace it.
    EXPECT_NE(GetFileAttributesA(LamLamsFilePath()) & FILE_ATTRIBUTE_READONLY, 0u);
    std::istringstream lines(text);
    std::string line;
    // Drops the version line and the line for kald, both checked above, so that the loop sees only
    // the remaining modules.
    std::getline(lines, line);
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        if (line != "managed:vortagen") {
            // A search with rfind from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(line.rfind("unmanaged:", 0), 0u) << line;
        }
    }
    char **keys = nullptr;
    uint32_t count = 0;
    // Only the managed keys come back, in file order; unmanaged lines do not count towards the
    // two.
    ASSERT_EQ(LamReadModuleList(&keys, &count), 0u);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(keys[0], "kald");
    EXPECT_STREQ(keys[1], "vortagen");
    LamFreeModuleKeys(keys, count);

    // A generic device the driver is told about gets its line.
    uint8_t add[92] = {};
    // Byte 0 is 1 to add the device. The module key starts at byte 4, the vendor at 68 and the
    // product at 76. The buffer starts zeroed, so the copied names end in zeros.
    add[0] = 1;
    memcpy(add + 4, "generic", 7);
    memcpy(add + 68, "ACME", 4);
    memcpy(add + 76, "DISK", 4);
    uint32_t status = 0;
    ASSERT_TRUE(LamDsmExtensionCommand("Mpaa", MP_IOCMD_SET_LAM_DEVICE, add, sizeof add, &status));
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(LamSaveLamsFile(), 0u);
    OxavStringList entries{};
    ASSERT_EQ(LamReadLamsFile(&entries), 0u);
    bool generic = false;
    for (uint32_t i = 0; i < entries.count; i++)
        generic |= strcmp(entries.strings[i], "managed:generic:ACME:DISK") == 0;
    EXPECT_TRUE(generic);
    OxavFreeStringList(&entries);
    // The same request with 0 in byte 0, the counterpart of the one above, so that the generic
    // device does not stay behind on the shared machine. Its result is not checked.
    add[0] = 0;
    LamDsmExtensionCommand("Mpaa", MP_IOCMD_SET_LAM_DEVICE, add, sizeof add, &status);

    // Excluded devices: none, then a QRT volume.
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\OxaQuorvanel", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Builds the string from the returned size and not up to the first zero, because the closing
    // zeros are part of what is checked.
    auto value = [&] {
        char buffer[512];
        DWORD type = 0, size = sizeof buffer;
        EXPECT_EQ(RegQueryValueExA(key, "ExcludedDeviceList", nullptr, &type,
                                   reinterpret_cast<BYTE *>(buffer), &size),
                  ERROR_SUCCESS);
        return std::string(buffer, size);
    };
    // Opens the file anew at each call, since it is saved again between the two comparisons.
    auto excluded = [&] {
        std::ifstream f(machine_ + "/fs/C/Program Files/OXA/Quorvanel/ZarvoCommon/mpaa.excluded");
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(LamSaveExcludedFile(), 0u);
    EXPECT_EQ(excluded(), "global:version:6.4.0\n");
    // An empty list is stored as a single zero byte, not as a value without data.
    EXPECT_EQ(value(), std::string(1, '\0'));
    auto volumes = Volumes();
    // A QRT volume (its volume id is of kind 5), named as user mode names it:
    // by its module's extension.
    OxsDevIdUnion qrtId{};
    bool haveQrt = false;
    for (auto &v : volumes) {
        uint32_t kind = 0;
        // The kind lies at byte 24 of the identity, right after the version at byte 20.
        memcpy(&kind, reinterpret_cast<const uint8_t *>(&v->info.identity) + 24, 4);
        if (kind == 5 && !haveQrt) {
            memcpy(&qrtId, &v->info.identity, 64);
            // Clears the whole owner field before writing the short name. The entry prints all 64
            // bytes, so anything left behind the terminator would appear in it.
            memset(qrtId.owner, 0, sizeof qrtId.owner);
            memcpy(qrtId.owner, "Mpc", 3);
            haveQrt = true;
        }
    }
    ASSERT_TRUE(haveQrt);
    const OxsDevIdUnion *qrt = &qrtId;
    // The request holds the module key from byte 4 and the 64-byte identity from byte 72 to its
    // end at 136. Byte 0 stays 0 to exclude the device.
    uint8_t exclude[136] = {};
    memcpy(exclude + 4, "vortagen", 8);
    memcpy(exclude + 72, qrt, 64);
    ASSERT_TRUE(LamDsmExtensionCommand("Mpaa", MP_IOCMD_EXCLUDE_DEVICE, exclude, sizeof exclude, &status));
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(LamSaveExcludedFile(), 0u);
    // The key, a colon and 128 hex digits. The digits begin with four zero bytes and then 4D 70 63
    // 00, which is "Mpc" with its terminator.
    const std::string entry = "vortagen:" + Hex(reinterpret_cast<const uint8_t *>(qrt), 64);
    EXPECT_EQ(entry.rfind("vortagen:000000004D706300", 0), 0u);
    EXPECT_EQ(excluded(), "global:version:6.4.0\n" + entry + "\n");
    // The registry holds the same entry without the version line. One zero ends the string, the
    // second ends the list.
    EXPECT_EQ(value(), entry + std::string(2, '\0'));
    // Sends the request again with byte 0 set, the reverse of the exclusion, so that the volume
    // does not stay excluded on the shared machine.
    exclude[0] = 1;
    LamDsmExtensionCommand("Mpaa", MP_IOCMD_EXCLUDE_DEVICE, exclude, sizeof exclude, &status);
    RegCloseKey(key);
}

} // namespace

} // namespace lam_e2e_test
