// zarvomt dump on the booted default machine: one XML document on standard
// error with its sections in order, the persistent sections those of the
// saved configuration file, and the older interface version on request.
#include "zarvomt_machine.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarvomt_dump_e2e_test
{

namespace
{

namespace fs = std::filesystem;

// Runs the real dump command on a booted machine and checks the document it writes to standard
// error. The machine is started once for the suite and shared by its tests. One test parses the
// document, walks through its section names in order and compares the persistent sections with a
// file written by the save command; the other asks for an older interface version and looks for
// its different markup. Indentation is stripped before the comparison, so differing nesting depth
// does not matter.
class DumpMachine : public zarvomttest::ZarvomtMachine
{
protected:
    static void SetUpTestSuite() { StartDefault(0); }

    // The text from the first `first` element to the end of the `last` one,
    // each line without its indentation.
    static std::string sections(const std::string &text, const std::string &first, const std::string &last)
    {
        size_t begin = text.find("<" + first);
        size_t end = text.find("</" + last + ">");
        if (begin == std::string::npos || end == std::string::npos)
            return "";
        std::istringstream in(text.substr(begin, end - begin));
        std::string line, flat;
        // A blank line has no first non-blank character, and the search then returns npos. Taking
        // the smaller of that and the line's length yields an empty string, where substr would
        // otherwise throw.
        while (std::getline(in, line))
            flat += line.substr(std::min(line.find_first_not_of(" \t"), line.size())) + "\n";
        return flat;
    }
};

TEST_F(DumpMachine, OneDocumentOnStandardErrorWithItsSectionsInOrder)
{
    Output r = zarvomt({"dump"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    xmlDocPtr doc = xmlReadMemory(r.err.data(), static_cast<int>(r.err.size()), "dump.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    const xmlError *why = doc ? nullptr : xmlGetLastError();
    // On a parse failure the last 2000 characters are shown, since a document that was cut short
    // goes wrong at its end.
    EXPECT_NE(doc, nullptr) << (why ? why->message : "") << " at line " << (why ? why->line : 0) << "\n"
                            << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    xmlFreeDoc(doc);
    EXPECT_EQ(r.err.rfind("<?xml", 0), 0u) << r.err.substr(0, 200);
    size_t at = 0;
    for (const char *name :
         {"<application", "<XMLInterfaceVersion", "<MpapiLibrary", "<qvmp_pvtDumpInfo_cmd", "<versionInfo",
          "<versionStr", "<optionInfo", "<qvmp_pvtDisplayDevAll", "<numVols", "<pVolInfo", "<volumes_data",
          "<arrayPorts_data", "<extensions_data", "<global_data"}) {
        size_t next = r.err.find(name, at);
        ASSERT_NE(next, std::string::npos) << name << " after " << at;
        at = next;
    }
    EXPECT_NE(r.err.find("<numVols>6</numVols>"), std::string::npos) << r.err.substr(0, 3000);

    // The saved file holds the same persistent sections.
    Output saved = zarvomt({"save", "file=C:\\dump-saved.xml"});
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    std::string savedPath;
    // The tool is given a drive path, so the file is looked up by name anywhere under the
    // machine's file tree instead of assuming where that drive is mapped.
    for (const auto &e : fs::recursive_directory_iterator(machine_ + "/fs"))
        if (e.path().filename() == "dump-saved.xml")
            savedPath = e.path().string();
    ASSERT_FALSE(savedPath.empty());
    std::ifstream in(savedPath);
    std::stringstream text;
    text << in.rdbuf();
    std::string fromFile = sections(text.str(), "volumes_data", "global_data");
    // The helper returns an empty string when a section is missing, and two empty strings would
    // compare equal; this check rules that out.
    EXPECT_FALSE(fromFile.empty());
    EXPECT_EQ(sections(r.err, "volumes_data", "global_data"), fromFile);
}

TEST_F(DumpMachine, AnOlderInterfaceVersionHasTypesAndItemElements)
{
    Output r = zarvomt({"dump", "xmlMinor=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(" type=\""), std::string::npos) << r.err.substr(0, 2000);
    // With xmlMinor=1 array items carry their index in the element name, so the first volume is
    // pVolInfo_0_.
    EXPECT_NE(r.err.find("<pVolInfo_0_"), std::string::npos) << r.err.substr(0, 2000);
    EXPECT_NE(r.err.find("<global_data"), std::string::npos);
}

} // namespace
} // namespace zarvomt_dump_e2e_test
