// The serviceability document of a booted default machine, through the
// library the install directory holds and its table: the administration
// tool's policies and failover modes, the machine's processor, system,
// multipath bus driver and its two like adapters once.
#include "../../driver/base/windows/machine_fixture.h"

#include "oxav_serv/oxav_serv.h"
#include "qvwin/windows.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace serv_document_e2e_test
{

namespace
{

class ServMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        options.create = {"--mpio"};
        Boot("SERVHOST", std::move(options));
    }
    void SetUp() override
    {
        machinefix::BootedMachine::SetUp();
        // The programs the library starts find the machine as this process does.
        setenv("QV_MACHINE", machine_.c_str(), 1);
    }
    static std::string Item(const std::string &document, const std::string &element)
    {
        std::smatch m;
        std::regex item("<" + element + ">\\s*<value>([^<]*)</value>\\s*<description>([^<]*)</description>");
        return std::regex_search(document, m, item) ? m[1].str() + " | " + m[2].str() : "(missing)";
    }
};

TEST_F(ServMachine, TheTenItemsOfTheDefaultMachine)
{
    HMODULE library = LoadLibraryA("C:\\Program Files\\OXA\\Quorvanel\\oxav_serv_rtl.dll");
    ASSERT_NE(library, nullptr) << GetLastError();
    auto *table =
        static_cast<const oxav_serv_ExportedFuncs_t *>(GetProcAddress(library, "oxav_serv_ExportedFuncs"));
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->GetSupportData(), 1);
    ASSERT_EQ(table->Init(0), 1);
    // The display names the volumes once the module list is written and the
    // paths are up.
    std::string document;
    ASSERT_TRUE(machinefix::Eventually([&] {
        // The module list file, as the product service writes it.
        if (std::system(ZARVOMT_SEED_PATH) != 0)
            return false;
        char *text = nullptr;
        oxav_serv_Status_t status;
        oxav_serv_Status_t *record = &status;
        if (table->GetData(&text, &record) != 1)
            return false;
        document = text;
        table->Fini(&text);
        return Item(document, "Vortagen_Failover_Mode").rfind("Not ", 0) != 0 &&
               Item(document, "Quorvanel_Policy").rfind("Not ", 0) != 0;
    })) << document;
    std::string version = Item(document, "Quorvanel_Version");
    EXPECT_EQ(version.substr(0, version.find('\n')), "Version 6.4 (build 220)") << version;
    EXPECT_NE(Item(document, "Quorvanel_Policy").find(" | Quorvanel policies in use are : "),
              std::string::npos);
    EXPECT_EQ(Item(document, "Machine_Architecture"),
              "x64(AMD or Intel) | The processor architecture is x64(AMD or Intel)");
    EXPECT_NE(Item(document, "Full_OS_Name").find("The full OS name of the host is : "), std::string::npos);
    EXPECT_EQ(Item(document, "KALAPI_Version"), "Not Applicable | Travenor is not installed in the host");
    EXPECT_EQ(Item(document, "Native_Multipathing"), "Installed | Native Multipathing is installed");
    EXPECT_NE(Item(document, "Vortagen_Failover_Mode").find("Array Failover modes detected are : "),
              std::string::npos);
    EXPECT_EQ(Item(document, "HBA_Information"),
              "Vendor=QV Simulated Systems:Firmware=1.00:Model=QV-FC8 | The HBA manufacturers are : "
              "Vendor=QV Simulated Systems:Firmware=1.00:Model=QV-FC8");
    FreeLibrary(library);
}

// A toolkit whose programs start but fail: the event log holds the failed
// command's message and none of a program that could not be started.
TEST_F(ServMachine, AFailingToolkitProgramIsLoggedAsAFailedCommand)
{
    const std::string bin = machine_ + "/fs/C/Travenor/KALCLI/bin/";
    std::filesystem::create_directories(bin);
    for (const char *program : {"kalcfg.exe", "kalinq.exe"}) {
        std::ofstream(bin + program) << "#!/bin/sh\necho '000190 Local 5978 5978.0100'\nexit 3\n";
        std::filesystem::permissions(bin + program, std::filesystem::perms::owner_all);
    }
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Oxa\\Oxa Travenor", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              0);
    const char path[] = "C:\\Travenor\\";
    ASSERT_EQ(RegSetValueExA(h, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE *>(path), sizeof path),
              0);
    RegCloseKey(h);

    HMODULE library = LoadLibraryA("C:\\Program Files\\OXA\\Quorvanel\\oxav_serv_rtl.dll");
    ASSERT_NE(library, nullptr) << GetLastError();
    auto *table =
        static_cast<const oxav_serv_ExportedFuncs_t *>(GetProcAddress(library, "oxav_serv_ExportedFuncs"));
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->Init(0), 1);
    char *text = nullptr;
    oxav_serv_Status_t status;
    oxav_serv_Status_t *record = &status;
    ASSERT_EQ(table->GetData(&text, &record), 1);
    std::string document = text ? text : "";
    table->Fini(&text);
    FreeLibrary(library);
    // The other tests of the machine see it without the toolkit.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Oxa", 0, KEY_ALL_ACCESS, &h), 0);
    RegDeleteKeyA(h, "Oxa Travenor");
    RegCloseKey(h);
    std::filesystem::remove_all(machine_ + "/fs/C/Travenor");

    EXPECT_EQ(Item(document, "KALD_Microcode_Version"), "Not Available | Getting Kalderion Microcode failed");
    std::string events;
    EXPECT_TRUE(machinefix::Eventually([&] {
        events = run_simctl({"eventlog", machine_}).out;
        return events.find(
                   "Error while executing Travenor command : \"C:\\Travenor\\KALCLI\\bin\\kalcfg.exe\" "
                   "list with Err Code: 3") != std::string::npos;
    })) << events;
    EXPECT_EQ(events.find("Error due to CreateProcess() failure"), std::string::npos) << events;
}

} // namespace

} // namespace serv_document_e2e_test
