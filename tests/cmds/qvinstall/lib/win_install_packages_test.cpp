// The library's package side on a machine drive: the package search and its
// filters, what an INF states, comparing INFs, the OEM INF of a package and
// the packed file version.
#include "oxavwininstall.h"

#include "qvwin/fileapi.h"
#include "qvwin/winver.h"

#include "../../../platform/registry/temp_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Defines qvFileVersionRecord, the version record that the last test writes into a driver file.
QV_STAMP_FILE_VERSION(6, 4, 0x1DC, 0x85, VS_FF_DEBUG);

namespace
{

// Builds a small INF whose provider, hardware id and service can vary, so equal arguments give
// byte-identical files. By default the manufacturer line reads "Models,NTamd64" and its section is
// [Models.NTamd64]; an empty decoration leaves both plain.
std::string inf(const std::string &provider, const std::string &hardwareId, const std::string &service,
                bool catalog = true, const std::string &decoration = ",NTamd64")
{
    std::string models = decoration.empty() ? "Models" : "Models.NTamd64";
    // The second AddService names the first four letters of the service, such as "Oxav" for
    // "OxavBase", to see how a prefix of a listed name is treated. [Other.Services] gives every
    // INF the service "Second" too.
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=SCSIAdapter\r\n"
           "ClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\r\nProvider=" +
           provider + "\r\nDriverVer=05/06/2026,6.4.0.220\r\n" + (catalog ? "CatalogFile=x.cat\r\n" : "") +
           "[Manufacturer]\r\n%Mfg%=Models" + decoration + "\r\n[" + models + "]\r\n%Desc%=Install," +
           hardwareId + "\r\n[Install.NTamd64.Services]\r\nAddService=" + service +
           ",2,Svc\r\nAddService=" + service.substr(0, 4) +
           ",2,Svc\r\n[Other.Services]\r\nAddService=Second,2,Svc\r\n[Svc]\r\nServiceType=1\r\n[Strings]"
           "\r\nMfg=M\r\nDesc=D\r\n";
}

class WinInstallPackages : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const char *d : {"/fs/C/Pkg/Sub/Deeper", "/fs/C/Windows/INF", "/fs/C/Windows/System32/Drivers"})
            std::filesystem::create_directories(machine.dir() + d);
        // OxavBase.inf and copy.inf are made from the same arguments and are the identical pair.
        // Other.inf has a different provider and no catalog, and OxavMpx.INF has its extension in
        // capitals.
        put("Pkg\\OxavBase.inf", inf("OXA", "Root\\Quorvanel", "OxavBase"));
        put("Pkg\\Other.inf", inf("Acme", "PCI\\VEN_1", "acmesvc", false));
        put("Pkg\\notes.txt", "x");
        put("Pkg\\Sub\\OxavMpx.INF", inf("OXA", "Root\\OxavMpx", "OxavMpx"));
        put("Pkg\\Sub\\Deeper\\copy.inf", inf("OXA", "Root\\Quorvanel", "OxavBase"));
        // Set again for every test, because the architecture decides which model section applies
        // and one test changes it to ARM.
        setenv("PROCESSOR_ARCHITECTURE", "AMD64", 1);
    }
    // Takes a path below C: with backslashes and writes the file in the machine's directory,
    // replacing one that is there. The folder must exist already.
    void put(const std::string &drive, const std::string &text)
    {
        std::string host = machine.dir() + "/fs/C/" + drive;
        for (char &c : host)
            if (c == '\\')
                c = '/';
        std::ofstream(host, std::ios::binary) << text;
    }
    std::vector<std::string> find(DriverPackageQuery q, int *status = nullptr)
    {
        char *list = nullptr;
        uint32_t code = 0;
        int s = OxavWinInstallEnumerateDriverPackages(&q, &list, &code);
        if (status)
            *status = s;
        std::vector<std::string> out;
        // The list is a run of terminated strings closed by an empty one. Each step moves past a
        // string and its terminator; a null list gives an empty result.
        for (const char *e = list; e && *e; e += out.back().size() + 1)
            out.emplace_back(e);
        // The list belongs to the caller, and its entries have been copied by now.
        free(list);
        // A library status from the search may only mean that nothing was found.
        if (s == OXAVWI_LIBRARY) {
            EXPECT_EQ(code, OXAVWI_E_NOT_FOUND);
        }
        return out;
    }
    TempMachine machine;
};

// Compares exactly, letter case included, so the expected paths must be spelled as the search
// returns them.
bool has(const std::vector<std::string> &v, const std::string &s)
{
    for (const std::string &e : v)
        if (e == s)
            return true;
    return false;
}

TEST_F(WinInstallPackages, TheSearchAppliesEveryFilterAndGoesDownWhenRecursive)
{
    DriverPackageQuery q{};
    q.directory = "C:\\Pkg";
    std::vector<std::string> all = find(q);
    // OxavBase.inf and Other.inf; notes.txt is not an INF. With recursion OxavMpx.INF and copy.inf
    // make four.
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(has(all, "C:\\Pkg\\OxavBase.inf"));
    q.recursive = 1;
    EXPECT_EQ(find(q).size(), 4u);
    // Each row sets one filter over the four files. A list needs an empty string at its end, hence
    // the written \0 before the literal's own. Letter case is ignored and a beginning is enough
    // for ids and services: "ROOT\QUOR" finds the two OxavBase packages, "OxavM" one, and
    // excluding "oxav" leaves only Other.inf.
    struct Case {
        const char *providers, *excludedProviders, *hardwareIds, *services, *excludedServices;
        size_t count;
    } cases[] = {
        {"oxa\0", nullptr, nullptr, nullptr, nullptr, 3},
        {nullptr, "OXA\0", nullptr, nullptr, nullptr, 1},
        {nullptr, nullptr, "ROOT\\QUOR\0", nullptr, nullptr, 2},
        {nullptr, nullptr, nullptr, "OxavM\0", nullptr, 1},
        {nullptr, nullptr, nullptr, "Second\0", nullptr, 4},
        {nullptr, nullptr, nullptr, nullptr, "oxav\0", 1},
    };
    for (const Case &c : cases) {
        // A copy of q, so the directory and the recursion stay while the filters of one row do not
        // reach the next.
        DriverPackageQuery f = q;
        f.providers = c.providers;
        f.excludedProviders = c.excludedProviders;
        f.hardwareIds = c.hardwareIds;
        f.services = c.services;
        f.excludedServices = c.excludedServices;
        EXPECT_EQ(find(f).size(), c.count);
    }
    // Both byte-identical copies are left out by one of them.
    q.excludedInf = "C:\\Pkg\\Sub\\Deeper\\copy.inf";
    std::vector<std::string> rest = find(q);
    // Four files less the identical pair leaves Other.inf and OxavMpx.INF, so the exclusion goes
    // by content and not by path.
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_FALSE(has(rest, "C:\\Pkg\\OxavBase.inf"));
    q.excludedInf = nullptr;
    // Finds OxavBase.inf and OxavMpx.INF, so the pattern ignores the case of the extension;
    // copy.inf does not fit.
    q.namePattern = "Oxav*.inf";
    EXPECT_EQ(find(q).size(), 2u);
    q.namePattern = "*.cat";
    int status = 0;
    EXPECT_TRUE(find(q, &status).empty());
    EXPECT_EQ(status, OXAVWI_LIBRARY);
}

TEST_F(WinInstallPackages, AnInfStatesItsVersionHardwareIdAndServices)
{
    InfVersionInfo info;
    uint32_t code = 0;
    ASSERT_EQ(OxavWinInstallGetInfVersionSection("C:\\Pkg\\Other.inf", &info, &code), 0); // no CatalogFile
    EXPECT_STREQ(info.provider, "Acme");
    EXPECT_STREQ(info.driverDate, "05/06/2026");
    EXPECT_STREQ(info.driverVersion, "6.4.0.220");
    // A missing CatalogFile leaves the field empty and is not a failure.
    EXPECT_STREQ(info.catalogFile, "");
    char id[260];
    ASSERT_EQ(OxavWinInstallGetInfHardwareId("C:\\Pkg\\OxavBase.inf", id, sizeof id, &code), 0);
    EXPECT_STREQ(id, "Root\\Quorvanel");
    // An undecorated line whose section is decorated: the architecture's decoration.
    put("Pkg\\Plain.inf",
        inf("OXA", "Root\\Plain", "Plain", true, "") + "[Models.NTamd64]\r\n%Desc%=I,Root\\Deco\r\n");
    std::string text = inf("OXA", "Root\\Plain", "Plain", true, "");
    // Replaces the eight characters of "[Models]" only. The manufacturer line still says plain
    // Models, so the section is found only by adding the architecture's decoration, without regard
    // to letter case.
    put("Pkg\\Undecorated.inf", text.replace(text.find("[Models]"), 8, "[Models.NTAMD64]"));
    ASSERT_EQ(OxavWinInstallGetInfHardwareId("C:\\Pkg\\Undecorated.inf", id, sizeof id, &code), 0);
    EXPECT_STREQ(id, "Root\\Plain");
    // The file has no models section for ARM, decorated or plain, so the same query must now fail.
    setenv("PROCESSOR_ARCHITECTURE", "ARM", 1);
    EXPECT_EQ(OxavWinInstallGetInfHardwareId("C:\\Pkg\\Undecorated.inf", id, sizeof id, &code),
              OXAVWI_WINDOWS);
    char services[64];
    ASSERT_EQ(OxavWinInstallGetInfServiceList("C:\\Pkg\\OxavBase.inf", services, sizeof services, &code), 0);
    // "Oxav" begins a listed name: not added; sections in order.
    EXPECT_EQ(std::string(services, 16), std::string("OxavBase\0Second\0", 16));
    // Ten bytes hold "OxavBase" and its terminator, nine in all, but not the seven more that
    // "Second" needs.
    EXPECT_EQ(OxavWinInstallGetInfServiceList("C:\\Pkg\\OxavBase.inf", services, 10, &code), OXAVWI_LIBRARY);
    EXPECT_EQ(code, OXAVWI_E_BUFFER);
}

TEST_F(WinInstallPackages, ComparisonsAndTheOemInfOfAPackage)
{
    int equal = 0;
    uint32_t code = 0;
    ASSERT_EQ(OxavWinInstallCompareInfFiles("C:\\Pkg\\OxavBase.inf", "C:\\Pkg\\Sub\\Deeper\\copy.inf", &equal,
                                            &code),
              0);
    EXPECT_EQ(equal, 1);
    ASSERT_EQ(OxavWinInstallCompareInfFiles("C:\\Pkg\\OxavBase.inf", "C:\\Pkg\\Other.inf", &equal, &code), 0);
    EXPECT_EQ(equal, 0);
    // A folder in place of the second file is a bad pair. In the next call the first file is
    // missing, and that is reported ahead of the folder.
    EXPECT_EQ(OxavWinInstallCompareInfFiles("C:\\Pkg\\OxavBase.inf", "C:\\Pkg\\Sub", &equal, &code),
              OXAVWI_LIBRARY);
    EXPECT_EQ(code, OXAVWI_E_BAD_INF_PAIR);
    EXPECT_EQ(OxavWinInstallCompareInfFiles("C:\\Pkg\\none.inf", "C:\\Pkg\\Sub", &equal, &code),
              OXAVWI_LIBRARY);
    EXPECT_EQ(code, OXAVWI_E_NOT_FOUND);
    char oem[MAX_PATH];
    // The INF folder is still empty, so no installed copy can match.
    EXPECT_EQ(OxavWinInstallFindOemInf("C:\\Pkg\\OxavBase.inf", oem, &code), OXAVWI_WINDOWS);
    EXPECT_EQ(code, 0x800F023Cu);
    // oem1.inf differs in content and must be passed over; oem7.inf equals the package's INF. The
    // result is the bare file name without its folder.
    put("Windows\\INF\\oem1.inf", inf("Acme", "X", "Y"));
    put("Windows\\INF\\oem7.inf", inf("OXA", "Root\\Quorvanel", "OxavBase"));
    ASSERT_EQ(OxavWinInstallFindOemInf("C:\\Pkg\\OxavBase.inf", oem, &code), 0);
    EXPECT_STREQ(oem, "oem7.inf");
}

TEST_F(WinInstallPackages, ThePackedVersionTakesLowBytesAndTheDebugFlag)
{
    {
        // The inner block closes the stream, so the record is in the file before its version is
        // read. The file holds nothing but this record.
        std::ofstream out(machine.dir() + "/fs/C/Pkg/OxavBase.sys", std::ios::binary);
        out.write(reinterpret_cast<const char *>(&qvFileVersionRecord), sizeof qvFileVersionRecord);
    }
    // 6.4, build 0x1DC (low byte 0xDC), revision 0x85 (low seven bits 5), debug.
    EXPECT_EQ(OxavWinInstallGetFileVersion("C:\\Pkg\\OxavBase.sys"), 0x0604DC85u);
    // A file without a version record gives 0 and not an error.
    EXPECT_EQ(OxavWinInstallGetFileVersion("C:\\Pkg\\notes.txt"), 0u);
    uint32_t code = 0;
    // No installed driver: the enforcement passes.
    EXPECT_EQ(OxavWinInstallEnforceDriverVersion("C:\\Pkg\\OxavBase.inf", &code), 0);
    // Other.inf fails in the same state, so the pass above is not given to every INF.
    EXPECT_EQ(OxavWinInstallEnforceDriverVersion("C:\\Pkg\\Other.inf", &code), OXAVWI_WINDOWS);
    EXPECT_EQ(code, OXAVWI_E_NO_MATCH);
}

} // namespace
