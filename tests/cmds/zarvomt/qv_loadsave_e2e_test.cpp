// zarvomt save and load on the booted default machine: settings saved,
// changed and put back by a load (as display and a second save show them),
// a volume saved without its paths while persist path information is off,
// a saved volume the driver does not know, and loads that overlap.
#include "qvtest/regex.h"
#include "zarvomt_machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace qv_loadsave_e2e_test
{

namespace
{

namespace fs = std::filesystem;

// Runs the real command line on one machine, booted once for the whole suite, and checks the
// outcome through display output and the text of saved files. Since the machine is shared,
// settings and files outlast the test that made them; the tests therefore set the state they
// depend on, and most save under a file name of their own. The helpers find a saved file on the
// host's side of the machine's drives, read it whole and cut single records out of it by searching
// for tags, with no XML parser involved.
class SaveLoadMachine : public zarvomttest::ZarvomtMachine
{
protected:
    static void SetUpTestSuite() { StartDefault(0); }

    // The saved file of the common directory, found under the machine's
    // drives; empty when there is none.
    static std::string saved_path(const std::string &name = "zarvomt.custom.xml")
    {
        // Searches every drive and returns the first file of that name, so a test that needs its
        // own file must save under a name no other test uses.
        for (const auto &e : fs::recursive_directory_iterator(machine_ + "/fs"))
            if (e.path().filename() == name)
                return e.path().string();
        return "";
    }
    static std::string slurp(const std::string &path)
    {
        // A file that cannot be opened reads as an empty string, so a missing file shows up as a
        // failed text search in the caller.
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Files left beside the saved one with the suffix given.
    static int leftovers(const std::string &dir, const std::string &suffix)
    {
        int n = 0;
        for (const auto &e : fs::directory_iterator(dir)) {
            std::string name = e.path().filename().string();
            // The length test guards the subtraction: a name shorter than the suffix would make
            // the start position wrap round to a huge value.
            n += name.size() >= suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        return n;
    }
    // The record of the class `lam` in a saved file's extension section.
    static std::string extension_of(const std::string &text, const std::string &lam)
    {
        // The search starts at the extensions section because volume and port records carry a
        // lamName as well and come earlier in the file. If the section is missing, the start
        // position is npos, the search finds nothing and the result is empty.
        size_t at = text.find("<lamName>" + lam + "</lamName>", text.find("<extensions_data>"));
        if (at == std::string::npos)
            return "";
        // The name lies inside its record, so the record's start is looked for backwards and its
        // end forwards. The closing tag is left out of the result.
        size_t begin = text.rfind("<EachExt>", at);
        return text.substr(begin, text.find("</EachExt>", at) - begin);
    }
    // A path of harddisk1 by its native name.
    static std::string a_path_of_harddisk1()
    {
        Output shown = zarvomt({"display", "dev=harddisk1"});
        // Matches a name such as c2t0d1 standing between blanks and takes the first one listed. An
        // empty result means the display showed no path.
        std::vector<qvtest::Match> rows = qvtest::regex_all(shown.out, R"(\s(c\d+t\d+d\d+)\s)");
        return rows.empty() ? "" : rows[0][1];
    }
};

TEST_F(SaveLoadMachine, ALoadPutsBackWhatTheSaveFound)
{
    std::string path = a_path_of_harddisk1();
    ASSERT_FALSE(path.empty()) << zarvomt({"display", "dev=harddisk1"}).out;
    // Persisting path information is switched on first, because without it the save leaves the
    // paths out and the standby mode could not come back. The first list spells out its type so
    // that the shorter ones after it are converted to the same type.
    for (std::vector<std::string> set : {std::vector<std::string>{"set", "persist_path_info=on"},
                                         {"set", "policy=rr", "dev=harddisk1"},
                                         {"set", "mode=standby", "dev=" + path},
                                         {"set", "periodic_autorestore=off", "class=kald"}}) {
        Output r = zarvomt(set);
        ASSERT_EQ(r.exitCode, 0) << set[1] << ": " << r.err;
    }
    Output save = zarvomt({"save"});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    std::string file = saved_path();
    ASSERT_FALSE(file.empty());
    std::string first = slurp(file);
    // The record stores the opposite of the option: periodic_autorestore=off is saved as 1 in the
    // disable flag.
    ASSERT_NE(first.find("<bDisablePeriodicAutoRestore>1<"), std::string::npos) << first;
    EXPECT_NE(first.find("<bStandby>1</bStandby>"), std::string::npos) << first;

    // Each of the three saved settings is moved to a different value, so that finding the old ones
    // later can only be the load's work.
    for (std::vector<std::string> set : {std::vector<std::string>{"set", "policy=so", "dev=harddisk1"},
                                         {"set", "mode=active", "dev=" + path},
                                         {"set", "periodic_autorestore=on", "class=kald"}}) {
        Output r = zarvomt(set);
        ASSERT_EQ(r.exitCode, 0) << set[1] << ": " << r.err;
    }
    Output changed = zarvomt({"display", "dev=harddisk1"});
    // Asserted before the load: if the policy still read RoundRobin here, the check after the load
    // would pass without proving anything.
    ASSERT_EQ(changed.out.find("policy=RoundRobin"), std::string::npos) << changed.out;
    Output load = zarvomt({"load"});
    EXPECT_EQ(load.exitCode, 0) << load.out << load.err;
    Output shown = zarvomt({"display", "dev=harddisk1"});
    EXPECT_NE(shown.out.find("policy=RoundRobin"), std::string::npos) << shown.out;
    // The newline is excluded from the pattern so that the word standby has to be on this path's
    // own row and not on a later one.
    EXPECT_NE(qvtest::regex_all(shown.out, path + R"(\s[^\n]*standby)").size(), 0u) << shown.out;

    // The periodic auto-restore setting is checked through a second save, by comparing the kald
    // record of both files as text.
    Output again = zarvomt({"save", "file=C:\\again.xml"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    std::string second = slurp(saved_path("again.xml"));
    EXPECT_EQ(extension_of(second, "kald"), extension_of(first, "kald"));
    std::string dir = fs::path(file).parent_path().string();
    EXPECT_EQ(leftovers(dir, ".tmp"), 0);
    EXPECT_EQ(leftovers(dir, ".lock"), 0);
}

TEST_F(SaveLoadMachine, WithoutPersistPathInfoVolumesAreSavedWithoutPaths)
{
    // Set explicitly, because an earlier test on the same machine may have left it on.
    ASSERT_EQ(zarvomt({"set", "persist_path_info=off"}).exitCode, 0);
    Output save = zarvomt({"save", "file=C:\\nopaths.xml"});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    std::string text = slurp(saved_path("nopaths.xml"));
    // The volumes themselves are all still saved; only their path lists and path counts are
    // missing.
    EXPECT_EQ(count(text, "<pVolPersist>"), 6) << text;
    EXPECT_EQ(text.find("<pPvtPathPersistData>"), std::string::npos);
    EXPECT_EQ(text.find("<nPaths>"), std::string::npos);
    EXPECT_EQ(text.find("bAutoHostRegEnable"), std::string::npos);
}

TEST_F(SaveLoadMachine, AVolumeTheDriverDoesNotKnowIsNamedOnceUnderOneWarning)
{
    ASSERT_EQ(zarvomt({"save", "file=C:\\unknown.xml"}).exitCode, 0);
    std::string file = saved_path("unknown.xml");
    std::string text = slurp(file);
    // The first volume again with another kind-2 id: 02000000 00000000 and
    // the eight bytes 11 .. 88.
    size_t begin = text.find("<pVolPersist>"), end = text.find("</pVolPersist>", begin);
    ASSERT_NE(begin, std::string::npos);
    // An edited copy of the first volume. The text itself is untouched until the insertion, so the
    // position in end stays valid.
    std::string volume = text.substr(begin, end + strlen("</pVolPersist>") - begin);
    size_t id = volume.find("<OxsDiskIdUnion>") + strlen("<OxsDiskIdUnion>");
    // Bytes 8 to 15 of the new id are the ones the load prints in its message, as
    // 1122334455667788.
    volume.replace(id, volume.find("</OxsDiskIdUnion>") - id,
                   "AgAAAAAAAAARIjNEVWZ3iAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
    // Without its paths, so that nothing is added for it.
    size_t paths = volume.find("<nPaths>");
    // The path elements exist only if the file was saved with path information on, so both
    // removals are conditional.
    if (paths != std::string::npos)
        volume.erase(paths, volume.find("</nPaths>") + strlen("</nPaths>") - paths);
    size_t list = volume.find("<pvtPathInfo_ArrayInfo>");
    // The last closing tag is searched for, so that the whole list goes even when the volume has
    // several paths.
    if (list != std::string::npos)
        volume.erase(list, volume.rfind("</pPvtPathPersistData>") + strlen("</pPvtPathPersistData>") - list);
    text.insert(end + strlen("</pVolPersist>"), volume);
    // The count must match the records that follow, so with six volumes the 6 becomes 7. The
    // position is looked up afresh in the changed text, and stoi stops at the tag after the
    // digits.
    size_t countAt = text.find("<nVols_Array_Count>") + strlen("<nVols_Array_Count>");
    int volumes = std::stoi(text.substr(countAt));
    text.replace(countAt, text.find("</nVols_Array_Count>") - countAt, std::to_string(volumes + 1));
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the load starts.
    std::ofstream(file) << text;

    Output load = zarvomt({"load", "file=C:\\unknown.xml"});
    // An unknown volume is only a warning; the load carries on and still succeeds.
    EXPECT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(count(load.out, "Warning:Error occurred loading saved driver state from file C:\\unknown.xml\n"
                              "Loading continues ...\n"),
              1)
        << load.out;
    EXPECT_EQ(count(load.out, "Volume 1122334455667788 not found.\n"), 1) << load.out;
}

TEST_F(SaveLoadMachine, WithoutAnXmlFileTheOlderLineFormIsLoaded)
{
    ASSERT_EQ(zarvomt({"save"}).exitCode, 0);
    std::string xml = saved_path();
    ASSERT_FALSE(xml.empty());
    std::string older = fs::path(xml).parent_path().string() + "/zarvomt.custom";
    // Moved aside so that the load finds no XML file and turns to the older one beside it.
    fs::rename(xml, fs::path(xml).parent_path() / "kept.xml");
    // The kald module with periodic auto-restore off and a 30-second path
    // latency threshold, sent as milliseconds.
    std::ofstream(older) << "global:version:6.3.0\nmpext_cfg::Mp:1:kald:0:30:0:\n";
    // Set to the opposite of what the older file says, so that the 1 found below must come from
    // the load.
    ASSERT_EQ(zarvomt({"set", "periodic_autorestore=on", "class=kald"}).exitCode, 0);
    Output load = zarvomt({"load"});
    EXPECT_EQ(load.exitCode, 0) << load.out << load.err;
    ASSERT_EQ(zarvomt({"save", "file=C:\\older.xml"}).exitCode, 0);
    std::string kald = extension_of(slurp(saved_path("older.xml")), "kald");
    EXPECT_NE(kald.find("<bDisablePeriodicAutoRestore>1<"), std::string::npos) << kald;
    // The saved number is hexadecimal: 30 seconds are 30000 milliseconds, which is 7530.
    EXPECT_NE(kald.find("<pathLatencyThreshold>7530<"), std::string::npos) << kald;
    // The older file goes and the XML file gets its name back, since later tests use the same
    // directory.
    fs::remove(older);
    fs::rename(fs::path(xml).parent_path() / "kept.xml", xml);
}

TEST_F(SaveLoadMachine, OverlappingLoadsAllFinishAndLeaveNoLockFile)
{
    ASSERT_EQ(zarvomt({"save"}).exitCode, 0);
    std::vector<std::future<Output>> loads;
    // The async policy gives each command its own thread, so the three really run side by side; a
    // deferred one would only start inside get().
    for (int i = 0; i < 3; ++i)
        loads.push_back(std::async(std::launch::async, [] { return zarvomt({"load"}); }));
    for (auto &l : loads) {
        Output r = l.get();
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    EXPECT_EQ(leftovers(fs::path(saved_path()).parent_path().string(), ".lock"), 0);
}

} // namespace

} // namespace qv_loadsave_e2e_test
