// The serviceability document of a machine the test writes: every item from
// its source, the items' fallbacks when the sources fail, and the cases that
// end the collection.
#include "oxav_serv/oxav_serv.h"

#include "qv/machine.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace serv_document_test
{

namespace
{

const char kInstall[] = "C:\\Program Files\\OXA\\Quorvanel\\";
const char kToolkit[] = "C:\\Travenor\\";

// Gives each test its own machine directory holding an installed product and an administration
// tool, but no toolkit and no adapters. A test adds those with Toolkit() and Adapters(), changes
// registry values or programs to break a source, and reads the outcome through Collect() and
// Item().
class Serviceability : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string, and it holds the real directory name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-serv-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The machine must be selected before the first registry call below. The call selects it
        // for this process, and the environment variable passes the choice on to programs started
        // from it.
        qv::set_machine_dir(dir_);
        setenv("QV_MACHINE", dir_.c_str(), 1);
        // The inner Quorvanel directory is where the collection leaves its output files while it
        // runs; the first test checks that it is empty again afterwards.
        std::filesystem::create_directories(Host("C/Program Files/OXA/Quorvanel/Quorvanel"));
        SetString("SOFTWARE\\Oxa\\Quorvanel", "InstallDir", kInstall);
        SetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName",
                  "Windows Server 2019 Datacenter");
        // One script plays both uses of the tool: the argument version gives the version line, and
        // other calls give the device listing. The listing repeats RoundRobin and has failover
        // modes 4 and then 1, so the expected items RoundRobin;LeastIOs and 4;1 show that
        // duplicates are dropped and first-seen order is kept rather than sorted.
        Program("C/Program Files/OXA/Quorvanel/zarvomt.exe",
                "if [ \"$1\" = version ]; then echo 'zarvomt: Version 6.4 (build 220)'; exit 0; fi\n"
                "echo 'Pseudo name=harddisk0'\n"
                "echo 'QRT ID=APM001; failover mode: 4'\n"
                "echo 'Logical device ID=600; policy=RoundRobin; queued-IOs=0'\n"
                "echo 'Pseudo name=harddisk1'\n"
                "echo 'QRT ID=APM001; failover mode: 1'\n"
                "echo 'Logical device ID=601; policy=RoundRobin; queued-IOs=0'\n"
                "echo 'Logical device ID=602; policy=LeastIOs; queued-IOs=0'\n");
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        unsetenv("QV_MACHINE");
        std::filesystem::remove_all(dir_);
    }
    // Takes a path that starts with the drive letter without its colon, such as C/Travenor, and
    // returns its place on the host.
    std::string Host(const std::string &rel) { return dir_ + "/fs/" + rel; }
    // A fixture program: a shell script with `body`.
    void Program(const std::string &rel, const std::string &body)
    {
        std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before it is made executable and run.
        std::ofstream(Host(rel)) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(Host(rel), std::filesystem::perms::owner_all);
    }
    static void SetString(const char *key, const char *name, const std::string &value)
    {
        HKEY h;
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
        // The size of a REG_SZ value counts its terminating null, hence the added 1.
        ASSERT_EQ(RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  0);
        RegCloseKey(h);
    }
    static void SetMulti(const char *key, const char *name, const std::string &first)
    {
        HKEY h;
        ASSERT_EQ(
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
        // A REG_MULTI_SZ list needs one null to end its string and another to end the list, so the
        // 9 characters of QVSAN\HBA are stored as 11 bytes.
        std::string value = first + std::string(2, '\0');
        ASSERT_EQ(RegSetValueExA(h, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(value.data()),
                                 static_cast<DWORD>(value.size())),
                  0);
        RegCloseKey(h);
    }
    // The toolkit with its two programs.
    void Toolkit(int exitCode = 0)
    {
        SetString("SOFTWARE\\Oxa\\Oxa Travenor", "InstallPath", kToolkit);
        SetString("SOFTWARE\\Oxa\\KALCLI", "CurrentVersion", "8.4.0.7");
        // The exit line is appended after the output, so with a nonzero code the programs still
        // print complete listings and just their exit status marks the failure.
        std::string code = "exit " + std::to_string(exitCode) + "\n";
        // After the header line, the last column is cut to its first six characters and listed
        // once: 5978.0100 twice and 5876.0300 become 5978.0;5876.0.
        Program("C/Travenor/KALCLI/bin/kalcfg.exe", "echo 'ID Type Num Mcode'\n"
                                                    "echo '000190 Local 5978 5978.0100'\n"
                                                    "echo '000191 Local 5978 5978.0100'\n"
                                                    "echo '000192 Local 5876 5876.0300'\n" +
                                                        code);
        // Five header lines come before the data, and the third column of each data line supplies
        // the reported versions, 0531 and 0533.
        Program("C/Travenor/KALCLI/bin/kalinq.exe", "for i in 1 2 3 4 5; do echo header; done\n"
                                                    "echo 'dev APM001 0531 x'\n"
                                                    "echo 'dev APM002 0533 x'\n" +
                                                        code);
    }
    // Two like adapters, and the multipath bus driver listed for them.
    void Adapters()
    {
        // Both instances carry the same description and hardware ID, so the document must list the
        // adapter once although two are present.
        for (const char *n : {"0000", "0001"}) {
            std::string key = std::string("SYSTEM\\CurrentControlSet\\Enum\\Root\\SCSIADAPTER\\") + n;
            SetString(key.c_str(), "ClassGUID", "{4D36E97B-E325-11CE-BFC1-08002BE10318}");
            SetString(key.c_str(), "DeviceDesc", "QV-FC8 Fibre Channel Adapter");
            SetMulti(key.c_str(), "HardwareID", "QVSAN\\HBA");
        }
        // A backslash separates registry keys, so the hardware ID QVSAN\HBA appears in this key
        // name as QVSAN#HBA.
        SetString("SYSTEM\\CurrentControlSet\\Control\\DriverPackages\\QVSAN#HBA\\0000", "DriverDesc",
                  "Microsoft Multi-Path Bus Driver");
    }
    // The document and the status record of one call.
    int Collect(std::string &document, oxav_serv_Status_t &status)
    {
        char *text = nullptr;
        oxav_serv_Status_t *record = &status;
        // The library fills the caller's record through a pointer to a pointer. The text is copied
        // into document before oxav_serv_Fini gets it back, and a null text after a failed call
        // becomes an empty document.
        int result = oxav_serv_GetData(&text, &record);
        document = text ? text : "";
        oxav_serv_Fini(&text);
        return result;
    }
    static std::string Item(const std::string &document, const std::string &element)
    {
        std::smatch m;
        // The class [^<]* also matches line breaks, so a newline inside a value is kept in the
        // result. An absent element gives "(missing)", which no expected item equals.
        std::regex item("<" + element + ">\\s*<value>([^<]*)</value>\\s*<description>([^<]*)</description>");
        return std::regex_search(document, m, item) ? m[1].str() + " | " + m[2].str() : "(missing)";
    }
    std::string dir_;
};

TEST_F(Serviceability, EveryItemFromItsSource)
{
    Toolkit();
    Adapters();
    std::string document;
    oxav_serv_Status_t status;
    ASSERT_EQ(Collect(document, status), 1) << status.message;
    // After success the record holds 84 bytes of the character '0', not zero bytes, so its code
    // field is not 0; the return value 1 is what tells success.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&status), sizeof status), std::string(84, '0'));
    // The newline that ended the tool's output line stays in both the value and the description.
    EXPECT_EQ(Item(document, "Quorvanel_Version"),
              "Version 6.4 (build 220)\n | Quorvanel version installed is : Version 6.4 (build 220)\n");
    EXPECT_EQ(Item(document, "Quorvanel_Policy"),
              "RoundRobin;LeastIOs | Quorvanel policies in use are : RoundRobin;LeastIOs");
    EXPECT_EQ(Item(document, "Machine_Architecture"),
              "x64(AMD or Intel) | The processor architecture is x64(AMD or Intel)");
    EXPECT_EQ(
        Item(document, "Full_OS_Name"),
        "Windows Server 2019 Datacenter | The full OS name of the host is : Windows Server 2019 Datacenter");
    EXPECT_EQ(Item(document, "KALAPI_Version"), "8.4.0.7 | KALAPI version is : 8.4.0.7");
    EXPECT_EQ(Item(document, "KALD_Microcode_Version"),
              "5978.0;5876.0 | Kald Microcode versions : 5978.0;5876.0");
    EXPECT_EQ(Item(document, "Native_Multipathing"), "Installed | Native Multipathing is installed");
    EXPECT_EQ(Item(document, "Vortagen_Tolvane_Version"),
              "0531;0533 | Vortagen Tolvane versions : 0531;0533");
    EXPECT_EQ(Item(document, "Vortagen_Failover_Mode"), "4;1 | Array Failover modes detected are : 4;1");
    EXPECT_EQ(Item(document, "HBA_Information"),
              "Vendor=QV Simulated Systems:Firmware=1.00:Model=QV-FC8 | The HBA manufacturers are : "
              "Vendor=QV Simulated Systems:Firmware=1.00:Model=QV-FC8");
    EXPECT_NE(document.find("<XMLInterfaceVersion>\n  <major type=\"UINT32\">0</major>"), std::string::npos)
        << document;
    EXPECT_TRUE(std::filesystem::is_empty(Host("C/Program Files/OXA/Quorvanel/Quorvanel")))
        << "the output files are deleted";
}

TEST_F(Serviceability, FailedSourcesGiveTheirItemsFallbacks)
{
    // Adapters() is not called here, which is why the multipathing and adapter items also show
    // their fallbacks.
    Toolkit(3);
    std::string document;
    oxav_serv_Status_t status;
    ASSERT_EQ(Collect(document, status), 1);
    EXPECT_EQ(Item(document, "KALD_Microcode_Version"), "Not Available | Getting Kalderion Microcode failed");
    EXPECT_EQ(Item(document, "Vortagen_Tolvane_Version"),
              "Not Available | Getting Vortagen/ZEP Tolvane versions failed");
    EXPECT_EQ(Item(document, "Native_Multipathing"), "Not Installed | Native Multipathing is not installed");
    EXPECT_EQ(Item(document, "HBA_Information"), "Not Applicable | There are no HBAs available in the host");

    // Without the toolkit's programs, and with a toolkit path holding a
    // quotation mark (not passed to a program).
    std::filesystem::remove_all(Host("C/Travenor"));
    // The registry still names the toolkit, so the item reports a failed query and not a missing
    // installation.
    ASSERT_EQ(Collect(document, status), 1);
    EXPECT_EQ(Item(document, "KALD_Microcode_Version"), "Not Available | Getting Kalderion Microcode failed");
    SetString("SOFTWARE\\Oxa\\Oxa Travenor", "InstallPath", "C:\\Trav\"enor\\");
    ASSERT_EQ(Collect(document, status), 1);
    EXPECT_EQ(Item(document, "Vortagen_Tolvane_Version"),
              "Not Available | Getting Vortagen/ZEP Tolvane versions failed");

    // No toolkit, and an administration tool without a version line.
    HKEY h;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Oxa", 0, KEY_ALL_ACCESS, &h), 0);
    // RegDeleteKeyA refuses a key that has subkeys; both of these hold values alone, so deleting
    // them by name is enough.
    RegDeleteKeyA(h, "Oxa Travenor");
    RegDeleteKeyA(h, "KALCLI");
    RegCloseKey(h);
    // This script ignores its argument, so the version query and the device listing both find
    // nothing, yet the collection still succeeds with 1.
    Program("C/Program Files/OXA/Quorvanel/zarvomt.exe", "echo nothing here\n");
    ASSERT_EQ(Collect(document, status), 1);
    EXPECT_EQ(Item(document, "Quorvanel_Version"), "Not Applicable | Quorvanel is not installed on the host");
    EXPECT_EQ(Item(document, "Quorvanel_Policy"), "Not Applicable | There are no attached devices");
    EXPECT_EQ(Item(document, "KALAPI_Version"), "Not Applicable | Travenor is not installed in the host");
    // The value is the same as after a failed program; the description alone tells that the
    // toolkit is not installed.
    EXPECT_EQ(Item(document, "KALD_Microcode_Version"),
              "Not Available | Travenor is not installed in the host");
}

TEST_F(Serviceability, CasesThatEndTheCollection)
{
    std::string document;
    oxav_serv_Status_t status;
    SetString("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "PROCESSOR_ARCHITECTURE",
              "ARM64");
    // ARM64 is processor architecture 12 in the Windows headers. The call returns 0 for it, which
    // is a failure here, since success is 1.
    EXPECT_EQ(Collect(document, status), 0) << "architecture 12";
    EXPECT_EQ(status.code, 0);
    EXPECT_STREQ(status.message, "oxav_serv returned error");
    EXPECT_EQ(document, "");

    // The architecture is put back first so that the next failure can come from the missing
    // InstallDir alone.
    SetString("SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "PROCESSOR_ARCHITECTURE",
              "AMD64");
    HKEY h;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Oxa\\Quorvanel", 0, KEY_ALL_ACCESS, &h), 0);
    RegDeleteValueA(h, "InstallDir");
    RegCloseKey(h);
    EXPECT_EQ(Collect(document, status), 17);
    EXPECT_STREQ(status.message, "Error while reading QV install location from registry");

    char *text = nullptr;
    oxav_serv_Status_t untouched;
    // The 0x55 fill makes a write visible: if a refused call touched the code field, it would no
    // longer read 0x55555555.
    memset(&untouched, 0x55, sizeof untouched);
    oxav_serv_Status_t *record = &untouched;
    EXPECT_EQ(oxav_serv_GetData(nullptr, &record), 4);
    EXPECT_EQ(oxav_serv_GetData(&text, nullptr), 4);
    EXPECT_EQ(untouched.code, 0x55555555);
    EXPECT_EQ(oxav_serv_ExportedFuncs.GetSupportData(), 1);
    EXPECT_EQ(oxav_serv_ExportedFuncs.Init(0), 1);
    // The text is still null because both calls above were refused, and Fini must accept that.
    EXPECT_EQ(oxav_serv_ExportedFuncs.Fini(&text), 1);
}

} // namespace

} // namespace serv_document_test
