// The serviceability document of a booted default machine, through the
// library the install directory holds and its table: the administration
// tool's policies and failover modes, the machine's processor, system,
// multipath bus driver and its two like adapters once.
#include "../../driver/base/windows/machine_fixture.h"

#include "oxav_serv/oxav_serv.h"
#include "qvwin/windows.h"

#include <cstdlib>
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

} // namespace

} // namespace serv_document_e2e_test
